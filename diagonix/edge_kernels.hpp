// The vector edge fills on x86, for kernels.cpp to choose from: one-byte
// samples with SSSE3, AVX2 and AVX-512, two-byte samples with AVX2 and
// AVX-512.  Each gives the bytes of the plain fill (edge_fill.hpp).
#pragma once

#include "kernels.hpp"

#include "intrinsics.hpp"

#if DIAGONIX_X86
void edge_bytes_ssse3(unsigned char *out, const EdgeRows &rows, int64_t count);
void edge_bytes_avx2(unsigned char *out, const EdgeRows &rows, int64_t count);
void edge_bytes_avx512(unsigned char *out, const EdgeRows &rows, int64_t count);
void edge_words_avx2(unsigned char *out, const EdgeRows &rows, int64_t count);
void edge_words_avx512(unsigned char *out, const EdgeRows &rows, int64_t count);
#endif
