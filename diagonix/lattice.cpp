// Remapping frame rows into middle rows, how the picture is cut into
// groups, and building output rows from middle rows (window.cpp fills the
// windows).

#include "lattice.hpp"

#include "border.hpp"

#include <algorithm>
#include <cstring>

namespace {

// The size of a huge page.  A share of one or more, as a group made whole
// from the middle array takes, starts on the boundary of one, so that few
// address translations cover it.
constexpr int64_t huge_page = 2 << 20;
// The memory a window may take.  The taller the window, the fewer times the
// frame's rows are walked; while the window, the frame's lines it draws
// from and the chunk being made stay within the second-level cache, the
// window is read back from there as its rows are made.
constexpr int64_t window_budget = 3 << 19;
// The output bytes made and written at a time from a window: a chunk is
// still in the cache when the system copies it out.
constexpr int64_t chunk_budget = 192 << 10;
// The least number of bytes that a window takes from each frame row it
// walks, for very wide frames whose windows would otherwise be low: shorter
// runs cost more in address translations and lines read ahead than they
// bring.
constexpr int64_t min_run_bytes = 288;
// The fewest groups a picture is made in, where its rows allow: a small
// frame is then made by both threads while it is written, in little new
// memory, rather than in a group or two as large as the budgets allow.
constexpr int64_t min_groups = 16;

// A pixel of px bytes is black when all its bytes are 0.
bool is_black(const unsigned char *p, int64_t px)
{
    unsigned char any = 0;
    for (int64_t i = 0; i < px; i++)
        any |= p[i];
    return any == 0;
}

// Pixel (r, col) lands on middle row y = col + r + 5 - e, in cell
// k = col + 2 - ceil(y / 2).  So one middle row y takes the pixels with
// col + r = y + e - 5: walking along it, col goes up and r goes down by one.
// A pixel lands only when 0 <= y < rr and 0 <= k < e.
template <int px>
void remap_rows(const unsigned char *band, int64_t r0, int64_t r1, const Geometry &g, unsigned char *mid,
                int64_t piece, int64_t pieces)
{
    const int64_t w = g.w, e = g.e;
    const int64_t y_from = std::max<int64_t>(0, r0 + 5 - e);
    const int64_t y_to = std::min<int64_t>(g.rr, r1 + w + 4 - e);  // one past the last row reached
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
        // All but the last pixel of the run as words of 4 or 8 bytes: the
        // one behind a pixel in its frame row is there to be read, and the
        // cell behind it is written next.  The last one exactly, so that
        // pieces write disjoint bytes.
        for (int64_t n = col_last - col_first; n > 0; n--) {
            memcpy(dst, src, px == 3 ? 4 : 8);
            dst += px;
            src -= step;
        }
        memcpy(dst, src, px);
    }
}

// Builds output row y (2e pixels of px bytes) from middle rows y - 1 (up),
// y (m) and y + 1 (down); up and down are m itself on the first and last
// rows.  The gap pixels are worked out first, one after the other in `gaps`
// (e pixels), then woven in between the lattice pixels.
template <int px>
void build_row(const Kernels &k, unsigned char *out, unsigned char *gaps, const unsigned char *up,
               const unsigned char *m, const unsigned char *down, int64_t stride, int64_t y, const Geometry &g,
               bool edge)
{
    const int64_t e = g.e, rr = g.rr, n = px * e, odd = y % 2;
    const Average average = px == 3 ? k.average_bytes : k.average_words;
    const Weave weave = px == 3 ? k.weave3 : k.weave6;
    // The average of gaps `from` to `to` - 1.  On an even row, gap k lies at
    // x = 2k + 1, between cells k and k + 1; on an odd row at x = 2k, between
    // cells k - 1 and k.
    auto average_gaps = [&](int64_t from, int64_t to) {
        const int64_t left = from - odd;
        average(gaps + px * from, up + px * from, m + px * left, down + px * from, m + px * (left + 1),
                px * (to - from));
    };
    // With the edge fill, the gaps that have lattice points three rows and
    // columns around them, middle rows y - 3 to y + 3 held `stride` bytes
    // apart, take it: gaps 1 to e - 3 of an even row, 2 to e - 2 of an odd
    // one.  Nearer the border the average stands.
    const bool edge_row = edge && y >= 3 && y <= rr - 4 && e >= 4;
    // With the edge fill, every gap on the border is the mean of its
    // lattice neighbours; without, each repeats the pixel above it, and on
    // the first row is black.
    if (edge)
        border_gaps(gaps, up, m, down, y, g);
    if (y == 0) {
        if (!edge)
            memset(gaps, 0, static_cast<size_t>(n));
    } else if (odd && y == rr - 1) {
        if (!edge)
            memcpy(gaps, up, static_cast<size_t>(n));
    } else {
        // The last gap of an even row lies on the right border, the first of
        // an odd one on the left.
        const int64_t border = odd ? 0 : e - 1;
        if (!edge)
            memcpy(gaps + px * border, up + px * border, px);
        if (!edge_row) {
            average_gaps(odd, e - 1 + odd);
        } else {
            average_gaps(odd, odd + 1);
            average_gaps(e - 2 + odd, e - 1 + odd);
            // The cell left of the first gap filled is cell 1; the one above
            // it cell 1 or 2.
            const int64_t same = px, other = px * (1 + odd);
            const EdgeRows rows{{m - 3 * stride + other, m - 2 * stride + same, m - stride + other, m + same,
                                 m + stride + other, m + 2 * stride + same, m + 3 * stride + other}};
            (px == 3 ? k.edge3 : k.edge6)(gaps + px * (1 + odd), rows, e - 3);
        }
    }
    if (odd)
        weave(out, gaps, m, e);
    else
        weave(out, m, gaps, e);
}

