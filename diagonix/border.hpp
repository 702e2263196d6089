// The border of the picture with the edge fill: no pixel stays black for
// want of a neighbour.  Every lattice cell that no frame pixel reaches (the
// corners of the turned rectangle) takes the pixel of the nearest cell that
// one reaches, and every gap on the border the mean of the lattice
// neighbours it has.  Nothing here reads, writes or starts a thread.
#pragma once

#include "lattice.hpp"

#include <cstdint>

// A frame pixel, row r and column col.
struct FramePixel {
    int64_t r, col;
};

// The cells of middle row y that a frame pixel reaches: first to last,
// none when first > last.  The black pixels that lead in the first row are
// no part of the picture, and reach none.
struct Cells {
    int64_t first, last;
};
Cells reached_cells(const Geometry &g, int64_t y);

// The frame pixel of the reached cell nearest to cell k of middle row y,
// by distance in the upright picture; of cells equally near, the one on
// the upper row, then the one further left.  False when no frame pixel
// reaches any cell.
bool nearest_reached(const Geometry &g, int64_t y, int64_t k, FramePixel *nearest);

// Gives every cell of middle rows y_lo to y_hi - 1, held `stride` bytes
// apart from `rows` on, that no frame pixel reaches the pixel of its
// nearest reached cell: from the whole frame at `frame`, or, where that is
// null, from the whole middle array at `mid`.
void fill_unreached(unsigned char *rows, int64_t stride, int64_t y_lo, int64_t y_hi, const Geometry &g,
                    const unsigned char *frame, const unsigned char *mid);

// The gaps of output row y that lie on the border, in `gaps` (gap k of an
// even row at x = 2k + 1, of an odd one at x = 2k), each the mean of its
// lattice neighbours, three or, in a corner, two, rounded down as the
// average fill rounds: every gap of the first and the last row, and the
// one at either end of the others.  up, m and down are middle rows y - 1,
// y and y + 1 (up unused on the first row, down on the last).
void border_gaps(unsigned char *gaps, const unsigned char *up, const unsigned char *m, const unsigned char *down,
                 int64_t y, const Geometry &g);
