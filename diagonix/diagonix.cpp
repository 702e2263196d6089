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
// The lattice positions of output row y form the middle row y: E cells, cell
// k standing for x = 2k + y % 2, filled from the frame's pixels with
// col + r = y + E - 5.  Output row y is built from middle rows y - 1 to
// y + 1.
//
// A frame given as a regular file is mapped and read where it lies: two
// threads fill windows of the middle rows that groups of output rows need
// and build the groups, which one of them writes in order, so that the
// picture flows out from the start.  A frame from a pipe is read in bands
// of rows, each band remapped into the whole middle array while the next
// one is read, by both threads in pieces; the picture is then built and
// written the same way from that array.
//
// With --16-bit, frames of two-byte samples (maximum sample value 256 to
// 65535, most significant byte first) are turned the same way: a pixel is
// then six bytes, and the average is taken of whole sample values.

#include <algorithm>
#include <atomic>
#include <bit>
#include <type_traits>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Largest upright image accepted, in pixels of the output (R x 2E).  It keeps
// every count that the image header and the arrays use within 32 bits.
constexpr int64_t max_pixels = INT32_MAX;
// How many bytes of input rows are remapped together.
constexpr int64_t band_bytes = 1 << 20;
// The size of a huge page.  Each thread's arrays (a group of output rows,
// and from a mapped file the window of middle rows they need) fill one huge
// page, two with a window, so that few address translations cover them.
// The taller the window, the fewer times the frame's rows are walked, while
// the cells being filled stay in the first-level cache.
constexpr int64_t huge_page = 2 << 20;
// The least number of bytes that a window takes from each frame row it
// walks, for very wide frames whose windows would otherwise be low: shorter
// runs cost more in address translations and lines read ahead than they
// bring.  Above it, a window sized with its group to fill two huge pages
// stays within the second-level cache: windows of 96 rows of an 8000 x 8000
// frame were filled and built faster than windows of 192 rows, which
// overflowed it.
constexpr int64_t min_run_bytes = 288;
// The fewest groups a picture is built in, where its rows allow: a small
// frame is then built by both threads while it is written, in little new
// memory, rather than in a group or two as large as a huge page allows.
constexpr int64_t min_groups = 16;
// How many frame rows ahead the reads of a window are asked for.  Each row
// lies on pages of its own, whose address translations cost the most: for
// rows further ahead, in batches, only the first line is asked for, so that
// their translations are looked up side by side.
constexpr int64_t prefetch_rows = 12;
constexpr int64_t translate_rows = 32;
constexpr int64_t translate_batch = 8;
// The most bytes written in one call.  A file system may cache a larger
// write in larger blocks of memory, and in a virtual machine that hands free
// memory back to its host, blocks of a megabyte or more can be many times
// slower to come by than small ones.
constexpr int64_t write_bytes = 512 << 10;
// The size asked for the pipes diagonix reads from and writes to.
constexpr int pipe_bytes = 1 << 20;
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

// The frame's pixel data ends in row `row` (counted from 1) of h.
[[noreturn]] void truncated(int64_t row, int64_t h)
{
    fail("Input is truncated: it ends in row %lld of %lld.\n", static_cast<long long>(row),
         static_cast<long long>(h));
}

void read_rows(unsigned char *dst, int64_t r0, int64_t count, int64_t row_bytes, int64_t h)
{
    int64_t got = read_pixels(dst, count * row_bytes);
    if (got < count * row_bytes)
        truncated(r0 + got / row_bytes + 1, h);
}

