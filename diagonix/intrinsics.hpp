// The x86 intrinsics, for the files that hold vector kernels; DIAGONIX_X86
// tells whether there are any.
#pragma once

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
