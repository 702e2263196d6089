// The edge fill end to end: small pictures where the direction decides,
// each worked out by hand from the definition, and the rules that hold for
// any frame: lattice points untouched, every filled sample within the range
// of its four nearest lattice points, and the same bytes on every path.

#include "diagonix_runs.hpp"
#include "frames.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

const std::vector<std::string> edge = {"--fill=edge"};

// Sample j of output pixel (x, y) of an image `width` pixels wide, whose
// header is the three lines diagonix writes.
int sample(const std::string &image, int64_t width, int64_t x, int64_t y, int j = 0, int sample_bytes = 1)
{
    size_t at = 0;
    for (int lines = 0; lines < 3; lines++)
        at = image.find('\n', at) + 1;
    const size_t i = at + static_cast<size_t>(3 * sample_bytes * (y * width + x) + j * sample_bytes);
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(image[k]); };
    return sample_bytes == 1 ? byte(i) : byte(i) << 8 | byte(i + 1);
}

// A picture of 16 x 16 pixels, grey, put on a frame and turned with each
// fill.  At each point between lattice points named, the edge fill gives
// `edge` where the average gives `average`.
TEST(DiagonixEdgeFill, FollowsTheDirectionThatChangesLeast)
{
    struct Point {
        int64_t x, y;
        int edge, average;
    };
    struct Case {
        const char *name;
        std::function<int(int64_t x, int64_t y)> grey;
        std::vector<Point> points;
    };
    const Case cases[] = {
        // Just above the edge, the row is all 200: gh = 2, gv = 1202, share 0,
        // all weight on eH = (19 * 400 - 3 * 400) / 32 = 200.  The average
        // takes in the 50 below: (3 * 200 + 50) / 4.
        {"a horizontal edge", [](int64_t, int64_t y) { return y < 8 ? 200 : 50; }, {{6, 7, 200, 162}, {7, 8, 50, 87}}},
        // The same turned a quarter: share 15, all weight on eV.
        {"a vertical edge", [](int64_t x, int64_t) { return x < 8 ? 200 : 50; }, {{7, 6, 200, 162}, {8, 7, 50, 87}}},
        // Every estimate is 120: eH = eV = 120 * 32, eI = 120 * 1024.
        {"a flat area", [](int64_t, int64_t) { return 120; }, {{7, 6, 120, 120}, {6, 9, 120, 120}}},
        // A line of lattice points along a diagonal of the lattice: the gaps
        // beside it lie on diagonals that hold no lattice point, so whether
        // they are the line's or the ground's no sampling tells.  gh = gv =
        // 1202, share 8, weights 38, 49, 169; eH = eV = 4450, eI = 142400:
        // (32 * 87 * 4450 + 169 * 142400 + 2^17) >> 18 = 139, within 50 to 200.
        {"a one-pixel diagonal line", [](int64_t x, int64_t y) { return x == y ? 200 : 50; },
         {{7, 6, 139, 125}, {6, 7, 139, 125}}},
        // A checker as fine as the lattice: every lattice point is 200, so
        // is every fill, and no fill goes beyond.
        {"a high-contrast checker", [](int64_t x, int64_t y) { return (x + y) % 2 == 0 ? 200 : 50; },
         {{7, 6, 200, 200}, {8, 9, 200, 200}}},
    };
    const int64_t e = 8, rows = 16;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t w = 0;
        const std::string pixels = frame_of(e, rows, [&](int64_t x, int64_t y) {
            const auto v = static_cast<uint16_t>(c.grey(x, y));
            return Rgb{v, v, v};
        }, &w);
        const std::string frame = ppm(w, w, 255, pixels);
        const RunResult sharp = turn(frame, {}, edge), plain = turn(frame);
        ASSERT_EQ(sharp.status, 0) << sharp.err;
        ASSERT_EQ(plain.status, 0) << plain.err;
        for (const Point &p : c.points)
            for (int j = 0; j < 3; j++) {
                EXPECT_EQ(sample(sharp.out, 2 * e, p.x, p.y, j), p.edge) << "(" << p.x << ", " << p.y << ")";
                EXPECT_EQ(sample(plain.out, 2 * e, p.x, p.y, j), p.average) << "(" << p.x << ", " << p.y << ")";
            }
    }
}

