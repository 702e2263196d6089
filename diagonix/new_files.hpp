// A new file that appears whole or not at all: made in the folder of the
// path it is to take, unnamed where the folder holds such files and /proc
// is there to name them by, else under a temporary name that the signals
// ending a run remove (signals.hpp); named only once it is written and
// closed.
#pragma once

#include <string>
#include <sys/stat.h>

struct NewFile {
    int fd = -1;
    bool named = false;  // under a temporary name, not unnamed
    std::string temp;    // that name
};

// Opens a new file for `path`, made as a redirection makes a file with
// `mode` (less the umask, or after the folder's default access list); fd
// is -1 on failure, with errno set.
NewFile open_new_file(const std::string &path, mode_t mode);

// Gives the new file the owner and group of the file at `path`, `st`,
// where the process may, its permission bits (the set-user and set-group
// bits only for root, where both owner and group are kept) and its access
// list.  False, with errno set, where the bits or the list could not be
// given.
bool keep_owner_and_mode(int fd, const std::string &path, const struct stat &st);

// Closes the complete file and, once the close succeeded, gives it the name
// `path`, replacing a file there when `replace` is set, else failing with
// EEXIST.  On failure the new file is gone, and errno tells why.
bool name_new_file(NewFile &f, const std::string &path, bool replace);

// Drops the new file: closed, and gone under whatever name it had.
void drop_new_file(NewFile &f);
