// The edge fill: how a point between lattice points is guessed from the
// lattice points around it, along the direction in which the picture
// changes least.  Integer arithmetic only, the same on every processor.
//
// Around a gap, with x to the right and y down, the lattice points are
//
//                    U3                    (0, -3)
//             al           ar              (-1, -2)  (1, -2)
//       ul           U1           ur       (-2, -1)  (0, -1)  (2, -1)
//    L3        L1    []    R1        R3    (-3, 0) (-1, 0) (1, 0) (3, 0)
//       dl           D1           dr       (-2, 1)   (0, 1)   (2, 1)
//             bl           br              (-1, 2)   (1, 2)
//                    D3                    (0, 3)
//
// Each sample is worked out channel by channel from three estimates, each
// a cubic of Keys' family with a = -3/4, whose taps at distances 1/2 and
// 3/2 are 19/32 and -3/32:
//   - along the row:     eH = (19 (L1 + R1) - 3 (L3 + R3)) / 32;
//   - along the column:  eV = (19 (U1 + D1) - 3 (U3 + D3)) / 32;
//   - the same cubic on the lattice's own diagonal grid, in both of its
//     directions at once: eI = (361 (L1 + R1 + U1 + D1)
//       - 57 (ul + ur + dl + dr + al + ar + bl + br)
//       + 9 (L3 + R3 + U3 + D3)) / 1024.
// How much the picture changes across each direction:
//   gH = 2|L1 - R1| + |L3 - L1| + |R3 - R1| + |ul - U1| + |ur - U1|
//      + |dl - D1| + |dr - D1| + 2|al - ar| + 2|bl - br| + 2,
//   gV the same turned a quarter, and the share s = 16 gH / (gH + gV),
//   rounded down, 0 to 15, picks the weights of eH, eV and eI.  For s = 0
//   the row is all that counts, for 15 the column; between, the directional
//   estimates are weighed by the inverse square of their changes, and the
//   isotropic one comes in as the two directions grow alike.  eI is first
//   rounded to 32nds, as eH and eV are held: e32 = (1024 eI + 16) >> 5.
//   The sum (wH 32 eH + wV 32 eV + wI e32 + 2^12) >> 13 is the sample,
//   rounded to the nearest, halves up, and kept within the least and the
//   greatest of L1, R1, U1 and D1: no halo, no ringing.  With one-byte
//   samples every step fits 16 bits but eI and the weighed sum, which fit
//   32.
#pragma once

#include "kernels.hpp"

#include <cstdint>
#include <type_traits>

// The taps of the cubic at distances 1/2 and 3/2, in 32nds, and of the
// same cubic in both diagonal directions at once, in 1024ths: the four
// nearest, the eight knight's-move points, the four furthest.
constexpr int tap_near = 19, tap_far = -3;
constexpr int iso_near = tap_near * tap_near, iso_knight = tap_near * tap_far, iso_far = tap_far * tap_far;
static_assert(2 * (tap_near + tap_far) == 32, "the cubic keeps a flat area flat");
static_assert(4 * iso_near + 8 * iso_knight + 4 * iso_far == 1024, "so does the isotropic estimate");

// The weights of eH, eV and eI, out of 256, for each share s: with
// r = s / 15, t = r^2 / (r^2 + (1 - r)^2) and a = |2r - 1|^(2/5), the
// directional estimates weigh a (1 - t) and a t, and eI the rest.
constexpr int weight_total = 256, weight_shift = 8;
constexpr int edge_weights[16][3] = {
    {256, 0, 0}, {241, 1, 14}, {221, 5, 30}, {196, 12, 48}, {167, 22, 67}, {132, 33, 91},
    {93, 41, 122}, {49, 38, 169}, {38, 49, 169}, {41, 93, 122}, {33, 132, 91}, {22, 167, 67},
    {12, 196, 48}, {5, 221, 30}, {1, 241, 14}, {0, 256, 0}};