// Writes n bytes, at most `write_bytes` a call.
void write_all(const void *p, int64_t n)
{
    const char *s = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t r = write(1, s, static_cast<size_t>(std::min(n, write_bytes)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail("Cannot write output: %s\n", strerror(errno));
        s += r;
        n -= r;
    }
}

// Asks for arrays that are written and read over and over to be backed by
// huge pages where the system has them, for far fewer page faults and
// address translations, and maps them in at once.  Called before a second
// thread runs: on a virtual machine, the 11 MB of a 4000 x 4000 frame's
// arrays came in 1.5 ms that way, while the two threads first touching them
// as they built their first groups often waited 10 to 30 ms for them.  Only
// hints: where they fail, pages come as they are first written.
void map_in_huge_pages(void *p, int64_t n)
{
    const uintptr_t page = 4096;
    uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(n)) & ~(page - 1);
    if (end <= first)
        return;
    madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
    madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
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

// Bytes that every array of rows has behind its last row, so that a pixel
// can be moved as a whole machine word.
constexpr int64_t slack = 8;

// Moves one pixel as a word of 4 or 8 bytes: the bytes behind it are
// overwritten too, so pixels must be moved in ascending order, each row's
// next pixel rewriting what the one before spilled.  Up to `slack` bytes
// are read and written behind the pixel.
template <int px>
void move_pixel(unsigned char *dst, const unsigned char *src)
{
    memcpy(dst, src, px == 3 ? 4 : 8);
}

// The pixels of input rows r0 to r1 (of w columns) that land on middle
// row y: columns col_first to col_last (none when col_first > col_last),
// column col in cell col + c.  Middle row y takes the pixels with
// col + r = y + e - 5, in cell k = col + 2 - ceil(y / 2), where 0 <= k < e.
struct Run {
    int64_t col_first, col_last, c;
};

Run middle_run(int64_t y, int64_t r0, int64_t r1, int64_t w, int64_t e)
{
    const int64_t s = y + e - 5, c = 2 - (y + 1) / 2;
    return {std::max({int64_t{0}, -c, s - (r1 - 1)}), std::min({w - 1, e - 1 - c, s - r0}), c};
}

// Places the pixels of input rows r0 to r1 - 1, held one after the other in
// band, into their cells of the middle array (rr rows of e cells of px
// bytes): of the middle rows they reach, split into `pieces` equal runs,
// those of run `piece`.  Each cell is written by one piece of one band.
//
// Pixel (r, col) lands on middle row y = col + r + 5 - e, in cell
// k = col + 2 - ceil(y / 2).  So one middle row y takes the pixels with
// col + r = y + e - 5: walking along it, col goes up and r goes down by one.
// A pixel lands only when 0 <= y < rr and 0 <= k < e.
template <int px>
void remap_rows(const unsigned char *band, int64_t r0, int64_t r1, int64_t w, int64_t e, int64_t rr,
                unsigned char *mid, int64_t piece, int64_t pieces)
{
    const int64_t y_from = std::max<int64_t>(0, r0 + 5 - e);
    const int64_t y_to = std::min<int64_t>(rr, r1 + w + 4 - e);  // one past the last row reached
    if (y_to <= y_from)
        return;
    const int64_t y_first = y_from + (y_to - y_from) * piece / pieces;
    const int64_t y_last = y_from + (y_to - y_from) * (piece + 1) / pieces - 1;
    for (int64_t y = y_first; y <= y_last; y++) {
        const auto [col_first, col_last, c] = middle_run(y, r0, r1, w, e);
        if (col_first > col_last)
            continue;
        const int64_t s = y + e - 5;  // col + r on this middle row
        unsigned char *dst = mid + px * (y * e + col_first + c);
        const unsigned char *src = band + px * ((s - col_first - r0) * w + col_first);
        const int64_t step = px * (w - 1);  // next column, row above
        // All but the last pixel of the run, as words: the one behind a pixel
        // in its frame row is there to be read.
        for (int64_t n = col_last - col_first; n > 0; n--) {
            move_pixel<px>(dst, src);
            dst += px;
            src -= step;
        }
        memcpy(dst, src, px);
    }
}

void remap_band(const unsigned char *band, int64_t r0, int64_t r1, int64_t w, int64_t e, int64_t rr,
                int64_t px, unsigned char *mid, int64_t piece, int64_t pieces)
{
    if (px == 3)
        remap_rows<3>(band, r0, r1, w, e, rr, mid, piece, pieces);
    else
        remap_rows<6>(band, r0, r1, w, e, rr, mid, piece, pieces);
}

// out[i] = (a[i] + b[i] + c[i] + d[i]) / 4, rounded down, for the n bytes
// of samples in each run: one-byte samples, or two-byte ones, most
// significant byte first.
void average4(unsigned char *out, const unsigned char *a, const unsigned char *b,
              const unsigned char *c, const unsigned char *d, int64_t n, bool wide)
{
    if (!wide) {
        int64_t i = 0;
#if defined(__SSE2__)
        // Sixteen samples at a time, with rounded-up halves: the half of
        // x + y rounded down is that less the last bit of x ^ y.  With p and
        // q the halves of a + b and c + d, and t the half of p + q, all
        // rounded down, the quarter of the sum is t, plus one when the last
        // bits of a ^ b, c ^ d and p ^ q are all set.
        const __m128i one = _mm_set1_epi8(1);
        auto load = [](const unsigned char *s) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(s)); };
        auto half = [&](__m128i x, __m128i y, __m128i x_xor_y) {
            return _mm_sub_epi8(_mm_avg_epu8(x, y), _mm_and_si128(x_xor_y, one));
        };
        for (; i + 16 <= n; i += 16) {
            const __m128i va = load(a + i), vb = load(b + i), vc = load(c + i), vd = load(d + i);
            const __m128i ab = _mm_xor_si128(va, vb), cd = _mm_xor_si128(vc, vd);
            const __m128i p = half(va, vb, ab), q = half(vc, vd, cd), pq = _mm_xor_si128(p, q);
            const __m128i carry = _mm_and_si128(_mm_and_si128(pq, ab), _mm_and_si128(cd, one));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_add_epi8(half(p, q, pq), carry));
        }
