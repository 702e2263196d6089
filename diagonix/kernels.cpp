// The kernels: the plain versions, the SSE2, SSSE3, AVX2 and AVX-512 ones,
// and the one place where a set is chosen for the run.  This is the only
// file that knows of instruction sets.

#include "kernels.hpp"

#include "edge_fill.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
// GCC 12 takes the self-initialised vectors in its AVX-512 intrinsics for
// uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#define DIAGONIX_X86 1
#else
#define DIAGONIX_X86 0
#endif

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

// The edge fill, sample by sample, for samples of sb bytes (most
// significant first), from byte `from` of the run to byte `to`.  Sample i
// of the run has the same channel as the samples px * cell bytes from it.
template <int sb>
void edge_samples(unsigned char *out, const EdgeRows &r, int64_t from, int64_t to)
{
    constexpr int64_t px = 3 * sb;
    const unsigned char *const u3 = r.row[0], *const u2 = r.row[1], *const u1 = r.row[2], *const m = r.row[3],
                               *const d1 = r.row[4], *const d2 = r.row[5], *const d3 = r.row[6];
    using T = std::conditional_t<sb == 1, int32_t, int64_t>;
    for (int64_t i = from; i < to; i += sb) {
        auto at = [&](const unsigned char *row, int64_t cell) {
            const unsigned char *const p = row + i + px * cell;
            return T{sb == 1 ? p[0] : p[0] << 8 | p[1]};
        };
        const T v = edge_sample(EdgeNeighbours<T>{at(m, 0), at(m, 1), at(u1, 0), at(d1, 0), at(m, -1), at(m, 2),
                                                  at(u3, 0), at(d3, 0), at(u1, -1), at(u1, 1), at(d1, -1),
                                                  at(d1, 1), at(u2, 0), at(u2, 1), at(d2, 0), at(d2, 1)});
        if constexpr (sb == 2)
            out[i] = static_cast<unsigned char>(v >> 8);
        out[i + sb - 1] = static_cast<unsigned char>(v);
    }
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

// The weights of eH and eV by share, as four tables of 16 bytes for a byte
// shuffle: the low bytes of eH's, their high bytes, then the same of eV's;
// each repeated over 64 bytes, so that a vector of any width loads it whole.
alignas(64) constexpr auto weight_bytes = [] {
    std::array<std::array<unsigned char, 64>, 4> b{};
    for (size_t i = 0; i < 64; i++)
        for (size_t w = 0; w < 4; w++)
            b[w][i] = static_cast<unsigned char>(edge_weights[i % 16][w / 2] >> (w % 2 * 8));
    return b;
}();

// The edge fill of one-byte samples, a vector at a time (16 samples with
// SSSE3, 32 with AVX2, 64 with AVX-512): differences and bounds on bytes, the rest in 16-bit
// lanes, the weighed sum in 32 bits.  Each step gives what the plain one
// does (edge_fill.hpp):
//   - the share 16 gH / (gH + gV), rounded down, by a division of floats:
//     both are below 2^12, so a quotient that is no whole number lies
//     further from the next one than the division can err;
//   - eI = 32 P + Q, with P = 11 near - 2 knights and Q = 9 near +
//     7 knights + 9 far, which is never negative and fits 15 bits: so
//     e32 = P + ((Q + 16) >> 5) in 16 bits.
// The last samples that make no vector are done one at a time.  The body
// is a macro so that each instruction set compiles its own copy: W is the
// prefix of its intrinsics, B the bits of a vector.  Lambdas inside a
// kernel take its instruction set only when told.
#define LANES(isa) __attribute__((target(isa), always_inline))
#define EDGE_BYTES(name, isa, W, B)                                                                                    \
    [[gnu::target(isa)]] void name(unsigned char *out, const EdgeRows &r, int64_t count)                               \
    {                                                                                                                  \
        using V = __m##B##i;                                                                                           \
        const unsigned char *const u3 = r.row[0], *const u2 = r.row[1], *const u1 = r.row[2], *const m = r.row[3],     \
                                   *const d1 = r.row[4], *const d2 = r.row[5], *const d3 = r.row[6];                   \
        const int64_t n = 3 * count;                                                                                   \
        const V zero = W##_setzero_si##B(), one = W##_set1_epi8(1);                                                    \
        auto table = [&](size_t t) LANES(isa) { return W##_load_si##B(reinterpret_cast<const V *>(&weight_bytes[t])); \
        };                                                                                                             \
        const V h_lo = table(0), h_hi = table(1), v_lo = table(2), v_hi = table(3);                                    \
        auto k16 = [&](int k) LANES(isa) { return W##_set1_epi16(static_cast<short>(k)); };                            \
        int64_t i = 0;                                                                                                 \
        for (; i + B / 8 <= n; i += B / 8) {                                                                           \
            auto at = [&](const unsigned char *row, int64_t cell) LANES(isa) {                                         \
                return W##_loadu_si##B(reinterpret_cast<const V *>(row + i + 3 * cell));                               \
            };                                                                                                         \
            const V L1 = at(m, 0), R1 = at(m, 1), L3 = at(m, -1), R3 = at(m, 2), U1 = at(u1, 0), D1 = at(d1, 0),       \
                    U3 = at(u3, 0), D3 = at(d3, 0), ul = at(u1, -1), ur = at(u1, 1), dl = at(d1, -1),                  \
                    dr = at(d1, 1), al = at(u2, 0), ar = at(u2, 1), bl = at(d2, 0), br = at(d2, 1);                    \
            /* What works on bytes is done once for all samples: the differences, and the least and                    \
               the greatest of the four nearest. */                                                                    \
            auto diff = [&](V a, V b) LANES(isa) { return W##_or_si##B(W##_subs_epu8(a, b), W##_subs_epu8(b, a)); };   \
            const V d_lr = diff(L1, R1), d_aa = diff(al, ar), d_bb = diff(bl, br), d_l3 = diff(L3, L1),                \
                    d_r3 = diff(R3, R1), d_ul = diff(ul, U1), d_ur = diff(ur, U1), d_dl = diff(dl, D1),                \
                    d_dr = diff(dr, D1), d_ud = diff(U1, D1), d_ld = diff(ul, dl), d_rd = diff(ur, dr),                \
                    d_u3 = diff(U3, U1), d_d3 = diff(D3, D1), d_al = diff(al, L1), d_bl = diff(bl, L1),                \
                    d_ar = diff(ar, R1), d_br = diff(br, R1);                                                          \
            const V least8 = W##_min_epu8(W##_min_epu8(L1, R1), W##_min_epu8(U1, D1));                                 \
            const V most8 = W##_max_epu8(W##_max_epu8(L1, R1), W##_max_epu8(U1, D1));                                  \
            V v[2];                                                                                                    \
            for (int part = 0; part < 2; part++) {                                                                     \
                /* The bytes of this half widened, and a ka + b kb in 16 bits: the bytes interleaved,                  \
                   then multiplied and added pairwise; no sum here comes near 16 bits. */                              \
                auto wide = [&](V a, V b) LANES(isa) { return part ? W##_unpackhi_epi8(a, b)                           \
                                                                   : W##_unpacklo_epi8(a, b); };                       \
                auto both = [&](V a, V b, int ka, int kb) LANES(isa) {                                                 \
                    return W##_maddubs_epi16(wide(a, b), k16((kb << 8) | (ka & 0xff)));                                \
                };                                                                                                     \
                auto add = [&](V a, V b) LANES(isa) { return W##_add_epi16(a, b); };                                   \
                const V gh = add(add(add(both(d_lr, d_aa, 2, 2), both(d_bb, d_l3, 2, 1)),                              \
                                     add(both(d_r3, d_ul, 1, 1), both(d_ur, d_dl, 1, 1))),                             \
                                 both(d_dr, one, 1, 2));                                                               \
                const V gv = add(add(add(both(d_ud, d_ld, 2, 2), both(d_rd, d_u3, 2, 1)),                              \
                                     add(both(d_d3, d_al, 1, 1), both(d_bl, d_ar, 1, 1))),                             \
                                 both(d_br, one, 1, 2));                                                               \
                /* The share, from 16 gh and gh + gv as unsigned 16-bit numbers. */                                    \
                const V sixteen = W##_slli_epi16(gh, 4), sum = add(gh, gv);                                            \
                auto share = [&](int h) LANES(isa) {                                                                   \
                    auto f = [&](V a) LANES(isa) { return W##_cvtepi32_ps(h ? W##_unpackhi_epi16(a, zero)              \
                                                                            : W##_unpacklo_epi16(a, zero)); };         \
                    return W##_cvttps_epi32(W##_div_ps(f(sixteen), f(sum)));                                           \
                };                                                                                                     \
                const V s = W##_packs_epi32(share(0), share(1));                                                       \
                /* The weights: low byte from one table, high byte from the other. */                                  \
                const V pick_lo = W##_or_si##B(s, k16(0x8000));                                                        \
                const V pick_hi = W##_or_si##B(W##_slli_epi16(s, 8), k16(0x80));                                       \
                const V wh = W##_or_si##B(W##_shuffle_epi8(h_lo, pick_lo), W##_shuffle_epi8(h_hi, pick_hi));           \
                const V wv = W##_or_si##B(W##_shuffle_epi8(v_lo, pick_lo), W##_shuffle_epi8(v_hi, pick_hi));           \
                const V wi = W##_sub_epi16(W##_sub_epi16(k16(256), wh), wv);                                           \
                /* The estimates: eH and eV in 32nds, and e32. */                                                      \
                const V eh = add(both(L1, R1, 19, 19), both(L3, R3, -3, -3));                                          \
                const V ev = add(both(U1, D1, 19, 19), both(U3, D3, -3, -3));                                          \
                const V near = add(both(L1, R1, 1, 1), both(U1, D1, 1, 1));                                            \
                const V far = add(both(L3, R3, 1, 1), both(U3, D3, 1, 1));                                             \
                const V knights = add(add(both(ul, ur, 1, 1), both(dl, dr, 1, 1)),                                     \
                                      add(both(al, ar, 1, 1), both(bl, br, 1, 1)));                                    \
                const V p = W##_sub_epi16(W##_mullo_epi16(near, k16(11)), add(knights, knights));                      \
                const V q = add(W##_mullo_epi16(add(near, far), k16(9)), W##_mullo_epi16(knights, k16(7)));            \
                const V e32 = add(p, W##_srai_epi16(add(q, k16(16)), 5));                                              \
                /* (wh eH + wv eV + wi e32 + 2^12) >> 13, in 32 bits. */                                               \
                V sums[2];                                                                                             \
                for (int h = 0; h < 2; h++) {                                                                          \
                    auto pair = [&](V a, V b) LANES(isa) { return h ? W##_unpackhi_epi16(a, b)                         \
                                                                    : W##_unpacklo_epi16(a, b); };                     \
                    const V directions = W##_madd_epi16(pair(eh, ev), pair(wh, wv));                                   \
                    const V rest = W##_madd_epi16(pair(e32, k16(1)), pair(wi, k16(1 << 12)));                          \
                    sums[h] = W##_srai_epi32(W##_add_epi32(directions, rest), 13);                                     \
                }                                                                                                      \
                /* Kept within the least and the greatest of the four nearest. */                                      \
                v[part] = W##_max_epi16(wide(least8, zero),                                                            \
                                        W##_min_epi16(wide(most8, zero), W##_packs_epi32(sums[0], sums[1])));          \
            }                                                                                                          \
            W##_storeu_si##B(reinterpret_cast<V *>(out + i), W##_packus_epi16(v[0], v[1]));                            \
        }                                                                                                              \
        edge_samples<1>(out, r, i, n);                                                                                 \
    }

EDGE_BYTES(edge_bytes_ssse3, "ssse3", _mm, 128)
EDGE_BYTES(edge_bytes_avx2, "avx2", _mm256, 256)
EDGE_BYTES(edge_bytes_avx512, "avx512f,avx512bw", _mm512, 512)
#undef EDGE_BYTES
#undef LANES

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
                        edge_bytes_avx2, edge_scalar<2>, transpose3_ssse3});
    if (__builtin_cpu_supports("avx512bw"))
        sets.push_back({"avx512", average_bytes_sse2, average_words_scalar, weave_ssse3<3>, weave_ssse3<6>,
                        edge_bytes_avx512, edge_scalar<2>, transpose3_ssse3});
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
