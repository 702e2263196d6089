// The memory the picture is built in, and the output it is written to.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

// An array of the heap, let go when its holder goes, however the turn ends.
struct FreeBlock {
    void operator()(void *p) const { free(p); }
};
using Block = std::unique_ptr<unsigned char, FreeBlock>;

// Zero-filled array of n bytes; a count of zero is a valid empty array.
// Null when there is no memory.
Block zeroed(int64_t n);

// n bytes, zero-filled, starting on a boundary of `align` bytes; backed by
// huge pages where the system has them and align asks for them, and mapped
// in at once.  Null when there is no memory.  `block` holds them.
unsigned char *output_arrays(int64_t n, int64_t align, Block *block);

// From here on the picture is written to `fd`, the file `name`, or
// standard output for null.
void begin_output(int fd, const char *name);

// Writes n bytes to the output, or fails with the reason: "Cannot write
// output: reason" on standard output, "NAME: reason" to a file.
void write_all(const void *p, int64_t n);

// The upright image's header: width, height and maximum sample value.
void write_header(int64_t width, int64_t height, int64_t v);
