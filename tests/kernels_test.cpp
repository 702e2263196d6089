// diagonix's kernels: every set this processor runs, against the plain
// definition of an average, a weave, a transpose and the edge fill, on
// random rows of every length at every misaligned start.

#include "../diagonix/kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// Room around every run: a misaligned start in front, slack and a canary
// behind.
constexpr int64_t lead = 16, canary = 32;

std::vector<unsigned char> random_bytes(std::mt19937 &rng, int64_t n)
{
    std::vector<unsigned char> v(static_cast<size_t>(n));
    for (unsigned char &c : v)
        c = static_cast<unsigned char>(rng());
    return v;
}

struct KernelCase {
    const char *what;
    int64_t px;          // bytes of a pixel
    bool average;        // the average; else the weave
};

TEST(Kernels, EverySetAgreesWithThePlainDefinition)
{
    const std::vector<Kernels> sets = runnable_kernels();
    ASSERT_FALSE(sets.empty());
    EXPECT_STREQ(sets.front().name, "scalar");
    const KernelCase cases[] = {
        {"average of one-byte samples", 3, true},
        {"average of two-byte samples", 6, true},
        {"weave of 3-byte pixels", 3, false},
        {"weave of 6-byte pixels", 6, false},
    };
    std::mt19937 rng(31337);
    int runs = 0;
    for (const Kernels &k : sets)
        for (const KernelCase &c : cases)
            for (int64_t pixels = 0; pixels <= 130; pixels++)
                for (int64_t start = 0; start < lead; start += pixels < 20 ? 1 : 5) {
                    SCOPED_TRACE(std::string(k.name) + ", " + c.what + ", " + std::to_string(pixels) +
                                 " pixels from byte " + std::to_string(start));
                    const int64_t n = c.px * pixels;
                    // Sources: four runs for the average, two for the weave,
                    // each with its slack readable behind.
                    std::vector<std::vector<unsigned char>> src;
                    for (int i = 0; i < 4; i++)
                        src.push_back(random_bytes(rng, lead + n + slack));
                    const int64_t out_n = c.average ? n : 2 * n;
                    std::vector<unsigned char> out = random_bytes(rng, lead + out_n + slack + canary);
                    const std::vector<unsigned char> before = out;
                    auto at = [&](int i) { return src[static_cast<size_t>(i)].data() + start; };
                    unsigned char *o = out.data() + start;
                    if (c.average)
                        (c.px == 3 ? k.average_bytes : k.average_words)(o, at(0), at(1), at(2), at(3), n);
                    else
                        (c.px == 3 ? k.weave3 : k.weave6)(o, at(0), at(1), pixels);
                    for (int64_t i = 0; i < out_n; i++) {
                        int want;
                        if (c.average && c.px == 3) {
                            want = (at(0)[i] + at(1)[i] + at(2)[i] + at(3)[i]) / 4;
                        } else if (c.average) {
                            // Two-byte samples, most significant byte first.
                            const int64_t s = i & ~int64_t{1};
                            int sum = 0;
                            for (int j = 0; j < 4; j++)
                                sum += at(j)[s] << 8 | at(j)[s + 1];
                            want = (i % 2 == 0 ? (sum / 4) >> 8 : sum / 4) & 0xff;
                        } else {
                            // Pixel i / px of the output is pixel i / (2 px)
                            // of the first source, or of the second.
                            const int64_t pair = i / (2 * c.px), which = (i / c.px) % 2;
                            want = at(static_cast<int>(which))[pair * c.px + i % c.px];
                        }
                        ASSERT_EQ(o[i], want) << "byte " << i;
                    }
                    // Nothing in front of the run; nothing beyond its slack.
                    for (int64_t i = 0; i < start; i++)
                        ASSERT_EQ(out[static_cast<size_t>(i)], before[static_cast<size_t>(i)]);
                    for (int64_t i = start + out_n + slack; i < static_cast<int64_t>(out.size()); i++)
                        ASSERT_EQ(out[static_cast<size_t>(i)], before[static_cast<size_t>(i)]) << "byte " << i;
                    runs++;
                }
    EXPECT_GT(runs, 0);
}

