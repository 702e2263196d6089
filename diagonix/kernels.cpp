// The kernels: the plain versions, the SSE2, SSSE3, AVX2 and AVX-512 ones
// (the edge fill's in edge_kernels.cpp), and the one place where a set is
// chosen for the run.

#include "kernels.hpp"

#include "edge_fill.hpp"
#include "edge_kernels.hpp"
#include "intrinsics.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>


namespace {

// ---- The plain kernels ----

void average_bytes_scalar(unsigned char *out, const unsigned char *a, const unsigned char *b,
                          const unsigned char *c, const unsigned char *d, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        out[i] = static_cast<unsigned char>((a[i] + b[i] + c[i] + d[i]) >> 2);
}

// Written so that the compiler can do several samples at once, each in 16
// bits: with every sample split into its value / 4 and its last two bits,
// the quarter of the sum is the sum of the quarters plus a quarter of the
// sum of the remainders, and neither part overflows.
void average_words_scalar(unsigned char *out, const unsigned char *a, const unsigned char *b,
                          const unsigned char *c, const unsigned char *d, int64_t n)
{
    auto big_endian = [](uint16_t v) {
        return std::endian::native == std::endian::little ? __builtin_bswap16(v) : v;
    };
    auto sample = [&](const unsigned char *p) {
        uint16_t v;
        memcpy(&v, p, 2);
        return big_endian(v);
    };
    for (int64_t i = 0; i < n; i += 2) {
        const uint16_t sa = sample(a + i), sb = sample(b + i), sc = sample(c + i), sd = sample(d + i);
        const auto quarters = static_cast<uint16_t>((sa >> 2) + (sb >> 2) + (sc >> 2) + (sd >> 2));
        const auto rest = static_cast<uint16_t>(((sa & 3) + (sb & 3) + (sc & 3) + (sd & 3)) >> 2);
        const uint16_t v = big_endian(static_cast<uint16_t>(quarters + rest));
        memcpy(out + i, &v, 2);
    }
}

// Pixels k on of the weave, one at a time, each moved as a word of 4 or 8
// bytes: the bytes behind it are overwritten too, so pixels go in ascending
// order, each one rewriting what the one before spilled.
template <int px>
void weave_from(unsigned char *out, const unsigned char *first, const unsigned char *second, int64_t k, int64_t e)
{
    for (; k < e; k++) {
        memcpy(out + 2 * px * k, first + px * k, px == 3 ? 4 : 8);
        memcpy(out + 2 * px * k + px, second + px * k, px == 3 ? 4 : 8);
    }
}

template <int px>
void weave_scalar(unsigned char *out, const unsigned char *first, const unsigned char *second, int64_t e)
{
    weave_from<px>(out, first, second, 0, e);
}

template <int sb>
void edge_scalar(unsigned char *out, const EdgeRows &r, int64_t count)
{
    edge_samples<sb>(out, r, 0, 3 * sb * count);
}

void transpose3_scalar(unsigned char *const dst[4], int64_t step, const unsigned char *const src[4],
                       int64_t blocks)
{
    for (int64_t t = 0; t < blocks; t++)
        for (int j = 0; j < 4; j++) {
            unsigned char *const d = dst[j] + t * step;
            // Pixels as words of 4 bytes, each rewriting the byte the one
            // before spilled.
            for (int i = 0; i < 4; i++)
                memcpy(d + 3 * i, src[i] + 3 * (4 * t + j), 4);
            memset(d + 12, 0, 4);
        }
}

#if DIAGONIX_X86

// ---- SSE2: sixteen one-byte samples at a time ----

// With rounded-up halves: the half of x + y rounded down is that less the
// last bit of x ^ y.  With p and q the halves of a + b and c + d, and t the
// half of p + q, all rounded down, the quarter of the sum is t, plus one
// when the last bits of a ^ b, c ^ d and p ^ q are all set.
[[gnu::target("sse2")]] void average_bytes_sse2(unsigned char *out, const unsigned char *a, const unsigned char *b,
                                                const unsigned char *c, const unsigned char *d, int64_t n)
{
    const __m128i one = _mm_set1_epi8(1);
    auto load = [](const unsigned char *s) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(s)); };
    auto half = [&](__m128i x, __m128i y, __m128i x_xor_y) {
        return _mm_sub_epi8(_mm_avg_epu8(x, y), _mm_and_si128(x_xor_y, one));
    };
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i va = load(a + i), vb = load(b + i), vc = load(c + i), vd = load(d + i);
        const __m128i ab = _mm_xor_si128(va, vb), cd = _mm_xor_si128(vc, vd);
        const __m128i p = half(va, vb, ab), q = half(vc, vd, cd), pq = _mm_xor_si128(p, q);
        const __m128i carry = _mm_and_si128(_mm_and_si128(pq, ab), _mm_and_si128(cd, one));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_add_epi8(half(p, q, pq), carry));
    }
    average_bytes_scalar(out + i, a + i, b + i, c + i, d + i, n - i);
}

// ---- SSSE3: 48 woven bytes at a time ----

// How a block of 48 woven bytes (8 pixel pairs, or 4 with two-byte samples)
// is put together 16 bytes at a time: each 16 bytes take bytes of the
// block's 24 in each of the two sources, all among its first 16 or its last
// 16 (from byte `half`, 0 or 8), which a shuffle moves into place (0x80
// leaves a byte for the other source).
struct WeavePlan {
    int half[2][3];
    alignas(16) unsigned char pick[2][3][16];
};
template <int px>
constexpr WeavePlan weave_plan = [] {
    WeavePlan plan{};
    for (int src = 0; src < 2; src++)
        for (int v = 0; v < 3; v++) {
            // Output byte o holds byte o % px of pixel o / (2 px) of source
            // (o / px) % 2.
            auto source_byte = [](int o) { return o / (2 * px) * px + o % px; };
            int last = 0;
            for (int o = 16 * v; o < 16 * v + 16; o++)
                last = (o / px) % 2 == src ? std::max(last, source_byte(o)) : last;
            plan.half[src][v] = last < 16 ? 0 : 8;
            for (int o = 16 * v; o < 16 * v + 16; o++)
                plan.pick[src][v][o % 16] =
                    static_cast<unsigned char>((o / px) % 2 == src ? source_byte(o) - plan.half[src][v] : 0x80);
        }
    return plan;
}();

