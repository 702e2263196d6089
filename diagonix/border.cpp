// The cells no frame pixel reaches, their nearest reached cells, and the
// gaps on the border, for the edge fill.

#include "border.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace {

// The black pixels that lead in the first row: rr = 2 (w - s) - 4.
int64_t lead_in(const Geometry &g)
{
    return g.w - 2 - g.rr / 2;
}

// A point of the upright picture, and where a frame pixel lands there:
// x = col - r + e - 1, y = col + r + 5 - e.
struct Point {
    int64_t x, y;
};
Point landing(const Geometry &g, FramePixel p)
{
    return {p.col - p.r + g.e - 1, p.col + p.r + 5 - g.e};
}
FramePixel source(const Geometry &g, Point q)
{
    return {(q.y - q.x) / 2 + g.e - 3, (q.x + q.y) / 2 - 2};
}
bool in_picture(const Geometry &g, Point q)
{
    return q.x >= 0 && q.x < 2 * g.e && q.y >= 0 && q.y < g.rr;
}

// Of two reached points, the one that comes first from q: the nearer, then
// the upper, then the one further left.  Squares of differences of up to
// 2^33 take more than 64 bits.
using Distance = unsigned __int128;
Distance distance(Point q, Point p)
{
    const auto dx = static_cast<__int128>(p.x - q.x), dy = static_cast<__int128>(p.y - q.y);
    return static_cast<Distance>(dx * dx + dy * dy);
}
bool comes_first(Point q, Point a, Point b)
{
    const Distance da = distance(q, a), db = distance(q, b);
    return da != db ? da < db : a.y != b.y ? a.y < b.y : a.x < b.x;
}

// The nearest reached point to q, row by row: on each row the reached cell
// nearest in x (of two equally near, both are weighed).  For the cells the
// clamps of nearest_reached() do not settle, which only tiny pictures have.
bool nearest_by_rows(const Geometry &g, Point q, Point *best)
{
    bool found = false;
    for (int64_t y = 0; y < g.rr; y++) {
        const Cells c = reached_cells(g, y);
        if (c.first > c.last)
            continue;
        const int64_t odd = y % 2, x_first = 2 * c.first + odd, x_last = 2 * c.last + odd;
        const int64_t x = std::clamp(q.x, x_first, x_last);
        for (const int64_t cand : {x - ((x - odd) & 1), x + ((x - odd) & 1)}) {
            const Point p{cand, y};
            if (!found || comes_first(q, p, *best))
                *best = p;
            found = true;
        }
    }
    return found;
}

int sample(const unsigned char *p, int64_t sb)
{
    return sb == 1 ? p[0] : p[0] << 8 | p[1];
}

// Gap k gets the mean of the pixels `from`, rounded down, sample by sample.
void mean_into(unsigned char *gaps, int64_t k, int64_t px, std::initializer_list<const unsigned char *> from)
{
    const int64_t sb = px / 3;
    for (int64_t j = 0; j < px; j += sb) {
        int sum = 0;
        for (const unsigned char *p : from)
            sum += sample(p + j, sb);
        const int v = sum / static_cast<int>(from.size());
        unsigned char *const out = gaps + px * k + j;
        if (sb == 2)
            out[0] = static_cast<unsigned char>(v >> 8);
        out[sb - 1] = static_cast<unsigned char>(v);
    }
}

} // namespace

Cells reached_cells(const Geometry &g, int64_t y)
{
    const Run run = middle_run(y, 0, g.h, g.w, g.e);
    // The first row's pixel on middle row y, if any, is the run's last,
    // at col = y + e - 5.
    const int64_t col_last = run.col_last == y + g.e - 5 && run.col_last < lead_in(g) ? run.col_last - 1 : run.col_last;
    return {run.col_first + run.c, col_last + run.c};
}

bool nearest_reached(const Geometry &g, int64_t y, int64_t k, FramePixel *nearest)
{
    const Point q{2 * k + y % 2, y};
    const FramePixel at = source(g, q);
    // Every reached pixel lies in the frame's rows 1 to h - 1, or on its
    // first row from column s on: two boxes, in each of which q clamped is
    // the one nearest pixel.  The nearer of the two, where it lands in the
    // picture, is then the nearest reached pixel; if both are as near, the
    // first of those that land there.
    FramePixel box[2];
    int boxes = 0;
    if (g.h >= 2)
        box[boxes++] = {std::clamp<int64_t>(at.r, 1, g.h - 1), std::clamp<int64_t>(at.col, 0, g.w - 1)};
    if (lead_in(g) <= g.w - 1)
        box[boxes++] = {0, std::clamp<int64_t>(at.col, lead_in(g), g.w - 1)};
    Distance least = ~Distance{0};
    for (int i = 0; i < boxes; i++)
        least = std::min(least, distance(q, landing(g, box[i])));
    bool found = false;
    Point best{};
    for (int i = 0; i < boxes; i++) {
        const Point p = landing(g, box[i]);
        if (distance(q, p) == least && in_picture(g, p) && (!found || comes_first(q, p, best))) {
            best = p;
            found = true;
        }
    }
    if (!found && !nearest_by_rows(g, q, &best))
        return false;
    *nearest = source(g, best);
    return true;
}

void fill_unreached(unsigned char *rows, int64_t stride, int64_t y_lo, int64_t y_hi, const Geometry &g,
                    const unsigned char *frame, const unsigned char *mid)
{
    for (int64_t y = y_lo; y < y_hi; y++) {
        const Cells reached = reached_cells(g, y);
        for (int64_t k = 0; k < g.e; k++) {
            if (k >= reached.first && k <= reached.last) {
                k = reached.last;
                continue;
            }
            FramePixel p;
            if (!nearest_reached(g, y, k, &p))
                return;  // no frame pixel reaches any cell
            const unsigned char *from;
            if (frame) {
                from = frame + g.px * (p.r * g.w + p.col);
            } else {
                const int64_t y_from = p.col + p.r + 5 - g.e;
                from = mid + g.px * (y_from * g.e + p.col + 2 - (y_from + 1) / 2);
            }
            memcpy(rows + (y - y_lo) * stride + g.px * k, from, static_cast<size_t>(g.px));
        }
    }
}

void border_gaps(unsigned char *gaps, const unsigned char *up, const unsigned char *m, const unsigned char *down,
                 int64_t y, const Geometry &g)
{
    const int64_t e = g.e, px = g.px;
    auto cell = [&](const unsigned char *row, int64_t k) { return row + px * k; };
    if (y == 0) {
        // Gap k at x = 2k + 1: cells k and k + 1 beside it, cell k below;
        // the last, in the corner, has no cell right of it.
        for (int64_t k = 0; k + 1 < e; k++)
            mean_into(gaps, k, px, {cell(m, k), cell(m, k + 1), cell(down, k)});
        mean_into(gaps, e - 1, px, {cell(m, e - 1), cell(down, e - 1)});
    } else if (y == g.rr - 1) {
        // The last row is odd: gap k at x = 2k, cells k - 1 and k beside
        // it, cell k above; the first, in the corner, has none left of it.
        mean_into(gaps, 0, px, {cell(up, 0), cell(m, 0)});
        for (int64_t k = 1; k < e; k++)
            mean_into(gaps, k, px, {cell(up, k), cell(m, k - 1), cell(m, k)});
    } else {
        // The first gap of an odd row lies on the left border, the last of
        // an even row on the right: the cells above, beside and below.
        const int64_t k = y % 2 ? 0 : e - 1;
        mean_into(gaps, k, px, {cell(up, k), cell(m, k), cell(down, k)});
    }
}
