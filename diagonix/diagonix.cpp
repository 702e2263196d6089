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
//
// With --16-bit, frames of two-byte samples (maximum sample value 256 to
// 65535, most significant byte first) are turned the same way: a pixel is
// then six bytes, and the average is taken of whole sample values.

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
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
// Deepest samples the PPM format has: two bytes each.
constexpr int64_t max_depth = 65535;

const char synopsis[] = "diagonix [--16-bit] < frame.ppm > upright.ppm";
const char help[] =
    "Turns upright the picture of a sensor lattice rotated by 45 degrees.\n"
    "Reads the binary PPM (P6) frame on standard input, writes the upright\n"
    "P6 image on standard output.\n"
    "\n"
    "  --16-bit    also take frames of two-byte samples (maximum sample\n"
    "              value 256 to 65535)\n"
    "  -h, --help  show this help and exit\n"
    "  --version   show the version and exit\n";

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

void read_rows(unsigned char *dst, int64_t r0, int64_t count, int64_t row_bytes, int64_t h)
{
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

// A pixel of px bytes (3, or 6 with two-byte samples) is black when all
// its bytes are 0.
bool is_black(const unsigned char *p, int64_t px)
{
    unsigned char any = 0;
    for (int64_t i = 0; i < px; i++)
        any |= p[i];
    return any == 0;
}

// Places the pixels of input rows r0 to r1 - 1, held one after the other in
// band, into their cells of the middle array (rr rows of e cells of px
// bytes).
//
// Pixel (r, col) lands on middle row y = col + r + 5 - e, in cell
// k = col + 2 - ceil(y / 2).  So one middle row y takes the pixels with
// col + r = y + e - 5: walking along it, col goes up and r goes down by one.
// A pixel lands only when 0 <= y < rr and 0 <= k < e.
void remap_band(const unsigned char *band, int64_t r0, int64_t r1, int64_t w, int64_t e,
                int64_t rr, int64_t px, unsigned char *mid)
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
        unsigned char *dst = mid + px * (y * e + col_first + c);
        const unsigned char *src = band + px * ((s - col_first - r0) * w + col_first);
        const int64_t step = px * (w - 1);  // next column, row above
        for (int64_t n = col_last - col_first + 1; n > 0; n--) {
            memcpy(dst, src, static_cast<size_t>(px));
            dst += px;
            src -= step;
        }
    }
}

// out[i] = (a[i] + b[i] + c[i] + d[i]) / 4, rounded down, for the n bytes
// of samples in each run: one-byte samples, or two-byte ones, most
// significant byte first.
void average4(unsigned char *out, const unsigned char *a, const unsigned char *b,
              const unsigned char *c, const unsigned char *d, int64_t n, bool wide)
{
    if (!wide) {
        for (int64_t i = 0; i < n; i++)
            out[i] = static_cast<unsigned char>((a[i] + b[i] + c[i] + d[i]) >> 2);
        return;
    }
    auto sample = [](const unsigned char *p) { return p[0] << 8 | p[1]; };
    for (int64_t i = 0; i < n; i += 2) {
        const int sum = sample(a + i) + sample(b + i) + sample(c + i) + sample(d + i);
        out[i] = static_cast<unsigned char>(sum >> 10);
        out[i + 1] = static_cast<unsigned char>(sum >> 2);
    }
}

// Builds output row y (2e pixels of px bytes) from middle rows y - 1, y and
// y + 1.  The gap pixels are worked out first, one after the other in `gaps`
// (e pixels), then woven in between the lattice pixels.
void build_row(unsigned char *out, unsigned char *gaps, const unsigned char *mid, int64_t y,
               int64_t e, int64_t rr, int64_t px)
{
    const int64_t n = px * e;
    const bool wide = px == 6;
    const auto size = static_cast<size_t>(px);
    const unsigned char *m = mid + y * n;
    const unsigned char *up = y > 0 ? m - n : m;
    const unsigned char *down = y < rr - 1 ? m + n : m;
    if (y % 2 == 0) {
        // Lattice at even x = 2k, gap at x = 2k + 1 between cells k and k + 1;
        // the last gap is on the right border.
        if (y == 0) {
            memset(gaps, 0, static_cast<size_t>(n));
        } else {
            average4(gaps, up, m, down, m + px, n - px, wide);
            memcpy(gaps + n - px, up + n - px, size);
        }
        for (int64_t k = 0; k < e; k++) {
            memcpy(out + 2 * px * k, m + px * k, size);
            memcpy(out + 2 * px * k + px, gaps + px * k, size);
        }
    } else {
        // Gap at even x = 2k between cells k - 1 and k, lattice at x = 2k + 1;
        // the first gap is on the left border, and on the last row all are.
        if (y == rr - 1) {
            memcpy(gaps, up, static_cast<size_t>(n));
        } else {
            memcpy(gaps, up, size);
            average4(gaps + px, up + px, m, down + px, m + px, n - px, wide);
        }
        for (int64_t k = 0; k < e; k++) {
            memcpy(out + 2 * px * k, gaps + px * k, size);
            memcpy(out + 2 * px * k + px, m + px * k, size);
        }
    }
}