// Random frames, a photograph, and frames of two-byte samples: with the edge
// fill, every lattice point is what the average fill gives, and so is every
// point between them less than three rows or columns from the border, which
// lacks the neighbours the edge fill reads; every filled
// sample lies within the least and greatest of its four nearest lattice
// samples, and every kernel set, thread count and way of reading the frame
// gives the same bytes.
TEST(DiagonixEdgeFill, KeepsTheLatticeAndTheRangeOnEveryPath)
{
    struct Case {
        const char *name;
        int64_t w, s, last, v;  // a random frame; w = 0: the example photograph
    };
    const Case cases[] = {
        {"the example photograph", 0, 0, 0, 255},
        {"a small random frame", 40, 20, 38, 255},
        {"a random frame of many groups", 700, 60, 650, 255},
        {"two-byte samples", 300, 30, 290, 65535},
    };
    const std::vector<std::vector<std::string>> settings = {
        {"DIAGONIX_THREADS=1"}, {}, {"DIAGONIX_SIMD=none"}, {"DIAGONIX_SIMD=sse2", "DIAGONIX_THREADS=1"}};
    std::mt19937 rng(24);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int sb = c.v > 255 ? 2 : 1;
        const std::string input = c.w == 0 ? read_file(EXAMPLE_FRAME)
                                           : ppm(c.w, c.w, c.v, random_frame(rng, c.w, c.s, c.last, sb));
        std::vector<std::string> args = edge;
        if (sb == 2)
            args.push_back("--16-bit");
        const RunResult plain = turn(input, {}, sb == 2 ? deep : std::vector<std::string>{});
        ASSERT_EQ(plain.status, 0) << plain.err;
        std::string reference;
        for (const std::vector<std::string> &env : settings) {
            RunOptions options;
            options.env = env;
            const RunResult res = turn(input, options, args);
            ASSERT_EQ(res.status, 0) << res.err;
            if (reference.empty())
                reference = res.out;
            EXPECT_TRUE(res.out == reference) << "with " << (env.empty() ? "defaults" : env[0]);
        }
        ASSERT_EQ(reference.size(), plain.out.size());
        int width = 0, height = 0;
        ASSERT_EQ(sscanf(reference.c_str(), "P6 %d %d", &width, &height), 2);
        int64_t differ = 0, out_of_range = 0, lattice_changed = 0, border_changed = 0;
        for (int64_t y = 0; y < height; y++)
            for (int64_t x = 0; x < width; x++)
                for (int j = 0; j < 3; j++) {
                    const int v = sample(reference, width, x, y, j, sb);
                    if ((x + y) % 2 == 0) {
                        lattice_changed += v != sample(plain.out, width, x, y, j, sb);
                        continue;
                    }
                    differ += v != sample(plain.out, width, x, y, j, sb);
                    if (x < 3 || y < 3 || x >= width - 3 || y >= height - 3)
                        border_changed += v != sample(plain.out, width, x, y, j, sb);
                    if (x == 0 || y == 0 || x == width - 1 || y == height - 1)
                        continue;
                    const int n[4] = {sample(reference, width, x - 1, y, j, sb), sample(reference, width, x + 1, y, j, sb),
                                      sample(reference, width, x, y - 1, j, sb), sample(reference, width, x, y + 1, j, sb)};
                    out_of_range += v < *std::min_element(n, n + 4) || v > *std::max_element(n, n + 4);
                }
        EXPECT_EQ(lattice_changed, 0);
        EXPECT_EQ(border_changed, 0);
        EXPECT_EQ(out_of_range, 0);
        EXPECT_GT(differ, 0) << "the edge fill gave the average everywhere";
    }
}

} // namespace
