// Writing the head of a file as a new file that appears whole or not at
// all (naming.hpp), in the kernel where the two files allow it.
#pragma once

#include <cstdint>
#include <sys/stat.h>

// The block's window is this long; it carries a copy that the kernel
// cannot make.
constexpr int64_t window_bytes = 1 << 20;

// The system's error report for a file: "NAME: reason"; an error of 0 is a
// file that ended before the size it had when it was opened.
void report(const char *name, int err);

// Reads n bytes at offset off into dst; returns false on an error, with errno
// set, or when the file ends first, with errno 0.
bool read_at(int fd, unsigned char *dst, int64_t n, int64_t off);

struct CopyRequest {
    int in;                // the input, open for reading
    const char *name;      // its name, for messages
    const char *out_name;  // where the copy goes
    unsigned char *window; // window_bytes of room for a plain copy
    int64_t end;           // bytes copied
    const struct stat *keep;  // the input's permission bits, access list and times to give the copy, or null
    bool announce;         // "Writing OUT" once the output is open
    bool replace;          // a file already named out_name is replaced, else left
};

// Writes the copy; returns 0, or 1 after reporting why not.
int write_copy(const CopyRequest &r);
