/*
 * Builds test frames and a plain reference turner for them. ppm wraps pixel bytes in a header, and
 * pixel_bytes and sample_at write and read samples most significant byte first. plain_turn places
 * each frame pixel on a lattice and fills the gaps by averaging. frame_source inverts that
 * placement, so frame_of can lay out a frame whose turn is a given picture; the two formulas must
 * change together.
 */
#include "frames.hpp"

#include <vector>

std::string ppm(long long w, long long h, long long v, const std::string &pixels)
{
    return "P6 " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(v) + "\n" +
           pixels;
}

std::string pixel_bytes(Rgb p, int sample_bytes)
{
    std::string s;
    for (uint16_t v : {p.r, p.g, p.b}) {
        if (sample_bytes == 2)
            s += static_cast<char>(v >> 8);
        s += static_cast<char>(v & 0xff);
    }
    return s;
}

int sample_at(const std::string &bytes, int64_t i, int j, int sample_bytes)
{
    const auto at = [&](int64_t n) { return static_cast<uint8_t>(bytes[static_cast<size_t>(n)]); };
    // Sample j of pixel i begins 3i + j samples in; with two-byte samples, pixel 2 sample 1 starts
    // at byte 14.
    const int64_t first = (3 * i + j) * sample_bytes;
    return sample_bytes == 2 ? at(first) << 8 | at(first + 1) : at(first);
}

std::string plain_turn(const std::string &pixels, int64_t w, int64_t h, int64_t v, int sample_bytes)
{
    auto px = [&](int64_t r, int64_t col, int j) { return sample_at(pixels, r * w + col, j, sample_bytes); };
    auto black = [&](int64_t col) { return px(0, col, 0) == 0 && px(0, col, 1) == 0 && px(0, col, 2) == 0; };
    int64_t s = 0;
    // s counts the black pixels that open the first row, and e is its last non-black column at 1
    // or beyond, else 0. For example, w = 10 with three black pixels and column 8 last non-black
    // gives s = 3, e = 8, rows = 10.
    while (s < w && black(s))
        s++;
    int64_t e = 0;
    for (int64_t i = w - 1; i >= 1; i--)
        if (!black(i)) {
            e = i;
            break;
        }
    const int64_t rows = 2 * (w - s) - 4;

    // Lattice positions: cell (y, k) stands for x = 2k + y % 2.
    std::vector<int> mid(static_cast<size_t>(3 * rows * e), 0);
    for (int64_t r = 0; r < h; r++)
        for (int64_t col = 0; col < w; col++) {
            const int64_t x = col - r + e - 1, y = col + r + 5 - e;
            // The unsigned casts turn a negative x or y into a huge value, so one compare per axis
            // drops pixels off either side of the lattice.
            if ((static_cast<uint32_t>(x) >> 1) < static_cast<uint32_t>(e) &&
                static_cast<uint32_t>(y) < static_cast<uint32_t>(rows))
                for (int j = 0; j < 3; j++)
                    mid[static_cast<size_t>(3 * (y * e + x / 2) + j)] = px(r, col, j);
        }
    auto cell = [&](int64_t y, int64_t k, int j) { return mid[static_cast<size_t>(3 * (y * e + k) + j)]; };

    std::string out = "P6\n" + std::to_string(2 * e) + " " + std::to_string(rows) + "\n" +
                      std::to_string(v) + "\n";
    std::vector<int> row(static_cast<size_t>(6 * e), 0);
    for (int64_t y = 0; y < rows; y++) {
        for (int64_t x = 0; x < 2 * e; x++) {
            const int64_t k = x / 2;
            int *o = &row[static_cast<size_t>(3 * x)];
            // Lattice cells are copied, and inner gaps average their four neighbours, rounding
            // down. Gaps on the border are not written, so they keep what that column held in the
            // previous row, or 0 in the first row.
            if ((x + y) % 2 == 0) {
                for (int j = 0; j < 3; j++)
                    o[j] = cell(y, k, j);
            } else if (static_cast<uint32_t>(y - 1) < static_cast<uint32_t>(rows - 2) &&
                       static_cast<uint32_t>(x - 1) < static_cast<uint32_t>(2 * e - 2)) {
                const int64_t odd = y % 2;
                for (int j = 0; j < 3; j++)
                    o[j] = (cell(y - 1, k, j) + cell(y, k - odd, j) + cell(y + 1, k, j) +
                            cell(y, k + 1 - odd, j)) >> 2;
            }
        }
        for (int64_t x = 0; x < 2 * e; x++) {
            const int *o = &row[static_cast<size_t>(3 * x)];
            out += pixel_bytes(Rgb{static_cast<uint16_t>(o[0]), static_cast<uint16_t>(o[1]),
                                   static_cast<uint16_t>(o[2])}, sample_bytes);
        }
    }
    return out;
}

bool frame_source(int64_t e, int64_t rows, int64_t x, int64_t y, int64_t *r, int64_t *col)
{
    // Inverts plain_turn's placement x = col - r + e - 1, y = col + r + 5 - e. Only positions with
    // even x + y are lattice cells, so both halvings are exact.
    const int64_t w = e + rows / 2 - 1;
    *col = (x + y) / 2 - 2;
    *r = (y - x) / 2 + e - 3;
    const bool left_of_corner = *r == 0 && *col < e - 3;
    return (x + y) % 2 == 0 && *col >= 0 && *col < w && *r >= 0 && *r < w && !left_of_corner;
}

std::string frame_of(int64_t e, int64_t rows, const std::function<Rgb(int64_t x, int64_t y)> &picture,
                     int64_t *w, int sample_bytes)
{
    *w = e + rows / 2 - 1;
    const int64_t px = 3 * sample_bytes;
    // Pixels that no lattice position reaches stay zero, that is black.
    std::string pixels(static_cast<size_t>(px * *w * *w), '\0');
    for (int64_t y = 0; y < rows; y++)
        for (int64_t x = 0; x < 2 * e; x++) {
            int64_t r, col;
            if (!frame_source(e, rows, x, y, &r, &col))
                continue;
            pixels.replace(static_cast<size_t>(px * (r * *w + col)), static_cast<size_t>(px),
                           pixel_bytes(picture(x, y), sample_bytes));
        }
    return pixels;
}