// Builds output rows y0 to y1 - 1, one after the other from `out` on, from
// middle rows y_first on, held `stride` bytes apart at rows.
template <int px>
void build_rows(const Kernels &k, unsigned char *out, unsigned char *gaps, const unsigned char *rows,
                int64_t stride, int64_t y_first, int64_t y0, int64_t y1, const Geometry &g, bool edge)
{
    for (int64_t y = y0; y < y1; y++, out += 2 * px * g.e) {
        const unsigned char *m = rows + (y - y_first) * stride;
        build_row<px>(k, out, gaps, y > 0 ? m - stride : m, m, y < g.rr - 1 ? m + stride : m, stride, y, g, edge);
    }
}

} // namespace

// The middle row that row 0 of the window of the group starting at output
// row y0 holds: reach rows above the group's first, or the picture's first.
int64_t window_first_row(const GroupPlan &p, int64_t y0)
{
    return std::max<int64_t>(0, y0 - p.reach);
}

Run middle_run(int64_t y, int64_t r0, int64_t r1, int64_t w, int64_t e)
{
    const int64_t s = y + e - 5, c = 2 - (y + 1) / 2;
    return {std::max({int64_t{0}, -c, s - (r1 - 1)}), std::min({w - 1, e - 1 - c, s - r0}), c};
}

FirstRow measure_first_row(const unsigned char *row, int64_t w, int64_t px)
{
    int64_t s = 0;
    while (s < w && is_black(row + px * s, px))
        s++;
    int64_t e = w - 1;
    while (e > 0 && is_black(row + px * e, px))
        e--;
    return {s, e, 2 * (w - s) - 4};
}

void remap_band(const unsigned char *band, int64_t r0, int64_t r1, const Geometry &g, unsigned char *mid,
                int64_t piece, int64_t pieces)
{
    if (g.px == 3)
        remap_rows<3>(band, r0, r1, g, mid, piece, pieces);
    else
        remap_rows<6>(band, r0, r1, g, mid, piece, pieces);
}

GroupPlan plan_groups(const Geometry &g, bool mapped, bool edge)
{
    GroupPlan p{};
    p.edge = edge;
    p.reach = edge ? 3 : 1;
    const int64_t px = g.px, n = px * g.e;  // bytes of a middle row
    // An output row's bytes, and the same at least 1 to divide by: a first
    // row with no lit pixel gives rows of none.
    const int64_t out_row_bytes = 2 * n, divisor = std::max<int64_t>(out_row_bytes, 1);
    p.window_stride = n + px;  // a cell more, for what a word spills
    // From a mapped frame, a group is as tall as its window allows; from the
    // middle array, as a huge page holds.
    const int64_t rows = mapped ? std::max(window_budget / p.window_stride - 2 * p.reach, min_run_bytes / px)
                                : (huge_page - n - 3 * slack) / divisor;
    p.group_rows =
        g.e == 0 ? 1 : std::clamp<int64_t>(rows, 1, std::max<int64_t>((g.rr + min_groups - 1) / min_groups, 1));
    p.groups = g.e == 0 ? 0 : (g.rr + p.group_rows - 1) / p.group_rows;
    p.chunk_rows = mapped ? std::clamp<int64_t>(chunk_budget / divisor, 1, p.group_rows) : p.group_rows;
    p.gaps_at = p.chunk_rows * out_row_bytes + slack;
    p.window_at = p.gaps_at + n + slack;
    // A window from a mapped frame; from the middle array, for the edge
    // fill's rows to be copied into.
    p.share = p.window_at + (mapped || edge ? (p.group_rows + 2 * p.reach) * p.window_stride + slack : 0);
    // A share of a huge page or more starts on the boundary of one.
    p.align = p.share >= huge_page ? huge_page : 1;
    p.share = (p.share + p.align - 1) / p.align * p.align;
    p.out_bytes = builders * p.share;
    return p;
}

int64_t group_start(const GroupPlan &p, const Geometry &g, int64_t j)
{
    return std::min(g.rr, j * p.group_rows);
}

void build_group_rows(const Kernels &k, const GroupPlan &p, unsigned char *out, unsigned char *gaps,
                      unsigned char *window, const unsigned char *mid, int64_t y0, int64_t c0, int64_t c1,
                      const Geometry &g)
{
    // The window holds middle rows from y_first on; the middle array all.
    // With the edge fill, the rows from the middle array are first copied
    // to the window, and the cells no frame pixel reaches filled there.
    const bool from_mid = mid && !p.edge;
    const int64_t y_first = from_mid ? 0 : window_first_row(p, y0);
    if (mid && p.edge) {
        const int64_t y_last = std::min(g.rr, c1 + p.reach), n = g.px * g.e;
        for (int64_t y = y_first; y < y_last; y++)
            memcpy(window + (y - y_first) * p.window_stride, mid + y * n, static_cast<size_t>(n));
        fill_unreached(window, p.window_stride, y_first, y_last, g, nullptr, mid);
    }
    const unsigned char *rows = from_mid ? mid : window;
    const int64_t stride = from_mid ? g.px * g.e : p.window_stride;
    if (g.px == 3)
        build_rows<3>(k, out, gaps, rows, stride, y_first, c0, c1, g, p.edge);
    else
        build_rows<6>(k, out, gaps, rows, stride, y_first, c0, c1, g, p.edge);
}
