// Where a picture named by -o or --dest goes, and what is there already:
// found before the frame is turned, with every refusal, so that a file is
// written as safely as a shell's redirection would write it, or more so.
//
//   nothing           a new file, with the permissions a new file gets
//   a regular file    replaced once the picture is whole, keeping its
//                     permission bits, and its owner and group where the
//                     process may set them; refused where the user could
//                     not write it, where it has other hard links (they
//                     would be split), and where it is the frame
//   a symbolic link   the file it leads to, the same way; the link stays
//   a descriptor's    (/dev/stdout, /dev/fd/N) a file the caller holds open
//   name              for writing: written through that descriptor
//   a device, FIFO    opened and written into, as a redirection would;
//   or socket         refused where it is a terminal
//   a folder          refused
#pragma once

#include <string>
#include <sys/stat.h>

struct Target {
    std::string path;     // the file made or replaced: the name, or the file its links lead to
    int stream = -1;      // a device, FIFO or socket there, or the caller's descriptor, open for writing; else -1
    bool exists = false;  // a regular file is there, to be replaced
    struct stat st = {};  // that file
};

// What is at `name`, for the picture of the frame `frame` (as fstat gave
// it).  Fails with the reason behind the name where nothing may be written
// there.
Target find_target(const char *name, const struct stat &frame);