// Whole blocks of pixel pairs with byte shuffles, as long as a block reads
// within the e pixels of each source; the rest one pixel at a time.
template <int px>
[[gnu::target("ssse3")]] void weave_ssse3(unsigned char *out, const unsigned char *first,
                                          const unsigned char *second, int64_t e)
{
    constexpr const WeavePlan &plan = weave_plan<px>;
    auto load = [](const unsigned char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    int64_t k = 0;
    for (; px * k + 24 <= px * e; k += 48 / (2 * px)) {
        const unsigned char *const from[2] = {first + px * k, second + px * k};
        for (int v = 0; v < 3; v++) {
            __m128i woven = _mm_setzero_si128();
            for (int src = 0; src < 2; src++)
                woven = _mm_or_si128(woven, _mm_shuffle_epi8(load(from[src] + plan.half[src][v]),
                                                             load(plan.pick[src][v])));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * px * k + 16 * v), woven);
        }
    }
    weave_from<px>(out, first, second, k, e);
}

// Each run's four pixels spread to the four 32-bit lanes of a vector, the
// four vectors transposed lane by lane, and each gathered back to 12 bytes.
[[gnu::target("ssse3")]] void transpose3_ssse3(unsigned char *const dst[4], int64_t step,
                                               const unsigned char *const src[4], int64_t blocks)
{
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i gather = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const unsigned char *s0 = src[0], *s1 = src[1], *s2 = src[2], *s3 = src[3];
    unsigned char *const d0 = dst[0], *const d1 = dst[1], *const d2 = dst[2], *const d3 = dst[3];
    auto load = [](const unsigned char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    for (int64_t t = 0; t < blocks; t++, s0 += 12, s1 += 12, s2 += 12, s3 += 12) {
        const __m128i a0 = _mm_shuffle_epi8(load(s0), spread), a1 = _mm_shuffle_epi8(load(s1), spread),
                      a2 = _mm_shuffle_epi8(load(s2), spread), a3 = _mm_shuffle_epi8(load(s3), spread);
        const __m128i lo01 = _mm_unpacklo_epi32(a0, a1), lo23 = _mm_unpacklo_epi32(a2, a3),
                      hi01 = _mm_unpackhi_epi32(a0, a1), hi23 = _mm_unpackhi_epi32(a2, a3);
        auto store = [&](unsigned char *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); };
        store(d0 + t * step, _mm_shuffle_epi8(_mm_unpacklo_epi64(lo01, lo23), gather));
        store(d1 + t * step, _mm_shuffle_epi8(_mm_unpackhi_epi64(lo01, lo23), gather));
        store(d2 + t * step, _mm_shuffle_epi8(_mm_unpacklo_epi64(hi01, hi23), gather));
        store(d3 + t * step, _mm_shuffle_epi8(_mm_unpackhi_epi64(hi01, hi23), gather));
    }
}

#endif

} // namespace

Kernels scalar_kernels()
{
    return {"scalar", average_bytes_scalar, average_words_scalar, weave_scalar<3>, weave_scalar<6>,
            edge_scalar<1>, edge_scalar<2>, transpose3_scalar};
}

std::vector<Kernels> runnable_kernels()
{
    std::vector<Kernels> sets = {scalar_kernels()};
#if DIAGONIX_X86
    if (__builtin_cpu_supports("sse2"))
        sets.push_back({"sse2", average_bytes_sse2, average_words_scalar, weave_scalar<3>, weave_scalar<6>,
                        edge_scalar<1>, edge_scalar<2>, transpose3_scalar});
    if (__builtin_cpu_supports("sse2") && __builtin_cpu_supports("ssse3"))
        sets.push_back({"ssse3", average_bytes_sse2, average_words_scalar, weave_ssse3<3>, weave_ssse3<6>,
                        edge_bytes_ssse3, edge_scalar<2>, transpose3_ssse3});
    if (__builtin_cpu_supports("avx2"))
        sets.push_back({"avx2", average_bytes_sse2, average_words_scalar, weave_ssse3<3>, weave_ssse3<6>,
                        edge_bytes_avx2, edge_words_avx2, transpose3_ssse3});
    if (__builtin_cpu_supports("avx512bw"))
        sets.push_back({"avx512", average_bytes_sse2, average_words_scalar, weave_ssse3<3>, weave_ssse3<6>,
                        edge_bytes_avx512, edge_words_avx512, transpose3_ssse3});
#endif
    return sets;
}

Kernels pick_kernels(const char *simd)
{
    // The sets from the plain one up; a name asks for none above its own.
    const std::string_view names[] = {"none", "sse2", "ssse3", "avx2", "avx512"};
    const std::string_view asked = simd ? simd : "";
    const auto cap = std::find(std::begin(names), std::end(names), asked) - std::begin(names);
    const std::vector<Kernels> sets = runnable_kernels();
    Kernels chosen = sets.front();
    for (const Kernels &k : sets)
        if (std::find(std::begin(names) + 1, std::end(names), k.name) - std::begin(names) <= cap)
            chosen = k;
    return chosen;
}
