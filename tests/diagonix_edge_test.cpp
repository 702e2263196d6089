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

// What the edge fill must give on the border, worked out from the frame
// alone: each lattice cell that a frame pixel reaches (but the black pixels
// that lead in the first row) holds it; each cell that none reaches the
// pixel of the nearest one (by distance in the picture; then the upper,
// then the one further left); each gap on the border the mean, rounded
// down, of the lattice neighbours it has; each other gap within three of
// the border the average of its four; every gap lies within the range of
// its four nearest.  Counts what breaks each rule.
struct BorderFaults {
    int64_t lattice = 0, unreached = 0, border_gaps = 0, near_border = 0, out_of_range = 0, unreached_checked = 0;
};

BorderFaults check_edge_picture(const std::string &pixels, int64_t w, int64_t h, int sb, const std::string &image)
{
    auto frame_px = [&](int64_t r, int64_t col, int j) { return sample_at(pixels, r * w + col, j, sb); };
    auto black = [&](int64_t col) {
        return frame_px(0, col, 0) == 0 && frame_px(0, col, 1) == 0 && frame_px(0, col, 2) == 0;
    };
    int64_t s = 0, e = w - 1;
    while (s < w && black(s))
        s++;
    while (e > 0 && black(e))
        e--;
    const int64_t width = 2 * e, rows = 2 * (w - s) - 4;
    auto out = [&](int64_t x, int64_t y, int j) { return sample(image, width, x, y, j, sb); };
    // The reached cells, by row, each with the frame pixel it holds.
    std::vector<std::vector<int64_t>> reached_x(static_cast<size_t>(rows));
    std::vector<int64_t> source(static_cast<size_t>(width * rows), -1);
    for (int64_t r = 0; r < h; r++)
        for (int64_t col = r == 0 ? s : 0; col < w; col++) {
            const int64_t x = col - r + e - 1, y = col + r + 5 - e;
            if (x >= 0 && x < width && y >= 0 && y < rows) {
                source[static_cast<size_t>(y * width + x)] = r * w + col;
                reached_x[static_cast<size_t>(y)].push_back(x);
            }
        }
    for (auto &xs : reached_x)
        std::sort(xs.begin(), xs.end());
    // The nearest reached cell to (x, y): on each row the reached cells just
    // left and right of x; rows further than the best found need no look.
    auto nearest = [&](int64_t x, int64_t y, int64_t *bx, int64_t *by) {
        int64_t best = INT64_MAX;
        for (int64_t dy = 0; dy * dy <= best && dy < rows; dy++)
            for (const int64_t yy : {y - dy, y + dy}) {
                if (yy < 0 || yy >= rows)
                    continue;
                const auto &xs = reached_x[static_cast<size_t>(yy)];
                const auto at = std::lower_bound(xs.begin(), xs.end(), x);
                for (auto it : {at, at == xs.begin() ? at : at - 1}) {
                    if (it == xs.end())
                        continue;
                    const int64_t d = (*it - x) * (*it - x) + dy * dy;
                    if (d < best || (d == best && (yy < *by || (yy == *by && *it < *bx)))) {
                        best = d;
                        *bx = *it;
                        *by = yy;
                    }
                }
            }
        return best != INT64_MAX;
    };
    BorderFaults f;
    // Of many unreached cells, a sample of about 2000 is weighed.
    int64_t unreached = 0;
    for (int64_t i : source)
        unreached += i < 0;
    const int64_t every = std::max<int64_t>(1, unreached / 4000);
    int64_t seen = 0;
    for (int64_t y = 0; y < rows; y++)
        for (int64_t x = 0; x < width; x++)
            for (int j = 0; j < 3; j++) {
                const int v = out(x, y, j);
                if ((x + y) % 2 == 0) {
                    const int64_t from = source[static_cast<size_t>(y * width + x)];
                    int64_t bx = 0, by = 0;
                    if (from >= 0) {
                        f.lattice += v != sample_at(pixels, from, j, sb);
                    } else if (j == 0 && (x + y) % 2 == 0 && seen++ % every == 0 && nearest(x, y, &bx, &by)) {
                        f.unreached_checked++;
                        for (int jj = 0; jj < 3; jj++)
                            f.unreached += out(x, y, jj) != out(bx, by, jj);
                    }
                    continue;
                }
                std::vector<int> n;
                for (const auto &[dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
                    if (x + dx >= 0 && x + dx < width && y + dy >= 0 && y + dy < rows)
                        n.push_back(out(x + dx, y + dy, j));
                int sum = 0;
                for (int k : n)
                    sum += k;
                if (n.size() < 4)
                    f.border_gaps += v != sum / static_cast<int>(n.size());
                else if (x < 3 || y < 3 || x >= width - 3 || y >= rows - 3)
                    f.near_border += v != sum / 4;
                else
                    f.out_of_range += v < *std::min_element(n.begin(), n.end()) ||
                                      v > *std::max_element(n.begin(), n.end());
            }
    return f;
}

void expect_clean(const BorderFaults &f)
{
    EXPECT_EQ(f.lattice, 0) << "lattice cells that are not their frame pixel";
    EXPECT_EQ(f.unreached, 0) << "of " << f.unreached_checked << " unreached cells weighed, samples not the nearest's";
    EXPECT_EQ(f.border_gaps, 0) << "border gaps that are not the mean of their neighbours";
    EXPECT_EQ(f.near_border, 0) << "gaps near the border that are not the average";
    EXPECT_EQ(f.out_of_range, 0) << "gaps beyond the range of their four nearest";
}

const std::vector<std::vector<std::string>> every_path = {{"DIAGONIX_THREADS=1"}, {}, {"DIAGONIX_SIMD=none"},
                                                          {"DIAGONIX_SIMD=sse2", "DIAGONIX_THREADS=1"},
                                                          {"DIAGONIX_SIMD=ssse3"}, {"DIAGONIX_SIMD=avx2"}};

// The edge fill of `frame` on each of `paths`: the same bytes from every
// kernel set, thread count and way of reading the frame (turn() reads it
// from a pipe, a file and a named file).
std::string turn_every_way(const std::string &frame, int sb,
                           const std::vector<std::vector<std::string>> &paths = every_path)
{
    std::vector<std::string> args = edge;
    if (sb == 2)
        args.push_back("--16-bit");
    std::string reference;
    for (const std::vector<std::string> &env : paths) {
        RunOptions options;
        options.env = env;
        const RunResult res = turn(frame, options, args);
        EXPECT_EQ(res.status, 0) << res.err;
        if (reference.empty())
            reference = res.out;
        EXPECT_TRUE(res.out == reference) << "with " << (env.empty() ? "defaults" : env[0]);
    }
    return reference;
}

// Random frames, a photograph, and frames of two-byte samples: every rule
// of check_edge_picture() holds, the same bytes on every path, and the edge
// fill differs from the average.
TEST(DiagonixEdgeFill, KeepsTheLatticeTheRangeAndACleanBorderOnEveryPath)
{
    struct Case {
        const char *name;
        int64_t w, s, last;  // a random frame; w = 0: the example photograph
        int sb;
    };
    const Case cases[] = {
        {"the example photograph", 0, 0, 0, 1},
        {"the example photograph in two-byte samples", 0, 0, 0, 2},
        {"a small random frame", 40, 20, 38, 1},
        {"a random frame of many groups", 700, 60, 650, 1},
        {"two-byte samples", 300, 30, 290, 2},
    };
    std::mt19937 rng(24);
    const std::string photo = read_file(EXAMPLE_FRAME);
    const size_t photo_at = photo.find("255\n") + 4;
    int64_t photo_w = 0;
    ASSERT_EQ(sscanf(photo.c_str(), "P6 %lld", reinterpret_cast<long long *>(&photo_w)), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string pixels;
        int64_t w = c.w;
        if (c.w == 0) {
            w = photo_w;
            for (size_t i = photo_at; i < photo.size(); i++)
                pixels += c.sb == 1 ? std::string(1, photo[i]) : std::string(2, photo[i]);  // v * 257
        } else {
            pixels = random_frame(rng, c.w, c.s, c.last, c.sb);
        }
        const std::string frame = ppm(w, w, c.sb == 2 ? 65535 : 255, pixels);
        const std::string sharp = turn_every_way(frame, c.sb);
        const RunResult plain = turn(frame, {}, c.sb == 2 ? deep : std::vector<std::string>{});
        ASSERT_EQ(plain.status, 0) << plain.err;
        ASSERT_EQ(sharp.size(), plain.out.size());
        EXPECT_NE(sharp, plain.out) << "the edge fill gave the average everywhere";
        expect_clean(check_edge_picture(pixels, w, w, c.sb, sharp));
    }
}

// The photograph, which holds no black pixel: nor does its edge-filled
// picture, in one- and two-byte samples.
TEST(DiagonixEdgeFill, LeavesNoBlackPixelInAPictureWithoutOne)
{
    const std::string photo = read_file(EXAMPLE_FRAME);
    for (const std::vector<std::string> &depth : {std::vector<std::string>{}, deep}) {
        const RunResult res = turn(photo, {}, [&] {
            std::vector<std::string> args = edge;
            args.insert(args.end(), depth.begin(), depth.end());
            return args;
        }());
        ASSERT_EQ(res.status, 0) << res.err;
        int width = 0, height = 0;
        ASSERT_EQ(sscanf(res.out.c_str(), "P6 %d %d", &width, &height), 2);
        int64_t blacks = 0;
        for (int64_t y = 0; y < height; y++)
            for (int64_t x = 0; x < width; x++)
                blacks += sample(res.out, width, x, y, 0) == 0 && sample(res.out, width, x, y, 1) == 0 &&
                          sample(res.out, width, x, y, 2) == 0;
        EXPECT_EQ(blacks, 0) << (depth.empty() ? "one-byte samples" : "--16-bit");
    }
}

// Pictures of 2 to 8 pixels wide and 2 to 8 rows, from frames as small as
// they come, whose first row leads in with 0 to e black pixels: the border
// rules hold where most cells are on the border or are reached by no frame
// pixel, with one thread and two (no run of gaps here is as long as a
// vector, so every kernel set fills them alike).
TEST(DiagonixEdgeFill, KeepsTheBorderRulesInTinyPictures)
{
    std::mt19937 rng(7);
    int pictures = 0;
    for (int64_t e = 1; e <= 4; e++)
        for (int64_t s = 0; s <= e; s++)
            for (int64_t w = std::max(e + 1, s + 3); w <= s + 6; w++)
                for (int64_t h = w - 1; h <= w + 1; h++) {
                    const int sb = static_cast<int>(1 + (e + s + w + h) % 2);
                    SCOPED_TRACE("e " + std::to_string(e) + ", s " + std::to_string(s) + ", " + std::to_string(w) +
                                 " x " + std::to_string(h) + ", " + std::to_string(sb) + "-byte samples");
                    // Random pixels, never black but in the lead-in and behind
                    // pixel e of the first row; in two-byte samples, v * 257.
                    std::string pixels;
                    const unsigned scale = sb == 2 ? 257 : 1;
                    for (int64_t i = 0; i < w * h; i++) {
                        const bool lit = i >= w || (i >= s && i <= e);
                        auto value = [&](unsigned least) {
                            return static_cast<uint16_t>(lit ? (least + rng() % (256 - least)) * scale : 0);
                        };
                        pixels += pixel_bytes(Rgb{value(1), value(0), value(0)}, sb);
                    }
                    const std::string frame = ppm(w, h, sb == 2 ? 65535 : 255, pixels);
                    const std::string sharp = turn_every_way(frame, sb, {{}, {"DIAGONIX_THREADS=1"}});
                    expect_clean(check_edge_picture(pixels, w, h, sb, sharp));
                    pictures++;
                }
    EXPECT_GT(pictures, 50);
}

} // namespace
