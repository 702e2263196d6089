// diagonix: turns upright the picture of a camera whose sensor lattice is
// rotated by 45 degrees.
//
// The input, on standard input, is the binary PPM ("P6") frame that the raw
// developer writes for such a camera: a near-square frame holding the picture
// as a turned rectangle with black corners.  Input pixel (row r, column col)
// is a lattice point of the upright picture at
//
//     x = col - r + E - 1,   y = col + r + 5 - E,
//
// where E, and the picture height R, are measured on the first row.  Every
// lattice position (x + y even) is copied from the frame; every gap position
// (x + y odd) gets the average of its four lattice neighbours, except on the
// border, where it repeats the pixel above it (black on the first row).
//
// The frame is never held whole.  Only the lattice positions are stored, in
// the middle array: R rows of E cells, cell (y, k) standing for x = 2k + y % 2.
// Input rows are read in bands and remapped band by band, so that the writes
// run along the rows of the middle array; output rows are built from three
// middle rows each and written in large blocks.

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Largest upright image accepted, in pixels of the output (R x 2E).  It keeps
// every count that the image header and the arrays use within 32 bits.
constexpr int64_t max_pixels = INT32_MAX;
// How many bytes of input rows are remapped together, and of output rows
// written together.  Both stay well inside the second-level cache.
constexpr int64_t band_bytes = 1 << 20;
constexpr int64_t batch_bytes = 256 << 10;

// Ends the run when an allocation has failed.
void merror(void *p, const char *what)
{
    if (p)
        return;
    fprintf(stderr, "Not enough memory for %s\n", what);
    exit(1);
}

[[noreturn]] [[gnu::format(printf, 1, 2)]] void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

// The message for input that is not a diagonal frame, written as one block.
[[noreturn]] void reject()
{
    static const char rejection[] = "Input is not a Fuji image processed by morvi.\n";
    fwrite(rejection, 1, sizeof rejection - 1, stderr);
    exit(1);
}

[[noreturn]] void no_picture()
{
    fail("Input shows no turned picture on its first row.\n");
}

// Zero-filled array of n bytes; a count of zero is a valid empty array.
void *zeroed(int64_t n)
{
    return calloc(static_cast<size_t>(std::max<int64_t>(n, 1)), 1);
}

// Standard input, read in blocks.  The header is taken from `inbuf` byte by
// byte; the pixel rows are copied from what is left there and then read
// straight into their destination.
unsigned char inbuf[1 << 16];
size_t inpos, inlen;

int next_byte()
{
    if (inpos == inlen) {
        ssize_t n;
        do
            n = read(0, inbuf, sizeof inbuf);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            fail("Cannot read input: %s\n", strerror(errno));
        if (n == 0)
            return EOF;
        inpos = 0;
        inlen = static_cast<size_t>(n);
    }
    return inbuf[inpos++];
}

// Gives back the byte just taken, as formatted input does with the byte that
// ends a number.
void unget_byte(int c)
{
    if (c != EOF)
        inpos--;
}

bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One decimal integer as "%d" takes it: white space, an optional sign, then
// at least one digit.  Returns false when no integer is there; sets
// *too_big when it lies outside the 32-bit range.
bool scan_int(int64_t *value, bool *too_big)
{
    int c;
    do
        c = next_byte();
    while (is_space(c));
    bool negative = c == '-';
    if (c == '+' || c == '-')
        c = next_byte();
    if (c < '0' || c > '9') {
        unget_byte(c);
        return false;
    }
    int64_t n = 0;
    for (; c >= '0' && c <= '9'; c = next_byte())
        n = std::min<int64_t>(n * 10 + (c - '0'), int64_t{1} << 32);
    unget_byte(c);
    *value = negative ? -n : n;
    if (*value < INT32_MIN || *value > INT32_MAX)
        *too_big = true;
    return true;
}

// The header as the scan "P6 %d %d %d%c" reads it: "P6", white space or none,
// three integers, then exactly one byte of any kind, which is dropped.
// Returns the number of fields filled, 0 to 4.
int scan_header(int64_t *w, int64_t *h, int64_t *v, bool *too_big)
{
    if (next_byte() != 'P' || next_byte() != '6')
        return 0;
    int fields = 0;
    for (int64_t *n : {w, h, v}) {
        if (!scan_int(n, too_big))
            return fields;
        fields++;
    }
    return next_byte() == EOF ? fields : fields + 1;
}

