// The messages that end a run, each on one line of standard error written
// at once, with exit status 1.  Either thread may end the run: it ends at
// once, without the exit handlers, which the other thread may still be
// using; nothing waits to be flushed, since standard output is written with
// write().
#pragma once

#include <cstddef>
#include <cstdint>

// From here on, every message about the frame starts "diagonix: FRAME: ".
void name_the_frame(const char *frame);
bool frame_is_named();

// Writes the n bytes of `text`, a line, behind the frame's name when it is
// named, and ends the run.  Safe in a signal handler.
[[noreturn]] void end_with_line(const char *text, size_t n);

// Ends the run when an allocation has failed: "Not enough memory for WHAT".
void merror(void *p, const char *what);

// An array whose size the header makes negative, which no memory can hold:
// "Not enough memory for WHAT".
[[noreturn]] void beyond_memory(const char *what);

[[noreturn]] [[gnu::format(printf, 1, 2)]] void fail(const char *fmt, ...);

// Input that is not a diagonal frame.
[[noreturn]] void reject();

// A first row that shows no turned picture.
[[noreturn]] void no_picture();

// The frame's pixel data ends in row `row` (counted from 1) of h.
[[noreturn]] void truncated(int64_t row, int64_t h);
