// The vector edge fills: edge_vector.inc compiled once for each instruction
// set, in a namespace of its own whose every function takes that set, with
// the few lane operations that differ from set to set.

#include "edge_kernels.hpp"

#include "edge_fill.hpp"
#include "intrinsics.hpp"

#include <array>
#include <cstdint>

#if DIAGONIX_X86

// Every function defined between EDGE_TARGET and EDGE_END is compiled for
// the set named; GCC leaves out a lambda that it does not inline, so the
// bodies hold none.
#define EDGE_PRAGMA(x) _Pragma(#x)
#ifdef __clang__
#define EDGE_TARGET(set) EDGE_PRAGMA(clang attribute push(__attribute__((target(set))), apply_to = function))
#define EDGE_END EDGE_PRAGMA(clang attribute pop)
#else
#define EDGE_TARGET(set) EDGE_PRAGMA(GCC push_options) EDGE_PRAGMA(GCC target(set))
#define EDGE_END EDGE_PRAGMA(GCC pop_options)
#endif

namespace {

// The weights of eH and eV for each share, as four tables of 16 bytes for
// a byte shuffle: the low bytes of eH's, their high bytes, then the same of
// eV's; each repeated over 64 bytes, so that a vector of any width loads it
// whole.
enum WeightTable { h_low, h_high, v_low, v_high };
alignas(64) constexpr auto weight_bytes = [] {
    std::array<std::array<unsigned char, 64>, 4> b{};
    for (size_t i = 0; i < 64; i++)
        for (size_t t = 0; t < 4; t++)
            b[t][i] = static_cast<unsigned char>(edge_weights[i % 16][t / 2] >> (t % 2 * 8));
    return b;
}();

EDGE_TARGET("ssse3")
namespace ssse3 {
#define EDGE_PREFIX _mm
#define EDGE_BITS 128
#define EDGE_WORDS 0
#include "edge_vector.inc"
#undef EDGE_PREFIX
#undef EDGE_BITS
#undef EDGE_WORDS
} // namespace ssse3
EDGE_END

EDGE_TARGET("avx2")
namespace avx2 {
// Eight samples: their 16 bytes each turned to the processor's order, then
// widened to 32 bits.  Back: in each 128-bit lane, the two low bytes of its
// four 32-bit lanes, most significant first, in its first 8 bytes; the two
// lanes' first 8 bytes then side by side.
inline __m256i load_words(const unsigned char *p)
{
    const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    return _mm256_cvtepu16_epi32(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), swap));
}
inline void store_words(unsigned char *p, __m256i v)
{
    const __m256i pick = _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 5, 4, 9, 8,
                                          13, 12, -1, -1, -1, -1, -1, -1, -1, -1);
    constexpr int first_quads = 0 | 2 << 2;  // 64-bit lanes 0 and 2 of the shuffled vector
    const __m256i both = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, pick), first_quads);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(both));
}
#define EDGE_PREFIX _mm256
#define EDGE_BITS 256
#define EDGE_WORDS 1
#include "edge_vector.inc"
#undef EDGE_PREFIX
#undef EDGE_BITS
#undef EDGE_WORDS
} // namespace avx2
EDGE_END

EDGE_TARGET("avx512f,avx512bw")
namespace avx512 {
// Sixteen samples: their 32 bytes turned to the processor's order, then
// widened to 32 bits.  Back: each 32-bit lane cut to its low 16 bits, in
// order, then turned most significant byte first.
inline __m256i swap_bytes(__m256i v)
{
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7,
                                          6, 9, 8, 11, 10, 13, 12, 15, 14);
    return _mm256_shuffle_epi8(v, swap);
}
inline __m512i load_words(const unsigned char *p)
{
    return _mm512_cvtepu16_epi32(swap_bytes(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))));
}
inline void store_words(unsigned char *p, __m512i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), swap_bytes(_mm512_cvtepi32_epi16(v)));
}
#define EDGE_PREFIX _mm512
#define EDGE_BITS 512
#define EDGE_WORDS 1
#include "edge_vector.inc"
#undef EDGE_PREFIX
#undef EDGE_BITS
#undef EDGE_WORDS
} // namespace avx512
EDGE_END

} // namespace

// Each kernel takes its set, so that nothing of it is inlined elsewhere.
[[gnu::target("ssse3")]] void edge_bytes_ssse3(unsigned char *out, const EdgeRows &rows, int64_t count)
{
    ssse3::edge_bytes(out, rows, count);
}
[[gnu::target("avx2")]] void edge_bytes_avx2(unsigned char *out, const EdgeRows &rows, int64_t count)
{
    avx2::edge_bytes(out, rows, count);
}
[[gnu::target("avx512f,avx512bw")]] void edge_bytes_avx512(unsigned char *out, const EdgeRows &rows, int64_t count)
{
    avx512::edge_bytes(out, rows, count);
}
[[gnu::target("avx2")]] void edge_words_avx2(unsigned char *out, const EdgeRows &rows, int64_t count)
{
    avx2::edge_words(out, rows, count);
}
[[gnu::target("avx512f,avx512bw")]] void edge_words_avx512(unsigned char *out, const EdgeRows &rows, int64_t count)
{
    avx512::edge_words(out, rows, count);
}

#endif