#endif
        for (; i < n; i++)
            out[i] = static_cast<unsigned char>((a[i] + b[i] + c[i] + d[i]) >> 2);
        return;
    }
    // Written so that the compiler can do several samples at once, each in
    // 16 bits: with every sample split into its value / 4 and its last two
    // bits, the quarter of the sum is the sum of the quarters plus a quarter
    // of the sum of the remainders, and neither part overflows.
    auto big_endian = [](uint16_t v) {
        return std::endian::native == std::endian::little ? __builtin_bswap16(v) : v;
    };
    auto sample = [&](const unsigned char *p) {
        uint16_t v;
        memcpy(&v, p, 2);
        return big_endian(v);
    };
    for (int64_t i = 0; i < n; i += 2) {
        const uint16_t sa = sample(a + i), sb = sample(b + i), sc = sample(c + i), sd = sample(d + i);
        const auto quarters = static_cast<uint16_t>((sa >> 2) + (sb >> 2) + (sc >> 2) + (sd >> 2));
        const auto rest = static_cast<uint16_t>(((sa & 3) + (sb & 3) + (sc & 3) + (sd & 3)) >> 2);
        const uint16_t v = big_endian(static_cast<uint16_t>(quarters + rest));
        memcpy(out + i, &v, 2);
    }
}

// The frame's width and height, and the upright picture's half width e and
// height rr.
struct Geometry {
    int64_t w, h, e, rr;
};

