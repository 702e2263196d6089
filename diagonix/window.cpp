// Filling a window of middle rows from the whole mapped frame, four frame
// rows at a time.

#include "lattice.hpp"

#include "border.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace {

// How many frame rows ahead the reads of a window are asked for.  Each row
// lies on pages of its own, whose address translations cost the most: for
// rows further ahead, in batches, only the first line is asked for, so that
// their translations are looked up side by side.
constexpr int64_t prefetch_rows = 12;
constexpr int64_t translate_rows = 32;
constexpr int64_t translate_batch = 8;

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

// Places pixels col_lo to col_hi of frame row r (a = r + 5 - e) in window
// `win`, whose row 0 is middle row y_lo, rows n bytes apart: column col
// lands on row col + a, in cell floor((col - a) / 2) + 2.  Along every
// window row the cells are written left to right: a pixel may then be
// stored as a whole word whose spilled bytes are zero, and the next cell,
// if it is reached at all, is written after.  The last pixel of the run is
// stored exactly, so that nothing is read or written past a row.
template <int px>
void place_run(unsigned char *win, int64_t n, const unsigned char *frame, int64_t r, int64_t col_lo, int64_t col_hi,
               int64_t y_lo, const Geometry &g)
{
    if (col_lo > col_hi)
        return;
    const int64_t a = r + 5 - g.e;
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

// A block of the transpose stores a word of 16 bytes on each of its four
// window rows, from the cell of frame row r on: four pixels and 4 zero
// bytes that spill into the next cells; and it reads a word of 16 bytes
// from each of its four frame rows, four pixels and part of the next.
constexpr int64_t transpose_word = 16, transpose_pixels = 4;
constexpr int64_t word_cells = (transpose_word + 2) / 3;  // the cells of 3 bytes a word touches: 6
static_assert(3 * transpose_pixels < transpose_word && 3 * word_cells >= transpose_word);
// A window row holds e cells and one spare (window_stride = n + px), so a
// word stays within it when it starts at cell e + 1 - word_cells at most.
// On window row y, row r's pixel lies in cell floor((y - 2a) / 2) + 2,
// a = r + 5 - e: the last window row whose word fits.
int64_t last_row_stored(int64_t a, const Geometry &g)
{
    const int64_t last_cell = g.e + 1 - word_cells;
    return 2 * (last_cell - 2 + a) + 1;
}
// From the frame's last row, whose bytes are the last of the frame, a word
// is read whole from column w - word_cells at most; row r's pixel on window
// row y is in column y - a.  (The other rows read into the row after.)
int64_t last_row_read(int64_t a, const Geometry &g)
{
    return g.w - word_cells + a;
}

// Fills `win` with middle rows y_lo to y_hi - 1 from the whole frame, held
// at `frame`.  Window rows are `stride` bytes apart, at least one cell more
// than a middle row.  Middle row y takes the pixels with col + r = y + e - 5,
// so of one frame row r a short run of columns lands one pixel on each row
// of the window: the frame is read row by row, in runs, while the window
// stays in the cache.
template <int px>
void fill_window(const Kernels &k, unsigned char *win, int64_t stride, const unsigned char *frame, int64_t y_lo,
                 int64_t y_hi, const Geometry &g, bool edge)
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
    auto first_col = [&](int64_t r) { return std::max({int64_t{0}, y_lo + g.e - 5 - r, r + 1 - g.e}); };
    auto last_col = [&](int64_t r) { return std::min({g.w - 1, y_hi - 1 + g.e - 5 - r, r + g.e}); };
    auto ask_ahead = [&](int64_t r) {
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
    };
    // Rows are taken from the last up, so that along every window row the
    // cells are written left to right.  Four rows at a time, where they
    // have window rows in common, lay down four pixels on each of four
    // window rows at once: row r0 - i at column y - a(r0 - i) lands on row y
    // in cell i of a run that starts with row r0's, so the four rows' runs,
    // each from the column of the first common window row on, are
    // transposed.  Rows before, after and beyond these are placed one pixel
    // at a time.
    for (int64_t r = r_hi; r >= r_lo; r--) {
        ask_ahead(r);
        if (px != 3 || r - 3 < r_lo) {
            place_run<px>(win, n, frame, r, first_col(r), last_col(r), y_lo, g);
            continue;
        }
        for (int64_t i = 1; i < 4; i++)
            ask_ahead(r - i);
        const int64_t a = r + 5 - g.e;
        // The common window rows, as far as the transpose's stores and
        // reads allow.
        int64_t y_from = INT64_MIN;
        int64_t y_to = std::min(last_row_stored(a, g), r == g.h - 1 ? last_row_read(a, g) : INT64_MAX);
        for (int64_t i = 0; i < 4; i++) {
            y_from = std::max(y_from, first_col(r - i) + a - i);
            y_to = std::min(y_to, last_col(r - i) + a - i);
        }
        const int64_t blocks = y_to >= y_from ? (y_to - y_from + 1) / 4 : 0;
        if (blocks == 0) {
            for (int64_t i = 0; i < 4; i++)
                place_run<px>(win, n, frame, r - i, first_col(r - i), last_col(r - i), y_lo, g);
            r -= 3;
            continue;
        }
        const int64_t y_end = y_from + 4 * blocks;
        unsigned char *dst[4];
        const unsigned char *src[4];
        for (int64_t i = 0; i < 4; i++) {
            const int64_t col = y_from - a + i;  // row r - i's column on window row y_from
            src[i] = frame + px * ((r - i) * g.w + col);
            dst[i] = win + (y_from + i - y_lo) * n + px * (((y_from + i - 2 * a) >> 1) + 2);
            place_run<px>(win, n, frame, r - i, first_col(r - i), col - 1, y_lo, g);
        }
        k.transpose3(dst, 4 * n + 2 * px, src, blocks);
        for (int64_t i = 0; i < 4; i++)
            place_run<px>(win, n, frame, r - i, y_end - a + i, last_col(r - i), y_lo, g);
        r -= 3;
    }
    // With the edge fill, no cell stays black for want of a frame pixel.
    if (edge)
        fill_unreached(win, n, y_lo, y_hi, g, frame, nullptr);
}

} // namespace

void fill_group_window(const Kernels &k, const GroupPlan &p, unsigned char *window, const unsigned char *frame,
                       int64_t y0, int64_t y1, const Geometry &g)
{
    const int64_t y_first = window_first_row(p, y0), y_last = std::min(g.rr, y1 + p.reach);
    if (g.px == 3)
        fill_window<3>(k, window, p.window_stride, frame, y_first, y_last, g, p.edge);
    else
        fill_window<6>(k, window, p.window_stride, frame, y_first, y_last, g, p.edge);
}

