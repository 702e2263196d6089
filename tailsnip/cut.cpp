#include "cut.hpp"

#include "copy.hpp"
#include "naming.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Why the file now open as `now` may not be cut as the one searched, `st`
// with `size` bytes, or null.
const char *changed(const struct stat &now, const struct stat &st, int64_t size)
{
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        return "was replaced by another file while being read; left as it is";
    if (now.st_size != size)
        return "file changed size while being read";
    if (now.st_nlink > 1)
        return "has other hard links; left as it is";
    if (!same_time(now.st_mtim, st.st_mtim) || !same_time(now.st_ctim, st.st_ctim))
        return "file changed while being read; left as it is";
    return nullptr;
}

// Gives the file `fd` the access and modification times of `st`.
bool give_times(int fd, const struct stat &st)
{
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return futimens(fd, times) == 0;
}

} // namespace

int cut_in_place(const char *name, const struct stat &st, int64_t size, int64_t end)
{
    const int fd = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat now;
    if (fd < 0 || fstat(fd, &now) != 0) {
        report(name, errno);
        if (fd >= 0)
            close(fd);
        return 1;
    }
    if (const char *why = changed(now, st, size)) {
        fprintf(stderr, "%s: %s\n", name, why);
        close(fd);
        return 1;
    }
    // Giving a file explicit times takes more than the right to write it:
    // being its owner.  The times it has are given to it first, so that a
    // file whose times could not be given back is never cut.
    if (!give_times(fd, st)) {
        fprintf(stderr, "%s: its times cannot be kept: %s; left as it is\n", name, strerror(errno));
        close(fd);
        return 1;
    }
    hold_ending_signals(true);
    const bool ok = ftruncate(fd, end) == 0 && give_times(fd, st);
    const int err = errno;
    hold_ending_signals(false);
    if (close(fd) != 0 || !ok) {
        report(name, ok ? errno : err);
        return 1;
    }
    return 0;
}