// The command line: no words, --16-bit, or a request for help or the
// version.  Returns whether two-byte samples are taken.
bool read_arguments(int argc, char **argv)
{
    bool deep = false;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (arg == "--16-bit") {
            deep = true;
        } else if (arg == "-h" || arg == "--help") {
            printf("Usage: %s\n%s", synopsis, help);
            exit(fflush(stdout) == 0 ? 0 : 1);
        } else if (arg == "--version") {
            printf("diagonix %s\n", DIAGONIX_VERSION);
            exit(fflush(stdout) == 0 ? 0 : 1);
        } else {
            fail("diagonix: unknown argument '%s'; usage: %s\n", argv[i], synopsis);
        }
    }
    // A frame typed at a terminal is no frame, and an image shown on one is
    // only noise.
    if (isatty(0))
        fail("Usage: %s\n", synopsis);
    if (isatty(1))
        fail("diagonix: standard output is a terminal; redirect it to a file or a pipe.\n");
    return deep;
}

} // namespace

int main(int argc, char **argv)
{
    const bool deep = read_arguments(argc, argv);

    // The header: shape, then depth.
    int64_t w = 0, h = 0, v = 0;
    bool too_big = false;
    if (scan_header(&w, &h, &v, &too_big) < 4)
        reject();
    if (too_big)
        fail("Input header holds a number beyond the 32-bit range.\n");
    if (w == 0 || std::abs(w - h) > 1)
        reject();
    if (v > 255 && !deep)
        fail("Input is %d-bit, diagonix is %d-bit\n", 16, 8);
    if (v > max_depth)
        fail("Input has a maximum sample value of %lld, above %lld.\n", static_cast<long long>(v),
             static_cast<long long>(max_depth));
    const int64_t px = v > 255 ? 6 : 3;  // bytes a pixel

    // The input array: a band of whole rows, the first of them row 0.  A
    // frame one pixel wide holds no picture, whatever its first row.
    if (w < 0)
        merror(nullptr, "input array");
    if (w == 1)
        no_picture();
    const int64_t row_bytes = px * w;
    const int64_t band_rows = std::clamp<int64_t>(band_bytes / row_bytes, 1, std::max<int64_t>(h, 1));
    auto *band = static_cast<unsigned char *>(zeroed(band_rows * row_bytes));
    merror(band, "input array");
    read_rows(band, 0, 1, row_bytes, h);

    // Measure the turned picture on the first row: s black pixels lead in,
    // pixel e is the last one lit.  They fix the output: rr rows of 2e pixels.
    int64_t s = 0;
    while (s < w && is_black(band + px * s, px))
        s++;
    int64_t e = w - 1;
    while (e > 0 && is_black(band + px * e, px))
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
    const int64_t mid_bytes = px * rr * e;
    auto *mid = static_cast<unsigned char *>(zeroed(mid_bytes));
    merror(mid, "middle array");
    prefer_huge_pages(mid, mid_bytes);
    for (int64_t r0 = 0; r0 < h; r0 += band_rows) {
        const int64_t r1 = std::min(h, r0 + band_rows);
        if (r0 == 0)
            read_rows(band + row_bytes, 1, r1 - 1, row_bytes, h);
        else
            read_rows(band, r0, r1 - r0, row_bytes, h);
        remap_band(band, r0, r1, w, e, rr, px, mid);
    }
    free(band);

    // Fill the gaps and write the upright image, a batch of rows at a time.
    const int64_t out_row_bytes = 2 * px * e;
    const int64_t batch_rows =
        e == 0 ? 1 : std::clamp<int64_t>(batch_bytes / out_row_bytes, 1, std::max<int64_t>(rr, 1));
    // A batch of output rows, then room for the gap pixels of one row.
    auto *out = static_cast<unsigned char *>(zeroed(batch_rows * out_row_bytes + px * e));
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
                build_row(out + (y - y0) * out_row_bytes, gaps, mid, y, e, rr, px);
            write_all(out, (y1 - y0) * out_row_bytes);
        }
    }
    free(mid);
    free(out);
    return 0;
}
