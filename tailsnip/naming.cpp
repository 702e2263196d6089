#include "naming.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary name in use, for the whole run: a signal handler may read
// it at any moment.  pending_temp points to it while a named temporary file
// exists, and is null otherwise.
char temp_path[PATH_MAX + sizeof temp_stem];
const char *volatile pending_temp;

// The signals whose default is to end a run, that a handler can catch,
// and that no debugger or profiler relies on.
const int ending_signals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGPIPE,
                              SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGXCPU};

// The signal mask the run had before the ending signals were held.
sigset_t mask_before_hold;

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

// Writes into temp_path the folder of `path`, its text up to the last
// slash, followed by temp_stem.  `path` is shorter than PATH_MAX.
void temp_in_folder_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        strcpy(temp_path, ".");
    else if (slash == path)
        strcpy(temp_path, "/");
    else
        *std::copy(path, slash, temp_path) = '\0';
}

// Errors by which a folder tells that it cannot hold unnamed files.
bool no_unnamed_files(int err)
{
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// The path by which an unnamed file `fd` is reached to be named.
void proc_path(int fd, char (&proc)[32])
{
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
}

// Chooses the six last characters of temp_path afresh; false when the
// system gives no random bytes.
bool choose_temp_name()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != sizeof random)
        return false;
    char *x = temp_path + strlen(temp_path) - 6;
    for (int i = 0; i < 6; i++)
        x[i] = letters[random[i] % (sizeof letters - 1)];
    return true;
}

// The most names tried before a free one is given up on.
constexpr int most_attempts = 100;

// Gives the unnamed file reached as `proc` the temporary name, chosen until
// it is new.
bool link_under_temp_name(const char *proc)
{
    for (int attempt = 0; attempt < most_attempts; attempt++) {
        if (!choose_temp_name())
            return false;
        if (linkat(AT_FDCWD, proc, AT_FDCWD, temp_path, AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Makes a file under the temporary name, chosen until it is new, as a
// redirection makes one with `mode`; its descriptor, or -1.
int make_under_temp_name(mode_t mode)
{
    for (int attempt = 0; attempt < most_attempts; attempt++) {
        if (!choose_temp_name())
            return -1;
        const int fd = open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Puts the complete file named by temp_path in the place of `out_name`.
// An earlier file there is swapped out, then removed: unlike a rename over
// it, the swap does not make the file system write the new file out at
// once.  Without `replace`, an earlier file stays and errno is EEXIST.
bool put_in_place(const char *out_name, bool replace)
{
    if (!replace) {
        if (renameat2(AT_FDCWD, temp_path, AT_FDCWD, out_name, RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EINVAL && errno != ENOSYS)
            return false;
        // A file system without the flag: a second link fails on a name
        // that is taken.
        if (link(temp_path, out_name) != 0)
            return false;
        unlink(temp_path);
        return true;
    }
    if (renameat2(AT_FDCWD, temp_path, AT_FDCWD, out_name, RENAME_EXCHANGE) == 0) {
        unlink(temp_path);  // now the earlier file
        return true;
    }
    return rename(temp_path, out_name) == 0;
}

// Removes the temporary name, keeping errno.
void remove_temp()
{
    const int err = errno;
    unlink(temp_path);
    pending_temp = nullptr;
    errno = err;
}

} // namespace

void hold_ending_signals(bool hold)
{
    if (!hold) {
        sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &mask_before_hold);
}

NewFile open_new_file(const char *out_name, mode_t mode)
{
    NewFile f;
    if (strlen(out_name) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return f;
    }
    temp_in_folder_of(out_name);
    // An unnamed file is named through /proc, which a container or a chroot
    // may not have: the first one made tells.
    static bool no_proc;
    f.fd = no_proc ? -1 : open(temp_path, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    const int err = no_proc ? EOPNOTSUPP : errno;
    strcat(temp_path, temp_stem);
    if (f.fd >= 0) {
        struct stat st;
        char proc[32];
        proc_path(f.fd, proc);
        no_proc = fstatat(AT_FDCWD, proc, &st, AT_SYMLINK_NOFOLLOW) != 0;
        if (!no_proc)
            return f;
        close(f.fd);
    } else if (!no_unnamed_files(err)) {
        errno = err;
        return f;
    }
    remove_temp_on_signals();
    hold_ending_signals(true);
    f.fd = make_under_temp_name(mode);
    f.named = f.fd >= 0;
    if (f.named)
        pending_temp = temp_path;
    const int kept = errno;
    hold_ending_signals(false);
    errno = kept;
    return f;
}

bool name_new_file(NewFile &f, const char *out_name, bool replace)
{
    bool ok;
    if (f.named) {
        ok = close(f.fd) == 0;
        f.fd = -1;
        hold_ending_signals(true);
        ok = ok && put_in_place(out_name, replace);
        if (!ok)
            remove_temp();
        pending_temp = nullptr;
    } else {
        // The unnamed file is named through a second handle on it, which
        // needs no permission to read or write it, once the first is
        // closed.
        char proc[32];
        proc_path(f.fd, proc);
        hold_ending_signals(true);
        const int handle = open(proc, O_PATH | O_CLOEXEC);
        ok = close(f.fd) == 0 && handle >= 0;
        f.fd = -1;
        if (ok) {
            proc_path(handle, proc);
            ok = linkat(AT_FDCWD, proc, AT_FDCWD, out_name, AT_SYMLINK_FOLLOW) == 0;
            if (!ok && errno == EEXIST && replace && link_under_temp_name(proc)) {
                ok = put_in_place(out_name, true);
                if (!ok)
                    remove_temp();
            }
        }
        const int err = errno;
        if (handle >= 0)
            close(handle);
        errno = err;
    }
    const int err = errno;
    hold_ending_signals(false);
    errno = err;
    return ok;
}

void discard_new_file(NewFile &f)
{
    hold_ending_signals(true);
    if (f.fd >= 0)
        close(f.fd);
    f.fd = -1;
    if (f.named)
        remove_temp();
    hold_ending_signals(false);
}
