#include "copy.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// The named temporary file of the copy in hand, while one exists: removed
// when a signal ends the run.
const char *volatile pending_temp;

// The signals that end a run and leave a shell to tell why.
const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

bool write_all(int fd, const unsigned char *src, int64_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, src, static_cast<size_t>(n));
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return false;
        src += w;
        n -= w;
    }
    return true;
}

// Errors of a kernel copy that mean only that these two files cannot be
// copied that way.
bool needs_plain_copy(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EBADF || err == EOPNOTSUPP ||
           err == ETXTBSY || err == EPERM;
}

// Copies the first n bytes of `in` to `out`: in the kernel where the two
// files allow it, else a window at a time.  On failure, tells whether the
// input or the output failed, with errno set (0 for an input that ended
// early).
bool copy_head(int in, int out, int64_t n, unsigned char *window, bool *input_failed)
{
    loff_t done = 0;
    bool by_kernel = true;
    while (done < n) {
        if (by_kernel) {
            const ssize_t r = copy_file_range(in, &done, out, nullptr,
                                              static_cast<size_t>(std::min<int64_t>(n - done, 1 << 30)), 0);
            if (r > 0 || (r < 0 && errno == EINTR))
                continue;
            if (r < 0 && done == 0 && needs_plain_copy(errno)) {
                by_kernel = false;
                continue;
            }
            // The input ended early, or an error on either side: the
            // output's own are no space and too large a file.
            if (r == 0)
                errno = 0;
            *input_failed = r == 0 || !(errno == ENOSPC || errno == EFBIG || errno == EDQUOT);
            return false;
        }
        const int64_t step = std::min(n - done, window_bytes);
        if (!read_at(in, window, step, done)) {
            *input_failed = true;
            return false;
        }
        if (!write_all(out, window, step)) {
            *input_failed = false;
            return false;
        }
        done += step;
    }
    return true;
}

// Removes the named temporary file, then ends the run by the same signal.
extern "C" void remove_temp_and_end(int sig)
{
    if (const char *temp = pending_temp)
        unlink(temp);
    signal(sig, SIG_DFL);
    raise(sig);
}

// From here on, the signals that end a run first remove the named
// temporary file; signals ignored from the start stay ignored.
void remove_temp_on_signals()
{
    static bool installed;
    if (installed)
        return;
    installed = true;
    for (int sig : ending_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction act = {};
        act.sa_handler = remove_temp_and_end;
        sigemptyset(&act.sa_mask);
        sigaction(sig, &act, nullptr);
    }
}

// Holds back, or lets through again, the signals that end a run, so that the
// names are not left half changed.
void hold_ending_signals(bool hold)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals)
        sigaddset(&set, sig);
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Writes into `folder` the folder of `path`, its text up to the last slash;
// returns the length of the last part of the path.
size_t split_folder(const char *path, char *folder)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        strcpy(folder, ".");
    else if (slash == path)
        strcpy(folder, "/");
    else
        *std::copy(path, slash, folder) = '\0';
    return strlen(slash ? slash + 1 : path);
}

// Whether the file system of `fd` takes `path`, whose last part is
// last_part bytes long, as a name.  The copy is named only once it is
// complete; a name that cannot be is refused before, as creating a file
// under it would be.
bool name_fits(int fd, const char *path, size_t last_part)
{
    const long name_max = fpathconf(fd, _PC_NAME_MAX);
    return (name_max <= 0 || last_part <= static_cast<size_t>(name_max)) && strlen(path) < PATH_MAX;
}

// Errors by which a folder tells that it cannot hold unnamed files.
bool no_unnamed_files(int err)
{
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// Gives the unnamed file reached as `proc` the name `temp`, a template
// ending in XXXXXX whose last six characters are chosen here until the name
// is new.
bool link_under_temp_name(const char *proc, char *temp)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char *x = temp + strlen(temp) - 6;
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != sizeof random)
            return false;
        for (int i = 0; i < 6; i++)
            x[i] = letters[random[i] % (sizeof letters - 1)];
        if (linkat(AT_FDCWD, proc, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Puts the complete copy, named `temp`, in the place of `out_name`.  An
// earlier file there is swapped out, then removed: unlike a rename over it,
// the swap does not make the file system write the new copy out at once.
bool put_in_place(const char *temp, const char *out_name)
{
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, out_name, RENAME_EXCHANGE) == 0) {
        unlink(temp);  // now the earlier file
        return true;
    }
    return rename(temp, out_name) == 0;
}

