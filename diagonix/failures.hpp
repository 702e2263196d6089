// The messages that end the turn of a frame, each one line of standard
// error.  A failure is thrown to the caller of the turn as a Failure, from
// whichever thread met it: the schedule stops the other thread and hands
// the failure on, and each array the turn holds is let go on the way.  A
// plain run tells it and ends with status 1; -o and --dest tell it, drop
// the picture, and go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A failed turn: the whole line, behind the frame's name when it is named.
struct Failure {
    std::string line;
};

// From here on, every message about the frame starts "diagonix: FRAME: ";
// with null, none does.  Set before a second thread starts.
void name_the_frame(const char *frame);
bool frame_is_named();

// Writes the failure's line on standard error, in one write.
void tell(const Failure &f);

// Writes the n bytes of `text`, a line, behind the frame's name when it is
// named, and ends the process with status 1.  Safe in a signal handler; for
// the one failure that cannot be thrown.
[[noreturn]] void end_with_line(const char *text, size_t n);

// Fails when an allocation has failed: "Not enough memory for WHAT".
void merror(void *p, const char *what);

// An array whose size the header makes negative, which no memory can hold:
// "Not enough memory for WHAT"; for a named frame, `why` follows.
[[noreturn]] void beyond_memory(const char *what, const char *why = nullptr);

[[noreturn]] [[gnu::format(printf, 1, 2)]] void fail(const char *fmt, ...);

// Input that is not a diagonal frame.  For a named frame, `why` follows
// the message, in words a newcomer understands.
[[noreturn]] void reject(const std::string &why);

// A first row that shows no turned picture.
[[noreturn]] void no_picture();

// The frame's pixel data ends in row `row` (counted from 1) of h.
[[noreturn]] void truncated(int64_t row, int64_t h);