// Every row sums to 256, so that a kernel may take wI as 256 - wH - wV.
constexpr bool weights_sum_to_total()
{
    for (const auto &w : edge_weights)
        if (w[0] + w[1] + w[2] != weight_total || w[0] < 0 || w[1] < 0 || w[2] < 0)
            return false;
    return true;
}
static_assert(weights_sum_to_total());
static_assert(1 << weight_shift == weight_total);

// The most that gH or gV reaches for samples up to max_sample: the weights
// of its differences (2 + 1 + 1 + 1 + 1 + 1 + 1 + 2 + 2) and the 2 added.
constexpr int64_t gradient_weight = 12, gradient_floor = 2;
constexpr int64_t max_gradient(int64_t max_sample)
{
    return gradient_weight * max_sample + gradient_floor;
}

// The share 16 gh / (gh + gv), rounded down, found without a division:
// the largest s from 0 to 15 with 16 gh >= s (gh + gv).  gh and gv are at
// least 1.
template <typename T>
inline int edge_share(T gh, T gv)
{
    const T sixteen = 16 * gh, sum = gh + gv;
    int s = 0;
    for (int step = 8; step > 0; step /= 2)
        s += sixteen >= (s + step) * sum ? step : 0;
    return s;
}

// One sample of the fill from its 16 lattice neighbours, as named above, in
// arithmetic of type T: 32 bits hold every sum for one-byte samples, two-byte
// samples take 64.
template <typename T>
struct EdgeNeighbours {
    T L1, R1, U1, D1, L3, R3, U3, D3, ul, ur, dl, dr, al, ar, bl, br;
};

template <typename T>
inline T edge_sample(const EdgeNeighbours<T> &n)
{
    auto d = [](T a, T b) { return a > b ? a - b : b - a; };
    const T eh = tap_near * (n.L1 + n.R1) + tap_far * (n.L3 + n.R3);
    const T ev = tap_near * (n.U1 + n.D1) + tap_far * (n.U3 + n.D3);
    const T ei = iso_near * (n.L1 + n.R1 + n.U1 + n.D1) +
                 iso_knight * (n.ul + n.ur + n.dl + n.dr + n.al + n.ar + n.bl + n.br) +
                 iso_far * (n.L3 + n.R3 + n.U3 + n.D3);
    const T gh = 2 * d(n.L1, n.R1) + d(n.L3, n.L1) + d(n.R3, n.R1) + d(n.ul, n.U1) + d(n.ur, n.U1) +
                 d(n.dl, n.D1) + d(n.dr, n.D1) + 2 * d(n.al, n.ar) + 2 * d(n.bl, n.br) + gradient_floor;
    const T gv = 2 * d(n.U1, n.D1) + d(n.U3, n.U1) + d(n.D3, n.D1) + d(n.al, n.L1) + d(n.bl, n.L1) +
                 d(n.ar, n.R1) + d(n.br, n.R1) + 2 * d(n.ul, n.dl) + 2 * d(n.ur, n.dr) + gradient_floor;
    const int *w = edge_weights[edge_share(gh, gv)];
    const T v = (w[0] * eh + w[1] * ev + w[2] * ((ei + 16) >> 5) + (T{1} << 12)) >> 13;
    const T lo = n.L1 < n.R1 ? n.L1 : n.R1, lo2 = n.U1 < n.D1 ? n.U1 : n.D1;
    const T hi = n.L1 > n.R1 ? n.L1 : n.R1, hi2 = n.U1 > n.D1 ? n.U1 : n.D1;
    const T least = lo < lo2 ? lo : lo2, most = hi > hi2 ? hi : hi2;
    return v < least ? least : v > most ? most : v;
}

// The edge fill, sample by sample, for samples of sb bytes (most
// significant first), from byte `from` of the run to byte `to`: the plain
// kernel, and the tail of every vector one.  Sample i of the run has the
// same channel as the samples 3 sb bytes (a pixel) from it.
template <int sb>
inline void edge_samples(unsigned char *out, const EdgeRows &r, int64_t from, int64_t to)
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
