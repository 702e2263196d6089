// The memory the picture is built in, and standard output.
#pragma once

#include <cstdint>

// Zero-filled array of n bytes; a count of zero is a valid empty array.
void *zeroed(int64_t n);

// n bytes, zero-filled, starting on a boundary of `align` bytes; backed by
// huge pages where the system has them and align asks for them, and mapped
// in at once.  Null when there is no memory.  `block` is what to free.
unsigned char *output_arrays(int64_t n, int64_t align, void **block);

// Writes n bytes on standard output, or ends the run with the reason.
void write_all(const void *p, int64_t n);

// The upright image's header: width, height and maximum sample value.
void write_header(int64_t width, int64_t height, int64_t v);