// Stores the pixel at src, followed by zero bytes, as one word of 4 or 8
// bytes: the pixel behind it in the source must exist, and the cell behind it
// at the destination is written after, or stays black.
template <int px>
void store_pixel(unsigned char *dst, const unsigned char *src)
{
    using word = std::conditional_t<px == 3, uint32_t, uint64_t>;
    word v;
    memcpy(&v, src, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v &= (word{1} << (8 * px)) - 1;
    else
        v &= ~((word{1} << (8 * (sizeof v - px))) - 1);
    memcpy(dst, &v, sizeof v);
}

// Fills `win` with middle rows y_lo to y_hi - 1 (e cells of px bytes each)
// from the whole frame, held at `frame`.  Window rows are `stride` bytes
// apart, at least one cell more than a middle row.  Middle row y takes the
// pixels with col + r = y + e - 5, so of one frame row r a short run of
// columns lands one pixel on each row of the window: the frame is read row
// by row, in runs, while the window stays in the cache.
template <int px>
void fill_window(unsigned char *win, int64_t stride, const unsigned char *frame, int64_t y_lo, int64_t y_hi,
                 const Geometry &g)
{
    const int64_t n = stride;
    // Cells that no frame pixel reaches are black; the others are all
    // written below.
    for (int64_t y = y_lo; y < y_hi; y++) {
        unsigned char *row = win + (y - y_lo) * n;
        const auto [col_first, col_last, c] = middle_run(y, 0, g.h, g.w, g.e);
        const int64_t k_first = col_first <= col_last ? col_first + c : g.e, k_last = col_last + c;
        memset(row, 0, static_cast<size_t>(px * k_first));
        if (k_first < g.e)
            memset(row + px * (k_last + 1), 0, static_cast<size_t>(px * (g.e - 1 - k_last)));
    }
    const int64_t r_lo = std::max<int64_t>(0, y_lo + g.e - 5 - (g.w - 1));
    const int64_t r_hi = std::min<int64_t>(g.h - 1, y_hi - 1 + g.e - 5);
    // The run of row r: the columns that land in the window, and in a cell.
    // With a = r + 5 - e, column col lands on row y = col + a, in cell
    // k = floor((col - a) / 2) + 2, which lies within 0 to e - 1 when
    // a - 4 <= col <= a + 2e - 5.
    auto first_col = [&](int64_t r) {
        return std::max({int64_t{0}, y_lo + g.e - 5 - r, r + 1 - g.e});
    };
    auto last_col = [&](int64_t r) {
        return std::min({g.w - 1, y_hi - 1 + g.e - 5 - r, r + g.e});
    };
    // Rows are taken from the last up, so that along every window row the
    // cells are written left to right: a pixel may then be stored as a whole
    // word whose spilled bytes are zero, and the next cell, if it is reached
    // at all, is written after.  The last pixel of a run is stored exactly,
    // so that nothing is read or written past a row.
    for (int64_t r = r_hi; r >= r_lo; r--) {
        // The runs of rows further on are asked for ahead of time.
        if ((r_hi - r) % translate_batch == 0)
            for (int64_t ahead = r - translate_rows; ahead > r - translate_rows - translate_batch && ahead >= r_lo;
                 ahead--)
                if (first_col(ahead) <= last_col(ahead))
                    __builtin_prefetch(frame + px * (ahead * g.w + first_col(ahead)), 0, 1);
        if (const int64_t ahead = r - prefetch_rows; ahead >= r_lo && first_col(ahead) <= last_col(ahead)) {
            const unsigned char *p = frame + px * (ahead * g.w + first_col(ahead));
            for (int64_t i = 0; i < px * (last_col(ahead) - first_col(ahead) + 1); i += 64)
                __builtin_prefetch(p + i);
        }
        const int64_t a = r + 5 - g.e;
        const int64_t col_lo = first_col(r), col_hi = last_col(r);
        if (col_lo > col_hi)
            continue;
        const unsigned char *src = frame + px * (r * g.w + col_lo);
        unsigned char *dst = win + (col_lo + a - y_lo) * n + px * (((col_lo - a) >> 1) + 2);
        // One row down each column; one cell right after each column with
        // col - a odd.  So the columns go in pairs from an even col - a on.
        int64_t col = col_lo;
        if (((col - a) & 1) != 0 && col < col_hi) {
            store_pixel<px>(dst, src);
            dst += n + px;
            src += px;
            col++;
        }
        for (; col + 1 < col_hi; col += 2, src += 2 * px, dst += 2 * n + px) {
            store_pixel<px>(dst, src);
            store_pixel<px>(dst + n, src + px);
        }
        if (col < col_hi) {
            store_pixel<px>(dst, src);
            dst += n;
            src += px;
        }
        memcpy(dst, src, px);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// How a block of 48 woven bytes (8 pixel pairs, or 4 with two-byte samples)
// is put together 16 bytes at a time: each 16 bytes take a run of each of
// the two sources, starting `from` bytes into the block's pixels there,
// whose bytes a shuffle moves into place (0x80 leaves a byte for the other
// source).  `reach` is how far into its source a block reads.
template <int px>
struct WeavePlan {
    int from[2][3];
    unsigned char pick[2][3][16];
    int reach = 0;
    WeavePlan()
    {
        for (int v = 0; v < 3; v++)
            for (int src = 0; src < 2; src++) {
                // Output byte o holds byte o % px of pixel o / (2 px) of
                // source (o / px) % 2.
                auto source_byte = [](int o) { return o / (2 * px) * px + o % px; };
                from[src][v] = 48;
                for (int o = 16 * v; o < 16 * v + 16; o++)
                    if ((o / px) % 2 == src)
                        from[src][v] = std::min(from[src][v], source_byte(o));
                for (int o = 16 * v; o < 16 * v + 16; o++)
                    pick[src][v][o - 16 * v] =
                        (o / px) % 2 == src ? static_cast<unsigned char>(source_byte(o) - from[src][v]) : 0x80;
                reach = std::max(reach, from[src][v] + 16);
            }
    }
};

// Weaves whole blocks of pixel pairs with byte shuffles, as long as a
// block reads within the e pixels of each source; returns the number of
// pairs done.
template <int px>
[[gnu::target("ssse3")]] int64_t weave_blocks(unsigned char *out, const unsigned char *first,
                                             const unsigned char *second, int64_t e)
{
    static const WeavePlan<px> plan;
    constexpr int64_t pairs = 48 / (2 * px);
    auto load = [](const unsigned char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    __m128i pick[2][3];
    for (int src = 0; src < 2; src++)
        for (int v = 0; v < 3; v++)
            pick[src][v] = load(plan.pick[src][v]);
    int64_t k = 0;
    for (; px * k + plan.reach <= px * e; k += pairs)
        for (int v = 0; v < 3; v++) {
            const __m128i a = _mm_shuffle_epi8(load(first + px * k + plan.from[0][v]), pick[0][v]);
            const __m128i b = _mm_shuffle_epi8(load(second + px * k + plan.from[1][v]), pick[1][v]);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * px * k + 16 * v), _mm_or_si128(a, b));
        }
    return k;
}
#endif

// Lays out the e pixels of `first` and of `second` in turn: first[0],
// second[0], first[1], and so on.  The output row must have `slack` bytes
// behind it, or a row written after it.
template <int px>
void weave(unsigned char *out, const unsigned char *first, const unsigned char *second, int64_t e)
{
    int64_t k = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("ssse3"))
        k = weave_blocks<px>(out, first, second, e);
#endif
    for (; k < e; k++) {
        move_pixel<px>(out + 2 * px * k, first + px * k);
        move_pixel<px>(out + 2 * px * k + px, second + px * k);
    }
}

// Builds output row y (2e pixels of px bytes) from middle rows y - 1 (up),
// y (m) and y + 1 (down); up and down are m itself on the first and last
// rows.  The gap pixels are worked out first, one after the other in `gaps`
// (e pixels), then woven in between the lattice pixels.
template <int px>
void build_row(unsigned char *out, unsigned char *gaps, const unsigned char *up, const unsigned char *m,
               const unsigned char *down, int64_t y, int64_t e, int64_t rr)
{
    const int64_t n = px * e;
    const bool wide = px == 6;
    if (y % 2 == 0) {
        // Lattice at even x = 2k, gap at x = 2k + 1 between cells k and k + 1;
        // the last gap is on the right border.
        if (y == 0) {
            memset(gaps, 0, static_cast<size_t>(n));
        } else {
            average4(gaps, up, m, down, m + px, n - px, wide);
            memcpy(gaps + n - px, up + n - px, px);
        }
        weave<px>(out, m, gaps, e);
    } else {
        // Gap at even x = 2k between cells k - 1 and k, lattice at x = 2k + 1;
        // the first gap is on the left border, and on the last row all are.
        if (y == rr - 1) {
            memcpy(gaps, up, static_cast<size_t>(n));
        } else {
            memcpy(gaps, up, px);
            average4(gaps + px, up + px, m, down + px, m + px, n - px, wide);
        }
        weave<px>(out, gaps, m, e);
    }
}

// Builds output rows y0 to y1 - 1, one after the other from `out` on, from
// middle rows y_first (y0 - 1, or 0) on, held `stride` bytes apart at rows.
template <int px>
void build_rows(unsigned char *out, unsigned char *gaps, const unsigned char *rows, int64_t stride,
                int64_t y_first, int64_t y0, int64_t y1, int64_t e, int64_t rr)
{
    for (int64_t y = y0; y < y1; y++, out += 2 * px * e) {
        const unsigned char *m = rows + (y - y_first) * stride;
        build_row<px>(out, gaps, y > 0 ? m - stride : m, m, y < rr - 1 ? m + stride : m, y, e, rr);
    }
}

// Builds output rows y0 to y1 - 1 into `batch`: from the mapped frame by way
// of `window` (rows `window_stride` bytes apart), or, without a mapped frame,
// from the whole middle array `mid`.
template <int px>
void build_group(unsigned char *batch, unsigned char *gaps, unsigned char *window, int64_t window_stride,
                 const unsigned char *frame, const unsigned char *mid, int64_t y0, int64_t y1, const Geometry &g)
{
    const int64_t y_first = std::max<int64_t>(0, y0 - 1);
    if (frame) {
        fill_window<px>(window, window_stride, frame, y_first, std::min(g.rr, y1 + 1), g);
        build_rows<px>(batch, gaps, window, window_stride, y_first, y0, y1, g.e, g.rr);
    } else {
        build_rows<px>(batch, gaps, mid + y_first * px * g.e, px * g.e, y_first, y0, y1, g.e, g.rr);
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

// Waits until `count` is at least n.
void await(const std::atomic<int64_t> &count, int64_t n)
{
    for (int64_t c = count.load(); c < n; c = count.load())
        count.wait(c);
}

// Sets `count` to n and wakes the thread awaiting it.
void advance(std::atomic<int64_t> &count, int64_t n)
{
    count.store(n);
    count.notify_all();
}

// Runs job(first, step) as job(0, 2) here and job(1, 2) beside it on a
// second thread, or as job(0, 1) alone where no thread can be started.
//
// The system queues a new thread on the processor of the thread that starts
// it, where it may wait milliseconds for this one, busy from the start, to
// make way.  So the helper is started on the other processors, and once it
// runs, it may go to any of them again.
template <typename Job>
void run_in_two(const Job &job)
{
    struct Start {
        const Job *job;
        cpu_set_t allowed;  // the processors the program may run on
        bool moved;         // whether the helper starts away from this one
    } start{&job, {}, false};
    auto helper_main = [](void *p) -> void * {
        const auto *s = static_cast<const Start *>(p);
        if (s->moved)
            sched_setaffinity(0, sizeof s->allowed, &s->allowed);
        (*s->job)(1, 2);
        return nullptr;
    };
    pthread_t helper;
    bool started = false;
    pthread_attr_t away;
    const int here = sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE && sched_getaffinity(0, sizeof start.allowed, &start.allowed) == 0 &&
        pthread_attr_init(&away) == 0) {
        cpu_set_t others = start.allowed;
        CPU_CLR(static_cast<size_t>(here), &others);
        start.moved = CPU_COUNT(&others) > 0 && pthread_attr_setaffinity_np(&away, sizeof others, &others) == 0;
        started = start.moved && pthread_create(&helper, &away, helper_main, &start) == 0;
        pthread_attr_destroy(&away);
    }
    if (!started) {
        start.moved = false;
        started = pthread_create(&helper, nullptr, helper_main, &start) == 0;
    }
    if (!started) {
        job(0, 1);
        return;
    }
    job(0, 2);
    pthread_join(helper, nullptr);
}

// Standard input mapped into memory, when it is a regular file: the pixel
// data begins at `pixels`.  The frame's rows are then read where they lie,
// with no copy.
const unsigned char *pixels;
// Where the pixel data begins in the file, and its rows: for the message
// when the file shrinks.
int64_t pixel_start, pixel_rows, pixel_row_bytes;
// The whole mapping, from the page that holds the first byte of pixel data.
void *mapping;
size_t mapping_bytes;

// The pixel data as a mapped file holds it, or null when standard input is
// not a regular file or cannot be mapped.  *available is the number of
// bytes of pixel data the file holds, up to `wanted`.
const unsigned char *map_pixels(int64_t wanted, int64_t *available)
{
    struct stat st;
    const off_t pos = lseek(0, 0, SEEK_CUR);
    if (pos < 0 || fstat(0, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    const int64_t start = pos - static_cast<int64_t>(inlen - inpos);  // the first byte of pixel data
    pixel_start = start;
    *available = std::clamp<int64_t>(st.st_size - start, 0, wanted);
    if (*available == 0)
        return nullptr;
    const int64_t page = sysconf(_SC_PAGESIZE);
    const int64_t first = start / page * page;
    mapping_bytes = static_cast<size_t>(start - first + *available);
    mapping = mmap(nullptr, mapping_bytes, PROT_READ, MAP_SHARED, 0, first);
    if (mapping == MAP_FAILED)
        return nullptr;
    return static_cast<const unsigned char *>(mapping) + (start - first);
}

// Maps in share `first` of `count` equal shares of the mapped frame ahead
// of use: one call costs far less than the page faults that reading them
// would take.  Only a hint; where it fails, the pages are mapped as they are
// read.
void map_in(int first, int count)
{
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t share = (mapping_bytes / static_cast<size_t>(count) + page - 1) / page * page;
    const size_t from = share * static_cast<size_t>(first);
    if (from < mapping_bytes)
        madvise(static_cast<char *>(mapping) + from, std::min(share, mapping_bytes - from), MADV_POPULATE_READ);
}

// A mapped file that shrinks under the program leaves pages that can no
// longer be read: the frame is then truncated.  Only async-signal-safe calls.
extern "C" void shrunk(int)
{
    // Both threads may find it; one tells.
    static std::atomic<bool> told{false};
    if (told.exchange(true))
        for (;;)
            pause();
    struct stat st;
    int64_t rows = 0;  // whole rows the file still holds
    if (fstat(0, &st) == 0)
        rows = std::clamp<int64_t>((st.st_size - pixel_start) / pixel_row_bytes, 0, pixel_rows - 1);
    char text[96] = "Input is truncated: it ends in row ";
    size_t n = strlen(text);
    auto put = [&](int64_t v) {
        char digits[24];
        int d = 0;
        do
            digits[d++] = static_cast<char>('0' + v % 10);
        while ((v /= 10) > 0);
        while (d > 0)
            text[n++] = digits[--d];
    };
    put(rows + 1);
    memcpy(text + n, " of ", 4);
    n += 4;
    put(pixel_rows);
    memcpy(text + n, ".\n", 2);
    n += 2;
    ssize_t ignored = write(2, text, n);
    (void)ignored;
    _exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    const bool deep = read_arguments(argc, argv);
    // Larger pipes on either side: fewer switches between diagonix and the
    // programs it reads from and writes to.  Only a wish; a pipe keeps its
    // size when the system refuses.
    for (int fd : {0, 1})
        fcntl(fd, F_SETPIPE_SZ, pipe_bytes);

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

    // The input: the mapped file, or two bands of whole rows, one filled
    // while the other is remapped; the first row is row 0.  A frame one
    // pixel wide holds no picture, whatever its first row.
    if (w < 0)
        merror(nullptr, "input array");
    if (w == 1)
        no_picture();
    const int64_t row_bytes = px * w;
    const int64_t band_rows = std::clamp<int64_t>(band_bytes / row_bytes, 1, h);
    // The pixel data the header promises, in bytes; beyond what any file
    // holds, it is held at that.
    int64_t frame_bytes;
    if (__builtin_mul_overflow(h, row_bytes, &frame_bytes))
        frame_bytes = INT64_MAX;
    int64_t available = 0;
    pixels = map_pixels(frame_bytes, &available);
    unsigned char *bands = nullptr;
    const unsigned char *first_row = pixels;
    if (pixels) {
        pixel_rows = h;
        pixel_row_bytes = row_bytes;
        signal(SIGBUS, shrunk);
        if (available < row_bytes)
            truncated(1, h);
    } else {
        bands = static_cast<unsigned char *>(zeroed(2 * band_rows * row_bytes));
        merror(bands, "input array");
        read_rows(bands, 0, 1, row_bytes, h);
        first_row = bands;
    }

    // Measure the turned picture on the first row: s black pixels lead in,
    // pixel e is the last one lit.  They fix the output: rr rows of 2e pixels.
    int64_t s = 0;
    while (s < w && is_black(first_row + px * s, px))
        s++;
    int64_t e = w - 1;
    while (e > 0 && is_black(first_row + px * e, px))
        e--;
    const int64_t rr = 2 * (w - s) - 4;
    if (rr < 0 && e == 0)
        no_picture();
    if (rr < 0)
        merror(nullptr, "middle array");
    if (rr > INT32_MAX || 2 * e > INT32_MAX || rr * 2 * e > max_pixels)
        fail("Output image would be too large: %lld x %lld pixels.\n",
             static_cast<long long>(2 * e), static_cast<long long>(rr));

    // From a mapped file the middle rows are filled a window at a time as
    // the output needs them.  From other input, every input row is remapped
    // into the whole middle array first, a band at a time, one band read
    // while the one before is remapped.
    const Geometry g{w, h, e, rr};
    const int64_t n = px * e;  // bytes of a middle row
    unsigned char *mid = nullptr;
    if (pixels) {
        if (available < frame_bytes)
            truncated(available / row_bytes + 1, h);
    } else {
        // The middle array keeps the system's small pages: it is written
        // once, in runs of a row each, and on a virtual machine that hands
        // free memory back to its host, clearing fresh huge pages for it
        // took longer than the remapping itself.
        mid = static_cast<unsigned char *>(zeroed(rr * n + slack));
        merror(mid, "middle array");
        // Band b holds rows b * band_rows on, in half b % 2 of `bands`.  One
        // thread reads the bands and the other remaps them; a half is read
        // into again once the band it held has been remapped.  A band is
        // remapped in `pieces` pieces, taken in order: the reading thread
        // takes those of bands already read while it waits for a half.
        unsigned char *half[2] = {bands, bands + band_rows * row_bytes};
        read_rows(bands + row_bytes, 1, std::min(h, band_rows) - 1, row_bytes, h);
        const int64_t band_count = (h + band_rows - 1) / band_rows;
        constexpr int64_t pieces = 8;
        const int64_t piece_count = band_count * pieces;
        auto read_band = [&](int64_t b) {
            const int64_t r0 = b * band_rows;
            read_rows(half[b % 2], r0, std::min(h, r0 + band_rows) - r0, row_bytes, h);
        };
        std::atomic<int64_t> bands_read{1}, bands_remapped{0}, pieces_taken{0};
        std::atomic<int64_t> pieces_done[2] = {0, 0};  // of the band in each half
        // Piece p is piece p % pieces of band p / pieces.  The band's last
        // piece done lets its half go, once the band before has let its go.
        auto remap = [&](int64_t p) {
            const int64_t b = p / pieces, r0 = b * band_rows;
            remap_band(half[b % 2], r0, std::min(h, r0 + band_rows), w, e, rr, px, mid, p % pieces, pieces);
            if (pieces_done[b % 2].fetch_add(1) + 1 == pieces) {
                pieces_done[b % 2].store(0);
                await(bands_remapped, b);
                advance(bands_remapped, b + 1);
            }
        };
        // Remaps the next piece if its band has been read; returns whether
        // it did.
        auto remap_one_read = [&] {
            for (int64_t p = pieces_taken.load(); p < piece_count && p / pieces < bands_read.load();)
                if (pieces_taken.compare_exchange_weak(p, p + 1)) {
                    remap(p);
                    return true;
                }
            return false;
        };
        run_in_two([&](int first, int step) {
            if (step == 1) {
                for (int64_t p = 0; p < piece_count; p++) {
                    if (p % pieces == 0 && p > 0)
                        read_band(p / pieces);
                    remap(p);
                }
            } else if (first == 0) {
                for (int64_t p = pieces_taken++; p < piece_count; p = pieces_taken++) {
                    await(bands_read, p / pieces + 1);
                    remap(p);
                }
            } else {
                for (int64_t b = 1; b < band_count; b++) {
                    while (bands_remapped.load() < b - 1 && remap_one_read())
                        ;
                    await(bands_remapped, b - 1);
                    read_band(b);
                    advance(bands_read, b + 1);
                }
                while (remap_one_read())
                    ;
            }
        });
        free(bands);
    }

    // Fill the gaps and write the upright image, a group of rows at a time.
    // The helper thread builds groups; this one writes them in order and
    // builds one itself whenever it has nothing to write.  No write runs on
    // the helper's thread, so the caches of its processor keep what its
    // builds use: a write draws the whole group through the caches of the
    // processor that makes it.
    // Each thread has room for the gap pixels of one row and, from a mapped
    // file, a window of middle rows (two more than a group), each with slack;
    // built groups wait for their turn in one of `slots` batches.
    constexpr int64_t slots = 3;
    const int64_t out_row_bytes = 2 * n;
    const int64_t window_stride = n + px;  // a cell more, for what a word spills
    const int64_t row_share = out_row_bytes + (pixels ? window_stride : 0);
    const int64_t fixed_share = n + (pixels ? 2 * window_stride : 0) + 3 * slack;
    const int64_t group_rows =
        e == 0 ? 1
               : std::clamp<int64_t>(std::max((huge_page * (pixels ? 2 : 1) - fixed_share) / row_share,
                                              pixels ? min_run_bytes / px : 1),
                                     1, std::max<int64_t>((rr + min_groups - 1) / min_groups, 1));
    const int64_t batch_bytes = group_rows * out_row_bytes + slack;
    const int64_t window_bytes = pixels ? (group_rows + 2) * window_stride + slack : 0;
    // A thread's share: a batch, then its gap row and window; the third
    // batch follows the two shares.
    int64_t share = batch_bytes + n + slack + window_bytes;
    // A share of a huge page or more starts on the boundary of one.
    const int64_t align = share >= huge_page ? huge_page : 1;
    share = (share + align - 1) / align * align;
    const int64_t out_bytes = 2 * share + batch_bytes;
    auto *out_block = static_cast<unsigned char *>(zeroed(out_bytes + align));
    merror(out_block, "output array");
    const auto a = static_cast<uintptr_t>(align);
    unsigned char *out = out_block + (a - reinterpret_cast<uintptr_t>(out_block) % a) % a;
    if (align > 1)
        map_in_huge_pages(out, out_bytes);
    unsigned char *const batch[slots] = {out, out + share, out + 2 * share};
    char header[64];
    int header_len = snprintf(header, sizeof header, "P6\n%lld %lld\n%lld\n",
                              static_cast<long long>(2 * e), static_cast<long long>(rr),
                              static_cast<long long>(v));
    write_all(header, header_len);
    // Groups are taken in order by whichever thread is free; group j is
    // built into batch j % slots once group j - slots has been written.
    const int64_t groups = (rr + group_rows - 1) / group_rows;
    std::atomic<int64_t> taken{0};    // groups taken so far
    std::atomic<int64_t> built{0};    // groups built so far
    std::atomic<int64_t> written{0};  // groups written so far
    std::atomic<int64_t> held[slots] = {-1, -1, -1};  // the group built in each batch
    // The first output row of group j, and of the group after it.
    auto group_start = [&](int64_t j) { return std::min(rr, j * group_rows); };
    if (e > 0) {
        run_in_two([&](int first, int step) {
            if (pixels)
                map_in(first, step);
            unsigned char *gaps = out + first * share + batch_bytes;
            unsigned char *window = gaps + n + slack;
            auto build = [&](int64_t j) {
                const int64_t y0 = group_start(j), y1 = group_start(j + 1);
                if (px == 3)
                    build_group<3>(batch[j % slots], gaps, window, window_stride, pixels, mid, y0, y1, g);
                else
                    build_group<6>(batch[j % slots], gaps, window, window_stride, pixels, mid, y0, y1, g);
                held[j % slots].store(j);
                held[j % slots].notify_all();
                if (++built == groups)
                    built.notify_all();
            };
            if (first == 1) {
                for (int64_t j = taken++; j < groups; j = taken++) {
                    await(written, j - slots + 1);
                    build(j);
                }
                // Once every group is built, the frame is let go here, while
                // the last groups are written, rather than when the program
                // ends, after them.
                if (pixels) {
                    await(built, groups);
                    munmap(mapping, mapping_bytes);
                }
                return;
            }
            for (int64_t next = 0; next < groups;) {
                std::atomic<int64_t> &ready = held[next % slots];
                if (ready.load() == next) {
                    write_all(batch[next % slots], (group_start(next + 1) - group_start(next)) * out_row_bytes);
                    advance(written, ++next);
                    continue;
                }
                // The next group to write is not built yet: build the next
                // one not taken, where its batch has been written.
                int64_t j = taken.load();
                if (j < groups && j < next + slots) {
                    if (taken.compare_exchange_weak(j, j + 1))
                        build(j);
                    continue;
                }
                // The helper is building it.
                for (int64_t in = ready.load(); in != next; in = ready.load())
                    ready.wait(in);
            }
        });
    }
    free(mid);
    free(out_block);
    return 0;
}
