// Why input is no diagonal frame, in words for the one who named it: the
// kind of file its first bytes show, or where its header went wrong.  No
// I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where the header scan stopped short, and what it met there.
struct HeaderStop {
    int field = 0;    // 0: the "P6" itself; 1 to 3: width, height, maximum sample value; 4: the byte after them
    int byte = -1;    // the byte met there; -1 at the end of the input
    unsigned char first[4] = {};  // the input's first bytes
    size_t first_bytes = 0;
};

// The reason behind "Input is not a Fuji image processed by morvi." for a
// header that the scan could not read, as `stop` tells.
std::string header_reason(const HeaderStop &stop);

// The reason for a header read whole, whose width w, height h and maximum
// sample value v make no frame; empty when they do.
std::string shape_reason(int64_t w, int64_t h, int64_t v);