// The transpose: pixel 4t + j of run i lands at dst[j] + t * step + 3i;
// each block's row is a word of 16 bytes whose last 4 are zero, and
// nothing else is written.
TEST(Kernels, EveryTransposeAgreesWithThePlainDefinition)
{
    std::mt19937 rng(4404);
    int runs = 0;
    for (const Kernels &k : runnable_kernels())
        for (int64_t blocks = 0; blocks <= 9; blocks++)
            for (int64_t start = 0; start < lead; start++) {
                SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(blocks) + " blocks from byte " +
                             std::to_string(start));
                // Four runs one after the other, each readable 16 bytes from
                // its last block on; a row's blocks `step` bytes apart.
                const int64_t run = 12 * blocks + 4, step = 16 + 3 * (start % 5) + 1;
                const std::vector<unsigned char> src = random_bytes(rng, lead + 4 * run);
                const int64_t row = step * blocks + 16;  // apart, so that no two rows meet
                std::vector<unsigned char> out = random_bytes(rng, lead + 4 * row + canary);
                const std::vector<unsigned char> before = out;
                const unsigned char *runs_at[4];
                unsigned char *rows_at[4];
                for (int i = 0; i < 4; i++) {
                    runs_at[i] = src.data() + start + i * run;
                    rows_at[i] = out.data() + start + i * row;
                }
                k.transpose3(rows_at, step, runs_at, blocks);
                std::vector<int> want(before.begin(), before.end());
                for (int64_t t = 0; t < blocks; t++)
                    for (int64_t j = 0; j < 4; j++) {
                        const int64_t at = start + j * row + t * step;
                        for (int64_t b = 0; b < 16; b++)
                            want[static_cast<size_t>(at + b)] = b < 12 ? runs_at[b / 3][3 * (4 * t + j) + b % 3] : 0;
                    }
                for (size_t i = 0; i < out.size(); i++)
                    ASSERT_EQ(out[i], want[i]) << "byte " << i;
                runs++;
            }
    EXPECT_GT(runs, 0);
}

// The edge fill of one sample, from the definition: the weights worked out
// from their formula, the share by division.
int64_t plain_edge(const int64_t v[7][4])
{
    // v[row][cell]: rows y - 3 to y + 3; cells -1 to 2 of the rows beside
    // the gap's own parity, -1 to 1 of the others.
    const int64_t L1 = v[3][1], R1 = v[3][2], L3 = v[3][0], R3 = v[3][3], U1 = v[2][1], D1 = v[4][1], U3 = v[0][1],
                  D3 = v[6][1], ul = v[2][0], ur = v[2][2], dl = v[4][0], dr = v[4][2], al = v[1][1], ar = v[1][2],
                  bl = v[5][1], br = v[5][2];
    const int64_t eh = 19 * (L1 + R1) - 3 * (L3 + R3), ev = 19 * (U1 + D1) - 3 * (U3 + D3);
    const int64_t ei = 361 * (L1 + R1 + U1 + D1) - 57 * (ul + ur + dl + dr + al + ar + bl + br) +
                       9 * (L3 + R3 + U3 + D3);
    const int64_t gh = 2 * std::abs(L1 - R1) + std::abs(L3 - L1) + std::abs(R3 - R1) + std::abs(ul - U1) +
                       std::abs(ur - U1) + std::abs(dl - D1) + std::abs(dr - D1) + 2 * std::abs(al - ar) +
                       2 * std::abs(bl - br) + 2;
    const int64_t gv = 2 * std::abs(U1 - D1) + std::abs(U3 - U1) + std::abs(D3 - D1) + std::abs(al - L1) +
                       std::abs(bl - L1) + std::abs(ar - R1) + std::abs(br - R1) + 2 * std::abs(ul - dl) +
                       2 * std::abs(ur - dr) + 2;
    const double r = static_cast<double>(16 * gh / (gh + gv)) / 15;
    const double t = r * r / (r * r + (1 - r) * (1 - r)), a = std::pow(std::abs(2 * r - 1), 0.4);
    const int64_t wh = std::llround(256 * a * (1 - t)), wv = std::llround(256 * a * t), wi = 256 - wh - wv;
    const int64_t e = (wh * eh + wv * ev + wi * ((ei + 16) >> 5) + (1 << 12)) >> 13;
    return std::clamp(e, std::min({L1, R1, U1, D1}), std::max({L1, R1, U1, D1}));
}

