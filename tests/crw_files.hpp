// CRW files made for the tests.
#pragma once

#include <cstdint>
#include <string>

// Writes w at `at` in the file's byte order.
void put_word(std::string &file, int64_t at, uint32_t w, bool little);

// A CRW header: "II" or "MM", the header length 26, "HEAPCCDR", and twelve
// bytes that are not examined.
std::string header(bool little);

// A CRW file of `size` bytes whose root heap ends at heap_end with a
// directory of k entries; zeros elsewhere in the heap and bytes of all ones
// behind it, where no position passes the test.
std::string crw(int64_t size, int64_t heap_end, int k = 3, bool little = true);

// Writes at `path` a little-endian CRW file of `size` bytes, all holes but
// its header and, when heap_end is not 0, the word that ends a root heap
// of three entries there.  Its times are then `mtime`, when not 0.
void write_sparse_crw(const std::string &path, int64_t size, int64_t heap_end, int64_t mtime = 0);
