// Diagonal frames and a plain turner to check diagonix against.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// A pixel's three sample values: one byte each in frames of depth 255 or
// less, two bytes each (most significant first) in deeper ones.
struct Rgb {
    uint16_t r, g, b;
};

// "P6 w h v\n" followed by the pixel bytes.
std::string ppm(long long w, long long h, long long v, const std::string &pixels);

// The bytes of pixel p with samples of `sample_bytes` bytes each.
std::string pixel_bytes(Rgb p, int sample_bytes);

// Sample j (0 to 2) of pixel i in `bytes`.
int sample_at(const std::string &bytes, int64_t i, int j, int sample_bytes);

// The upright image that the turned frame gives, worked out pixel by pixel in
// the plainest way: every input pixel placed by its formula, every output
// pixel built in order into one reused row.  `pixels` holds at least h rows of
// w pixels of 3 * sample_bytes bytes; the first row must give a picture of at
// least one row.
std::string plain_turn(const std::string &pixels, int64_t w, int64_t h, int64_t v, int sample_bytes = 1);

// A diagonal frame (w = h = e + rows / 2 - 1) that holds the lattice positions
// of an upright picture of 2e x rows pixels, given by `picture`, which must
// not be black at any position.  Lattice positions outside the frame, and the
// two on its first row left of the picture's top corner, stay out.
std::string frame_of(int64_t e, int64_t rows, const std::function<Rgb(int64_t x, int64_t y)> &picture,
                     int64_t *w, int sample_bytes = 1);

// The frame row and column that lattice position (x, y) of the picture comes
// from, when the frame holds it.
bool frame_source(int64_t e, int64_t rows, int64_t x, int64_t y, int64_t *r, int64_t *col);