TEST(Kernels, EveryEdgeFillAgreesWithThePlainDefinition)
{
    std::mt19937 rng(2412);
    int runs = 0;
    for (const Kernels &k : runnable_kernels())
        for (const int64_t sb : {1, 2})
            for (int64_t pixels = 0; pixels <= 70; pixels++)
                for (int64_t start = 0; start < lead; start += pixels < 10 ? 1 : 7) {
                    const int64_t px = 3 * sb;
                    // Noise; rows and columns of a few levels with a little
                    // noise, so that every share of the two directions comes;
                    // or samples of 0 and the greatest value alone, whose sums
                    // are the widest.
                    const int kind = static_cast<int>(rng() % 4);
                    SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(px) + "-byte pixels, " +
                                 std::to_string(pixels) + " from byte " + std::to_string(start) + ", kind " +
                                 std::to_string(kind));
                    const int64_t cells = pixels + 4, n = px * cells;
                    std::vector<std::vector<unsigned char>> rows;
                    for (int64_t row = 0; row < 7; row++) {
                        std::vector<unsigned char> bytes = random_bytes(rng, lead + n);
                        for (int64_t i = 0; i < n; i++) {
                            const int64_t level = kind == 1 ? row * 37 : (i / px) * 53;
                            unsigned char &b = bytes[static_cast<size_t>(lead + i)];
                            if (kind == 3 && i % sb == 0)
                                b = rng() % 2 ? 0xff : 0;
                            else if (kind == 3)
                                b = bytes[static_cast<size_t>(lead + i - 1)];
                            else if (kind != 0 && i % sb == 0)
                                b = static_cast<unsigned char>(level + static_cast<int64_t>(rng() % 5));
                        }
                        rows.push_back(bytes);
                    }
                    // The cell left of the first gap, or the one above it, is
                    // cell 1 of each row.
                    EdgeRows edge_rows;
                    for (int64_t row = 0; row < 7; row++)
                        edge_rows.row[row] = rows[static_cast<size_t>(row)].data() + lead + start % px + px;
                    std::vector<unsigned char> out = random_bytes(rng, lead + px * pixels + canary);
                    const std::vector<unsigned char> before = out;
                    (sb == 1 ? k.edge3 : k.edge6)(out.data() + start, edge_rows, pixels);
                    for (int64_t i = 0; i < px * pixels; i += sb) {
                        int64_t v[7][4];
                        for (int64_t row = 0; row < 7; row++)
                            for (int64_t cell = -1; cell <= 2; cell++) {
                                const unsigned char *p = edge_rows.row[row] + i + px * cell;
                                v[row][cell + 1] = sb == 1 ? p[0] : p[0] << 8 | p[1];
                            }
                        const int64_t want = plain_edge(v);
                        const int64_t got = sb == 1 ? out[static_cast<size_t>(start + i)]
                                                    : out[static_cast<size_t>(start + i)] << 8 |
                                                          out[static_cast<size_t>(start + i + 1)];
                        ASSERT_EQ(got, want) << "sample at byte " << i;
                    }
                    for (size_t i = 0; i < out.size(); i++)
                        if (i < static_cast<size_t>(start) || i >= static_cast<size_t>(start + px * pixels)) {
                            ASSERT_EQ(out[i], before[i]) << "byte " << i << " outside the run";
                        }
                    runs++;
                }
    EXPECT_GT(runs, 0);
}

TEST(Kernels, ThePickHonoursTheOverride)
{
    const std::vector<Kernels> sets = runnable_kernels();
    EXPECT_STREQ(pick_kernels("none").name, "scalar");
    EXPECT_STREQ(pick_kernels(nullptr).name, sets.back().name);
    EXPECT_STREQ(pick_kernels("").name, sets.back().name);
    for (const char *name : {"ssse3", "avx2", "avx512"})
        EXPECT_STRNE(pick_kernels("sse2").name, name);
    for (const char *name : {"avx2", "avx512"})
        EXPECT_STRNE(pick_kernels("ssse3").name, name);
    EXPECT_STRNE(pick_kernels("avx2").name, "avx512");
    if (sets.size() > 2) {
        EXPECT_STREQ(pick_kernels("ssse3").name, "ssse3");
    }
    if (sets.size() > 4) {
        EXPECT_STREQ(pick_kernels("avx2").name, "avx2");
    }
}

} // namespace
