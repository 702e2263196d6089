// A new file that appears whole or not at all: made unnamed in its folder,
// or where the folder holds no unnamed files or /proc is not there to name
// one, under a temporary name that the signals ending a run remove; named
// only once it is complete.
#pragma once

#include <sys/types.h>

// The name of a temporary file in the output's folder, behind the folder.
constexpr char temp_stem[] = "/tailsnip.XXXXXX";

// The file being made for `out_name`, open for writing.
struct NewFile {
    int fd = -1;
    bool named = false;  // under a temporary name, not unnamed
};

// Opens the new file in the folder of `out_name`, made as a redirection
// makes a file with `mode` (less the umask, or after the folder's default
// access list); fd is -1 on failure, with errno set.
NewFile open_new_file(const char *out_name, mode_t mode);

// Closes the complete file and, once the close succeeded, gives it its name
// `out_name`.  An earlier file under that name is replaced when `replace`
// is set; otherwise the call fails with errno EEXIST and leaves it.  On
// failure the new file is gone.
bool name_new_file(NewFile &f, const char *out_name, bool replace);

// Drops the new file: closed, and gone under whatever name it had.
void discard_new_file(NewFile &f);

// Holds back the signals that end a run, so that a step that changes a
// file is never half done; then gives back the mask the run had, with what
// the caller held back still held.  Not nested.
void hold_ending_signals(bool hold);
