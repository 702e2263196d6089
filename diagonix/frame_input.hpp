// The frame: the header, scanned from a buffer of its own; then the pixel
// rows, read from a stream into place, or, from a regular file, mapped and
// read where they lie.
#pragma once

#include "frame_kinds.hpp"

#include <cstdint>

// The frame file `name` opened for reading, or standard input for "-".  A
// folder, or a name that cannot be opened, fails with the reason.
int open_frame(const char *name);

// From here on the frame is read from `fd`, from its current position.
void begin_input(int fd);

// The header as the scan "P6 %d %d %d%c" reads it: "P6", white space or none,
// three integers, then exactly one byte of any kind, which is dropped.
// Returns the number of fields filled, 0 to 4; sets *too_big when a number
// lies outside the 32-bit range.  Where fewer than 4 are filled, *stop
// tells where the scan stopped and what it met.
int scan_header(int64_t *w, int64_t *h, int64_t *v, bool *too_big, HeaderStop *stop);

// Reads `count` rows of row_bytes, the first of them row r0 of h, into dst;
// a frame that ends before them ends the run with the truncation message.
void read_rows(unsigned char *dst, int64_t r0, int64_t count, int64_t row_bytes, int64_t h);

// The pixel data as the mapped file holds it, or null when the input is
// not a regular file or cannot be mapped.  *available is the number of
// bytes of pixel data the file holds, up to `wanted`.  From then on, a
// page the file no longer holds reads as zeros, never as a crash, and
// check_still_whole() tells the frame truncated (a frame of h rows of
// row_bytes).
const unsigned char *map_pixels(int64_t wanted, int64_t *available, int64_t h, int64_t row_bytes);

// Fails with the truncation message when the mapped frame shrank under the
// program; called before anything made from it is written.
void check_still_whole();

// Maps in share `first` of `count` equal shares of the mapped frame ahead of
// use: one call costs far less than the page faults that reading them would
// take.  Only a hint.
void map_in(int first, int count);

// Lets the mapped frame go, from any thread, once the last read of it is
// done; with none mapped, does nothing.  The mapping itself stays known.
void unmap_frame();

// Lets the mapped frame go if unmap_frame() did not, and forgets it, so
// that the next frame is mapped anew; only while no other thread runs.
void let_go_of_frame();