// Gives the complete unnamed copy `fd` the output name: at once when the
// name is free, else by way of a temporary name.
bool name_unnamed(int fd, char *temp, const char *out_name)
{
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, out_name, AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != EEXIST || !link_under_temp_name(proc, temp))
        return false;
    if (put_in_place(temp, out_name))
        return true;
    const int err = errno;
    unlink(temp);
    errno = err;
    return false;
}

// Gives the file `fd` the access and modification times of `st`.
bool give_times(int fd, const struct stat &st)
{
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return futimens(fd, times) == 0;
}

// Gives the complete copy the input's permission bits and access and
// modification times.
bool keep_attributes(int out, const struct stat &st)
{
    return fchmod(out, st.st_mode & 07777) == 0 && give_times(out, st);
}

// Drops a copy that is not to be kept: closes `fd` (unless -1) and removes
// the named temporary file `temp` (unless null).  Ending signals may be held
// back on entry; they are let through on return.
void discard(int fd, const char *temp)
{
    hold_ending_signals(true);
    if (fd >= 0)
        close(fd);
    if (temp)
        unlink(temp);
    pending_temp = nullptr;
    hold_ending_signals(false);
}

} // namespace

void report(const char *name, int err)
{
    fprintf(stderr, "%s: %s\n", name, err ? strerror(err) : "file changed size while being read");
}

bool read_at(int fd, unsigned char *dst, int64_t n, int64_t off)
{
    while (n > 0) {
        ssize_t r = pread(fd, dst, static_cast<size_t>(n), off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = 0;
            return false;
        }
        dst += r;
        off += r;
        n -= r;
    }
    return true;
}

int write_copy(const CopyRequest &r)
{
    const char *out_name = r.out_name;
    char *temp_name = r.temp_name;
    struct stat st;
    if (stat(out_name, &st) == 0 && S_ISDIR(st.st_mode)) {
        report(out_name, EISDIR);
        return 1;
    }
    const size_t last_part = split_folder(out_name, temp_name);
    int out = open(temp_name, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666 & ~r.mask);
    const bool named = out < 0 && no_unnamed_files(errno);
    strcat(temp_name, temp_stem);
    if (named) {
        remove_temp_on_signals();
        hold_ending_signals(true);
        out = mkostemp(temp_name, O_CLOEXEC);
        if (out >= 0)
            pending_temp = temp_name;
        hold_ending_signals(false);
    }
    if (out < 0) {
        report(out_name, errno);
        return 1;
    }
    if (!name_fits(out, out_name, last_part)) {
        discard(out, named ? temp_name : nullptr);
        report(out_name, ENAMETOOLONG);
        return 1;
    }
    if (r.announce)
        fprintf(stderr, "Writing %s\n", out_name);
    bool input_failed = false;
    bool ok = (!named || fchmod(out, 0666 & ~r.mask) == 0) && copy_head(r.in, out, r.end, r.window, &input_failed);
    const char *failed = ok ? nullptr : input_failed ? r.name : out_name;
    int err = errno;
    if (ok && r.keep && !keep_attributes(out, *r.keep)) {
        ok = false;
        failed = out_name;
        err = errno;
    }
    if (named && close(out) != 0 && ok) {
        ok = false;
        failed = out_name;
        err = errno;
    }
    hold_ending_signals(true);
    if (ok && !(named ? put_in_place(temp_name, out_name) : name_unnamed(out, temp_name, out_name))) {
        ok = false;
        failed = out_name;
        err = errno;
    }
    if (ok) {
        pending_temp = nullptr;
        hold_ending_signals(false);
        if (!named)
            close(out);
        return 0;
    }
    discard(named ? -1 : out, named ? temp_name : nullptr);
    report(failed, err);
    return 1;
}

int cut_in_place(const char *name, const struct stat &st, int64_t size, int64_t end)
{
    const int fd = open(name, O_WRONLY | O_CLOEXEC);
    struct stat now;
    if (fd < 0 || fstat(fd, &now) != 0) {
        report(name, errno);
        if (fd >= 0)
            close(fd);
        return 1;
    }
    // The file opened for the cut is the one searched, as it was.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || now.st_size != size) {
        report(name, 0);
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