// Reads n bytes of pixel data into dst; returns how many arrived before the
// input ended.
int64_t read_pixels(unsigned char *dst, int64_t n)
{
    int64_t got = std::min<int64_t>(n, static_cast<int64_t>(inlen - inpos));
    memcpy(dst, inbuf + inpos, static_cast<size_t>(got));
    inpos += static_cast<size_t>(got);
    while (got < n) {
        ssize_t r = read(0, dst + got, static_cast<size_t>(std::min<int64_t>(n - got, int64_t{1} << 30)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail("Cannot read input: %s\n", strerror(errno));
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

void read_rows(unsigned char *dst, int64_t r0, int64_t count, int64_t w, int64_t h)
{
    int64_t row_bytes = 3 * w;
    int64_t got = read_pixels(dst, count * row_bytes);
    if (got < count * row_bytes)
        fail("Input is truncated: it ends in row %lld of %lld.\n",
             static_cast<long long>(r0 + got / row_bytes + 1), static_cast<long long>(h));
}

void write_all(const void *p, int64_t n)
{
    const char *s = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t r = write(1, s, static_cast<size_t>(std::min<int64_t>(n, int64_t{1} << 30)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail("Cannot write output: %s\n", strerror(errno));
        s += r;
        n -= r;
    }
}

// Asks for the large array to be backed by huge pages where the system has
// them: far fewer page faults while it fills.  Only a hint.
void prefer_huge_pages(void *p, int64_t n)
{
    const uintptr_t page = 4096;
    uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(n);
    if (end > first)
        madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
}

bool is_black(const unsigned char *p)
{
    return (p[0] | p[1] | p[2]) == 0;
}

// Places the pixels of input rows r0 to r1 - 1, held one after the other in
// band, into their cells of the middle array (rr rows of e cells).
//
// Pixel (r, col) lands on middle row y = col + r + 5 - e, in cell
// k = col + 2 - ceil(y / 2).  So one middle row y takes the pixels with
// col + r = y + e - 5: walking along it, col goes up and r goes down by one.
// A pixel lands only when 0 <= y < rr and 0 <= k < e.
void remap_band(const unsigned char *band, int64_t r0, int64_t r1, int64_t w, int64_t e,
                int64_t rr, unsigned char *mid)
{
    int64_t y_first = std::max<int64_t>(0, r0 + 5 - e);
    int64_t y_last = std::min<int64_t>(rr - 1, (r1 - 1) + (w - 1) + 5 - e);
    for (int64_t y = y_first; y <= y_last; y++) {
        int64_t s = y + e - 5;        // col + r on this middle row
        int64_t c = 2 - (y + 1) / 2;  // k - col
        int64_t col_first = std::max({int64_t{0}, -c, s - (r1 - 1)});
        int64_t col_last = std::min({w - 1, e - 1 - c, s - r0});
        if (col_first > col_last)
            continue;
        unsigned char *dst = mid + 3 * (y * e + col_first + c);
        const unsigned char *src = band + 3 * ((s - col_first - r0) * w + col_first);
        int64_t step = 3 * w - 3;  // next column, row above
        for (int64_t n = col_last - col_first + 1; n > 0; n--) {
            memcpy(dst, src, 3);
            dst += 3;
            src -= step;
        }
    }
}

// Builds output row y (2e pixels) from middle rows y - 1, y and y + 1.  The
// gap pixels are worked out first, one after the other in `gaps` (3e bytes),
// then woven in between the lattice pixels.
void build_row(unsigned char *out, unsigned char *gaps, const unsigned char *mid, int64_t y,
               int64_t e, int64_t rr)
{
    const int64_t n = 3 * e;
    const unsigned char *m = mid + y * n;
    const unsigned char *up = y > 0 ? m - n : m;
    const unsigned char *down = y < rr - 1 ? m + n : m;
    if (y % 2 == 0) {
        // Lattice at even x = 2k, gap at x = 2k + 1 between cells k and k + 1;
        // the last gap is on the right border.
        if (y == 0) {
            memset(gaps, 0, static_cast<size_t>(n));
        } else {
            for (int64_t i = 0; i < n - 3; i++)
                gaps[i] = static_cast<unsigned char>((up[i] + m[i] + down[i] + m[i + 3]) >> 2);
            memcpy(gaps + n - 3, up + n - 3, 3);
        }
        for (int64_t k = 0; k < e; k++) {
            memcpy(out + 6 * k, m + 3 * k, 3);
            memcpy(out + 6 * k + 3, gaps + 3 * k, 3);
        }
    } else {
        // Gap at even x = 2k between cells k - 1 and k, lattice at x = 2k + 1;
        // the first gap is on the left border, and on the last row all are.
        if (y == rr - 1) {
            memcpy(gaps, up, static_cast<size_t>(n));
        } else {
            memcpy(gaps, up, 3);
            for (int64_t i = 3; i < n; i++)
                gaps[i] = static_cast<unsigned char>((up[i] + m[i - 3] + down[i] + m[i]) >> 2);
        }
        for (int64_t k = 0; k < e; k++) {
            memcpy(out + 6 * k, gaps + 3 * k, 3);
            memcpy(out + 6 * k + 3, m + 3 * k, 3);
        }
    }
}

} // namespace

int main()
{
    // The header: shape, then depth.
    int64_t w = 0, h = 0, v = 0;
    bool too_big = false;
    if (scan_header(&w, &h, &v, &too_big) < 4)
        reject();
    if (too_big)
        fail("Input header holds a number beyond the 32-bit range.\n");
    if (w == 0 || std::abs(w - h) > 1)
        reject();
    if (v > 255)
        fail("Input is %d-bit, diagonix is %d-bit\n", 16, 8);

    // The input array: a band of whole rows, the first of them row 0.  A
    // frame one pixel wide holds no picture, whatever its first row.
    if (w < 0)
        merror(nullptr, "input array");
    if (w == 1)
        no_picture();
    const int64_t row_bytes = 3 * w;
    const int64_t band_rows = std::clamp<int64_t>(band_bytes / row_bytes, 1, std::max<int64_t>(h, 1));
    auto *band = static_cast<unsigned char *>(zeroed(band_rows * row_bytes));
    merror(band, "input array");
    read_rows(band, 0, 1, w, h);

    // Measure the turned picture on the first row: s black pixels lead in,
    // pixel e is the last one lit.  They fix the output: rr rows of 2e pixels.
    int64_t s = 0;
    while (s < w && is_black(band + 3 * s))
        s++;
    int64_t e = w - 1;
    while (e > 0 && is_black(band + 3 * e))
        e--;
    const int64_t rr = 2 * (w - s) - 4;
    if (rr < 0 && e == 0)
        no_picture();
    if (rr < 0)
        merror(nullptr, "middle array");
    if (rr > INT32_MAX || 2 * e > INT32_MAX || rr * 2 * e > max_pixels)
        fail("Output image would be too large: %lld x %lld pixels.\n",
             static_cast<long long>(2 * e), static_cast<long long>(rr));

    // Remap every input row into the middle array, a band at a time.
    const int64_t mid_bytes = 3 * rr * e;
    auto *mid = static_cast<unsigned char *>(zeroed(mid_bytes));
    merror(mid, "middle array");
    prefer_huge_pages(mid, mid_bytes);
    for (int64_t r0 = 0; r0 < h; r0 += band_rows) {
        const int64_t r1 = std::min(h, r0 + band_rows);
        if (r0 == 0)
            read_rows(band + row_bytes, 1, r1 - 1, w, h);
        else
            read_rows(band, r0, r1 - r0, w, h);
        remap_band(band, r0, r1, w, e, rr, mid);
    }
    free(band);

    // Fill the gaps and write the upright image, a batch of rows at a time.
    const int64_t out_row_bytes = 6 * e;
    const int64_t batch_rows =
        e == 0 ? 1 : std::clamp<int64_t>(batch_bytes / out_row_bytes, 1, std::max<int64_t>(rr, 1));
    // A batch of output rows, then room for the gap pixels of one row.
    auto *out = static_cast<unsigned char *>(zeroed(batch_rows * out_row_bytes + 3 * e));
    merror(out, "output array");
    unsigned char *gaps = out + batch_rows * out_row_bytes;
    char header[64];
    int header_len = snprintf(header, sizeof header, "P6\n%lld %lld\n%lld\n",
                              static_cast<long long>(2 * e), static_cast<long long>(rr),
                              static_cast<long long>(v));
    write_all(header, header_len);
    if (e > 0) {
        for (int64_t y0 = 0; y0 < rr; y0 += batch_rows) {
            const int64_t y1 = std::min(rr, y0 + batch_rows);
            for (int64_t y = y0; y < y1; y++)
                build_row(out + (y - y0) * out_row_bytes, gaps, mid, y, e, rr);
            write_all(out, (y1 - y0) * out_row_bytes);
        }
    }
    free(mid);
    free(out);
    return 0;
}
