// The two inner loops of building an output row: the average of four runs
// of samples, and the weave of lattice and gap pixels into one row.  Each
// has a plain version that every processor runs; on x86 the bytes are also
// averaged with SSE2 and woven with SSSE3.  pick_kernels() chooses one set
// for the run, in one place.
#pragma once

#include <cstdint>
#include <vector>

// Bytes that every array of rows has behind its last row, so that a pixel
// can be moved as a whole machine word.
constexpr int64_t slack = 8;

using Average = void (*)(unsigned char *out, const unsigned char *a, const unsigned char *b,
                         const unsigned char *c, const unsigned char *d, int64_t n);
using Weave = void (*)(unsigned char *out, const unsigned char *first, const unsigned char *second, int64_t e);

// The middle rows around a run of gaps of output row y, for the edge fill:
// rows y - 3 to y + 3.  Rows y - 2, y and y + 2 point at the lattice cell
// left of the first gap, the others at the cell right above or below it.
// Each reaches one cell further left and two further right.
struct EdgeRows {
    const unsigned char *row[7];
};
using EdgeFill = void (*)(unsigned char *out, const EdgeRows &rows, int64_t count);

// Four runs of 3-byte pixels laid down crosswise, four pixels at a time.
using Transpose = void (*)(unsigned char *const dst[4], int64_t step, const unsigned char *const src[4],
                           int64_t blocks);

struct Kernels {
    const char *name;  // "scalar", "sse2", "ssse3", "avx2" or "avx512"
    // out[i] = (a[i] + b[i] + c[i] + d[i]) / 4, rounded down, over n bytes
    // of one-byte samples, and of two-byte samples (most significant byte
    // first).  out may be any of the four runs' neighbours, not one of them.
    Average average_bytes, average_words;
    // Lays out the e pixels of `first` and of `second` in turn: first[0],
    // second[0], first[1], and so on; pixels of 3 and of 6 bytes.  Up to
    // `slack` bytes behind the e pixels of a source are read, and behind the
    // 2e pixels of `out` written.
    Weave weave3, weave6;
    // The edge fill of `count` gaps in a row, pixels of 3 and of 6 bytes,
    // written one after the other from `out` on.  Each sample is guessed
    // along the direction in which the picture changes least, from the
    // lattice points up to three positions away, and kept within the range
    // of its four nearest lattice points (edge_fill.hpp).
    EdgeFill edge3, edge6;
    // The transpose of `blocks` blocks of 4 x 4 pixels of 3 bytes: pixel
    // 4t + j of run src[i] goes to dst[j] + t * step + 3 i.  Each block's
    // four rows are stored as words of 16 bytes, the last 4 bytes zero, and
    // each run's 4 pixels read as 16 bytes.
    Transpose transpose3;
};

// The plain set, and every set this processor can run, plain first.
Kernels scalar_kernels();
std::vector<Kernels> runnable_kernels();

// The fastest set the processor runs, or a lower one that `simd` asks for:
// "none" takes the plain kernels, "sse2" no SSSE3, "ssse3" no AVX2, "avx2"
// no AVX-512.  Null or any other value asks for none lower.
Kernels pick_kernels(const char *simd);
