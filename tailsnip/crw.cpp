/*
 * Checks a file's first 14 bytes against either byte-order signature and finds the root heap's end
 * by scanning candidate ends downward. Each candidate's preceding word is read in the file's byte
 * order, and the first end whose directory size passes is kept.
 */
#include "crw.hpp"

#include <cstring>

namespace {

const unsigned char little_endian_header[header_bytes] = {'I', 'I', 0x1a, 0, 0, 0, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R'};
const unsigned char big_endian_header[header_bytes] = {'M', 'M', 0, 0, 0, 0x1a, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R'};

// The directory sizes the test accepts.
constexpr int64_t fewest_entries = 2, most_entries = 8;

bool is_heap_end(int64_t end, uint32_t w)
{
    const int64_t k = directory_entries(end, w);
    return k >= fewest_entries && k <= most_entries;
}

} // namespace

int64_t directory_entries(int64_t end, uint32_t w)
{
    const int64_t d = end - w;  // 32 + 10k for a directory of k entries
    // With w = 1000 and end = 1072, d is 72, so k is 4. With end = 1071, d is 71, which is not 32
    // plus a multiple of 10, so the result is -1.
    return d >= 32 && (d - 32) % 10 == 0 ? (d - 32) / 10 : -1;
}

bool is_crw_header(const unsigned char *header)
{
    return memcmp(header, little_endian_header, header_bytes) == 0 ||
           memcmp(header, big_endian_header, header_bytes) == 0;
}

uint32_t get4(const unsigned char *p, unsigned char first)
{
    const uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    if (first == 'I')
        return b0 | b1 << 8 | b2 << 16 | b3 << 24;
    return b0 << 24 | b1 << 16 | b2 << 8 | b3;
}

int64_t heap_end_in(const unsigned char *tail, int64_t lo, int64_t hi, unsigned char first)
{
    for (int64_t end = hi; end >= lo; end--)
        if (is_heap_end(end, get4(tail + (end - 4 - (lo - 4)), first)))
            return end;
    return 0;
}
