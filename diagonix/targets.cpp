#include "targets.hpp"

#include "descriptors.hpp"
#include "failures.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Links followed at most, as the system follows them.
constexpr int most_links = 40;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path of the file that `name` leads to through symbolic links: the
// name itself where it is no link, and where a link leads to no file, the
// path at which that file would be.
std::string follow_links(const char *name)
{
    std::string path = name;
    for (int hops = 0; hops < most_links; hops++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        char to[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), to, sizeof to);
        if (n < 0 || n == sizeof to)
            fail("%s: %s\n", name, strerror(n < 0 ? errno : ENAMETOOLONG));
        const std::string link(to, static_cast<size_t>(n));
        const size_t slash = path.rfind('/');
        path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    fail("%s: %s\n", name, strerror(ELOOP));
}

// A device, FIFO or socket, opened to be written into, as a redirection
// opens it: a FIFO waits for its reader.
int open_stream(const char *name)
{
    const int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        fail("%s: %s\n", name, strerror(errno));
    struct stat st;
    const char *why = nullptr;
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        why = "changed while it was opened; left as it is";
    else if (isatty(fd))
        why = "is a terminal; name a file or a pipe";
    if (why) {
        close(fd);
        fail("%s %s\n", name, why);
    }
    return fd;
}

// A file that `name` reaches through one of the caller's descriptors open
// for writing (/dev/stdout, /dev/fd/3), the file `st`, open as that
// descriptor: the picture goes where the caller's own writes go, and the
// file stays the one the caller holds.  -1 for any other name.
int caller_descriptor(const char *name, const struct stat &st)
{
    const int fd = descriptor_named(name);
    const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return -1;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        fail("%s: %s\n", name, strerror(errno));
    // The name is looked up anew here: it must still lead to the file that
    // was told from the frame.
    struct stat now;
    if (fstat(copy, &now) != 0 || !same_file(now, st)) {
        close(copy);
        fail("%s changed while it was looked at; left as it is\n", name);
    }
    return copy;
}

} // namespace

Target find_target(const char *name, const struct stat &frame)
{
    Target t;
    struct stat st;
    if (names_a_closed_descriptor(name))
        fail("%s: %s\n", name, strerror(ENOENT));
    if (stat(name, &st) != 0) {
        if (errno != ENOENT)
            fail("%s: %s\n", name, strerror(errno));
        t.path = follow_links(name);
        return t;
    }
    if (same_file(st, frame))
        fail("%s is the frame itself; left as it is\n", name);
    if (S_ISDIR(st.st_mode))
        fail("%s: %s\n", name, strerror(EISDIR));
    if (S_ISREG(st.st_mode) && (t.stream = caller_descriptor(name, st)) >= 0)
        return t;
    if (!S_ISREG(st.st_mode)) {
        t.stream = open_stream(name);
        return t;
    }
    if (st.st_nlink > 1)
        fail("%s has other hard links; left as it is\n", name);
    if (faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0)
        fail("%s: %s\n", name, strerror(errno));
    t.path = follow_links(name);
    struct stat there;
    if (lstat(t.path.c_str(), &there) != 0 || !same_file(there, st))
        fail("%s changed while it was looked at; left as it is\n", name);
    t.exists = true;
    t.st = st;
    return t;
}
