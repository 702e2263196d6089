// diagonix's kernels: every set this processor runs, against the plain
// definition of an average and a weave, on random rows of every length at
// every misaligned start.

#include "../diagonix/kernels.hpp"

#include <gtest/gtest.h>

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

TEST(Kernels, ThePickHonoursTheOverride)
{
    const std::vector<Kernels> sets = runnable_kernels();
    EXPECT_STREQ(pick_kernels("none").name, "scalar");
    EXPECT_STREQ(pick_kernels(nullptr).name, sets.back().name);
    EXPECT_STREQ(pick_kernels("").name, sets.back().name);
    EXPECT_STRNE(pick_kernels("sse2").name, "ssse3");
}

} // namespace
