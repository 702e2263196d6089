// tailsnip's command line: the options, anywhere before "--", the file
// names among and behind them, and the messages that end a run before any
// file is handled.
#pragma once

#include <sys/types.h>
#include <vector>

struct Options {
    bool dry_run = false, in_place = false, preserve = false, overwrite = false;
    const char *dest = nullptr;
    bool any = false;  // an option, or "--", was given: outcomes are told file by file
    std::vector<const char *> names;  // the files, in the order named
};

// A file as the run met it: its device and inode.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId &) const = default;
};

// Help, the version, or a usage message end the run here; so does a refused
// option or combination, with status 1.  Otherwise returns the options.
Options read_command_line(int argc, char **argv);

// The files named that exist, as the names lead to them.
std::vector<FileId> named_files(const std::vector<const char *> &names);

// Ends the run when standard output failed: one line that says why, and
// status 1.  Called after each line a run tells there.
void check_standard_output();
