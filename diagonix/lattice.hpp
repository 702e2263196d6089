// The mathematics of the turn: where each frame pixel lands among the
// lattice positions of the upright picture, and how each output row is built
// from them.  Nothing here reads, writes or starts a thread.
//
// Input pixel (row r, column col) is the lattice point of the upright
// picture at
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
#pragma once

#include "kernels.hpp"

#include <cstdint>

// The frame's width and height, the upright picture's half width e and
// height rr, and the bytes of a pixel, px: 3, or 6 with two-byte samples.
struct Geometry {
    int64_t w, h, e, rr, px;
};

// What the first row shows: s black pixels lead in, pixel e is the last one
// lit (0 when none is), and the picture is rr = 2 (w - s) - 4 rows high.
struct FirstRow {
    int64_t s, e, rr;
};
FirstRow measure_first_row(const unsigned char *row, int64_t w, int64_t px);

// The pixels of frame rows r0 to r1 - 1 (of w columns) that land on middle
// row y: columns col_first to col_last (none when col_first > col_last),
// column col in cell col + c.  Middle row y takes the pixels with
// col + r = y + e - 5, in cell k = col + 2 - ceil(y / 2), where 0 <= k < e.
struct Run {
    int64_t col_first, col_last, c;
};
Run middle_run(int64_t y, int64_t r0, int64_t r1, int64_t w, int64_t e);

// Places the pixels of frame rows r0 to r1 - 1, held one after the other in
// `band`, into their cells of the middle array `mid` (rr rows of e cells,
// with `slack` bytes behind): of the middle rows they reach, split into
// `pieces` equal runs, those of run `piece`.  Each cell is written by one
// piece of one band, so pieces may be remapped at the same time.
void remap_band(const unsigned char *band, int64_t r0, int64_t r1, const Geometry &g, unsigned char *mid,
                int64_t piece, int64_t pieces);

// How the picture is cut into groups of output rows, and the memory each
// thread makes a group in: its share, of a chunk of output rows, a gap row
// and, from a mapped frame, the window of middle rows the group needs.
// From a mapped frame, a group's window is filled first, then its rows are
// made and written a chunk at a time, so that each chunk goes out from the
// cache it was made in.  From the middle array, a whole group is made in its
// chunk and then written.
constexpr int64_t builders = 2;  // the threads at work at once, a share each
struct GroupPlan {
    bool edge;              // the gaps take the edge fill
    int64_t reach;          // middle rows a group needs above and below its own
    int64_t group_rows, groups;
    int64_t chunk_rows;     // output rows made and written at a time
    int64_t gaps_at;        // where a thread's gap row lies in its share
    int64_t window_at;      // and its window
    int64_t window_stride;  // bytes from one window row to the next
    int64_t share;          // a thread's chunk, gap row and window
    int64_t align;          // the boundary the shares start on
    int64_t out_bytes;      // every share
};
GroupPlan plan_groups(const Geometry &g, bool mapped, bool edge);

// The first output row of group j; that of group `groups` is rr.
int64_t group_start(const GroupPlan &p, const Geometry &g, int64_t j);

// The middle row that row 0 of the window of the group starting at output
// row y0 holds: reach rows above the group's first, or the picture's first.
int64_t window_first_row(const GroupPlan &p, int64_t y0);

// Fills `window` with the middle rows that output rows y0 to y1 - 1 need,
// from the whole mapped frame (window.cpp).
void fill_group_window(const Kernels &k, const GroupPlan &p, unsigned char *window, const unsigned char *frame,
                       int64_t y0, int64_t y1, const Geometry &g);

// Builds output rows c0 to c1 - 1 of the group that starts at row y0 into
// `out`, with `gaps` room for one row's gap pixels: from the whole middle
// array `mid` (with the edge fill, through the window, into which the
// rows are copied and their unreached cells filled), or, without one, from
// the group's window.
void build_group_rows(const Kernels &k, const GroupPlan &p, unsigned char *out, unsigned char *gaps,
                      unsigned char *window, const unsigned char *mid, int64_t y0, int64_t c0, int64_t c1,
                      const Geometry &g);
