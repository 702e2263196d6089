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

// Places the pixels of frame rows r0 to r1 - 1, held one after the other in
// `band`, into their cells of the middle array `mid` (rr rows of e cells,
// with `slack` bytes behind): of the middle rows they reach, split into
// `pieces` equal runs, those of run `piece`.  Each cell is written by one
// piece of one band, so pieces may be remapped at the same time.
void remap_band(const unsigned char *band, int64_t r0, int64_t r1, const Geometry &g, unsigned char *mid,
                int64_t piece, int64_t pieces);

// How the picture is cut into groups of output rows, and the memory each
// thread builds a group in.  With a mapped frame, each group's middle rows
// are filled into a window first.  Built groups wait for their turn to be
// written in one of `batches` batches: one in each thread's share, and a
// third behind both shares.
constexpr int64_t batches = 3;
// The threads that build groups at once, each in a share of its own.
constexpr int64_t builders = 2;
struct GroupPlan {
    bool edge;              // the gaps take the edge fill
    int64_t reach;          // middle rows a group needs above and below its own
    int64_t group_rows, groups;
    int64_t batch_bytes;    // a built group, with slack
    int64_t gaps_at;        // where a thread's gap row lies in its share
    int64_t window_at;      // and its window
    int64_t window_stride;  // bytes from one window row to the next
    int64_t share;          // a thread's batch, gap row and window
    int64_t align;          // the boundary the arrays start on
    int64_t out_bytes;      // every batch, gap row and window
};
GroupPlan plan_groups(const Geometry &g, bool mapped, bool edge);

// The first output row of group j; that of group `groups` is rr.
int64_t group_start(const GroupPlan &p, const Geometry &g, int64_t j);

// Builds output rows y0 to y1 - 1 into `batch`, with `gaps` room for one
// row's gap pixels: from the whole mapped frame by way of `window`, or,
// without a frame, from the whole middle array `mid`.
void build_group(const Kernels &k, const GroupPlan &p, unsigned char *batch, unsigned char *gaps,
                 unsigned char *window, const unsigned char *frame, const unsigned char *mid, int64_t y0, int64_t y1,
                 const Geometry &g);
