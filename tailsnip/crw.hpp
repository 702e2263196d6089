// The CRW file format as tailsnip sees it: the header's signature, and the
// test that tells the end of the root heap.  No I/O.
//
// A CRW file (the CIFF container) starts with a 26-byte header, "II" or "MM"
// for the byte order, the header length 26 and "HEAPCCDR"; the root heap
// follows at byte 26.  A heap ends with its directory: a 2-byte count k, k
// entries of 10 bytes, then a 4-byte word w, the directory's offset from the
// start of the heap.  So the root heap ends at end = w + 32 + 10k, and the
// last four bytes of the heap hold w.  The end is searched for from the end
// of the file backwards: the first position end whose preceding word w gives
// end - w = 32 + 10k with k from 2 to 8 is taken.  Positions of 655360 and
// below are never tried.
#pragma once

#include <cstdint>

// Root-heap ends at or below this position are not searched for.
constexpr int64_t heap_floor = 655360;
// No end above this can pass the test: the directory offset is a 32-bit word.
constexpr int64_t last_end = (int64_t{1} << 32) + 111;
// The bytes of the header that the signature test reads.
constexpr int64_t header_bytes = 14;

// Whether the first 14 bytes of a file are a CRW header, in either order.
bool is_crw_header(const unsigned char *header);

// The 32-bit word at p, in the byte order of a file whose first byte is
// `first`: "II" files are little-endian, every other file big-endian.
uint32_t get4(const unsigned char *p, unsigned char first);

// The number of entries k of a directory that ends at `end`, as the word
// w in front of it tells (end = w + 32 + 10k), or -1 when w points to no
// directory ending there.  The test accepts k from 2 to 8.
int64_t directory_entries(int64_t end, uint32_t w);

// The largest end from hi down to lo that the test accepts, or 0.  `tail`
// holds the file's bytes from lo - 4 to hi - 1; `first` is the file's first
// byte.
int64_t heap_end_in(const unsigned char *tail, int64_t lo, int64_t hi, unsigned char first);
