// Diagonal frames and a plain turner to check diagonix against.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct Rgb {
    uint8_t r, g, b;
};

// "P6 w h v\n" followed by the pixel bytes.
std::string ppm(long long w, long long h, long long v, const std::string &pixels);

// The upright image that the turned frame gives, worked out pixel by pixel in
// the plainest way: every input pixel placed by its formula, every output
// pixel built in order into one reused row.  `pixels` holds at least h rows of
// 3 * w bytes; the first row must give a picture of at least one row.
std::string plain_turn(const std::string &pixels, int64_t w, int64_t h, int64_t v);

// A diagonal frame (w = h = e + rows / 2 - 1) that holds the lattice positions
// of an upright picture of 2e x rows pixels, given by `picture`, which must
// not be black at any position.  Lattice positions outside the frame, and the
// two on its first row left of the picture's top corner, stay out.
std::string frame_of(int64_t e, int64_t rows, const std::function<Rgb(int64_t x, int64_t y)> &picture,
                     int64_t *w);

// The frame row and column that lattice position (x, y) of the picture comes
// from, when the frame holds it.
bool frame_source(int64_t e, int64_t rows, int64_t x, int64_t y, int64_t *r, int64_t *col);
