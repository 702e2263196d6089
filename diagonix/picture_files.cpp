#include "picture_files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What a signal that ends the run must clean up: the child turning a frame,
// and the temporary name of its picture while one exists.
volatile pid_t child;
char temp_path[PATH_MAX + 32];
volatile sig_atomic_t temp_named;

const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void clean_up_and_end(int sig)
{
    if (child > 0)
        kill(child, sig);
    if (temp_named)
        unlink(temp_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

void hold_ending_signals(bool hold)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals)
        sigaddset(&set, sig);
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Signals ignored from the start stay ignored.
void clean_up_on_signals()
{
    for (int sig : ending_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction act = {};
        act.sa_handler = clean_up_and_end;
        sigemptyset(&act.sa_mask);
        sigaction(sig, &act, nullptr);
    }
}

// The name shown for a frame.
const char *shown(const char *frame)
{
    return std::string_view(frame) == "-" ? "standard input" : frame;
}

// The path by which the unnamed file `fd` is reached to be named.
std::string proc_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// A new file in the folder of `target`, open for writing with the
// permissions a new file gets: unnamed where the folder holds such files
// and /proc is there to name them by, else under temp_path.  -1 on failure,
// with errno set.
int new_file(const std::string &target)
{
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    if (folder.size() + sizeof "/diagonix.XXXXXX" > sizeof temp_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    snprintf(temp_path, sizeof temp_path, "%s/diagonix.XXXXXX", folder.c_str());
    int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    struct stat st;
    if (fd >= 0 && fstatat(AT_FDCWD, proc_path(fd).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -1;
    hold_ending_signals(true);
    fd = mkostemp(temp_path, O_CLOEXEC);
    temp_named = fd >= 0;
    const mode_t mask = umask(0);
    umask(mask);
    if (fd >= 0 && fchmod(fd, 0666 & ~mask) != 0) {
        close(fd);
        fd = -1;
        unlink(temp_path);
        temp_named = false;
    }
    const int err = errno;
    hold_ending_signals(false);
    errno = err;
    return fd;
}

// Gives the complete new file `fd` the name `target`, replacing a file there
// when `replace` is set, else failing with EEXIST.  Drops the new file on
// failure; closes it.
bool name_file(int fd, const std::string &target, bool replace)
{
    hold_ending_signals(true);
    bool ok;
    if (temp_named) {
        ok = replace ? rename(temp_path, target.c_str()) == 0
                     : renameat2(AT_FDCWD, temp_path, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
        if (!ok && !replace && (errno == EINVAL || errno == ENOSYS)) {
            ok = link(temp_path, target.c_str()) == 0;
            if (ok)
                unlink(temp_path);
        }
    } else {
        const std::string proc = proc_path(fd);
        ok = linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (!ok && errno == EEXIST && replace) {
            // Named under a free temporary name first, then put in place in
            // one step.
            const int t = mkostemp(temp_path, O_CLOEXEC);
            ok = t >= 0 && close(t) == 0 && unlink(temp_path) == 0 &&
                 linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp_path, AT_SYMLINK_FOLLOW) == 0;
            temp_named = ok;
            ok = ok && rename(temp_path, target.c_str()) == 0;
        }
    }
    const int err = errno;
    if (!ok && temp_named)
        unlink(temp_path);
    temp_named = false;
    close(fd);
    hold_ending_signals(false);
    errno = err;
    return ok;
}

// Turns `frame` in a child whose standard output is `fd`; returns its exit
// status, after telling how a child that did not exit ended.
int turn_in_child(const char *frame, int fd, const TurnFrame &turn)
{
    hold_ending_signals(true);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        for (int sig : ending_signals)
            signal(sig, SIG_DFL);
        hold_ending_signals(false);
        // A run killed outright takes its child along.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        if (dup2(fd, 1) < 0)
            _exit(1);
        _exit(turn(frame));
    }
    child = pid;
    hold_ending_signals(false);
    if (pid < 0) {
        fprintf(stderr, "diagonix: %s: %s\n", shown(frame), strerror(errno));
        return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    child = 0;
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "diagonix: %s: %s\n", shown(frame), strsignal(WTERMSIG(status)));
        return 1;
    }
    return WEXITSTATUS(status);
}

// The picture of `frame` to `target`; returns the exit status.
int turn_one(const char *frame, const std::string &target, bool replace, const TurnFrame &turn)
{
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        fprintf(stderr, "diagonix: %s: %s: %s\n", shown(frame), target.c_str(), strerror(EISDIR));
        return 1;
    }
    const int fd = new_file(target);
    if (fd < 0) {
        fprintf(stderr, "diagonix: %s: %s: %s\n", shown(frame), target.c_str(), strerror(errno));
        return 1;
    }
    if (turn_in_child(frame, fd, turn) != 0) {
        hold_ending_signals(true);
        if (temp_named)
            unlink(temp_path);
        temp_named = false;
        close(fd);
        hold_ending_signals(false);
        return 1;
    }
    if (name_file(fd, target, replace))
        return 0;
    if (errno == EEXIST && !replace)
        fprintf(stderr, "diagonix: %s: %s exists; left as it is\n", shown(frame), target.c_str());
    else
        fprintf(stderr, "diagonix: %s: %s: %s\n", shown(frame), target.c_str(), strerror(errno));
    return 1;
}

struct Id {
    dev_t dev;
    ino_t ino;
    bool operator==(const Id &) const = default;
};

} // namespace

int turn_to_file(const char *frame, const char *target, const TurnFrame &turn)
{
    clean_up_on_signals();
    return turn_one(frame, target, true, turn);
}

int turn_into_folder(const std::vector<const char *> &frames, const char *dir, bool overwrite,
                     const TurnFrame &turn)
{
    clean_up_on_signals();
    std::vector<Id> named, made;
    std::vector<std::string> made_names;
    struct stat st;
    for (const char *frame : frames)
        if (stat(frame, &st) == 0)
            named.push_back({st.st_dev, st.st_ino});
    int failed = 0;
    for (const char *frame : frames) {
        const char *slash = strrchr(frame, '/');
        const std::string target = std::string(dir) + "/" + (slash ? slash + 1 : frame);
        const bool exists = lstat(target.c_str(), &st) == 0;
        const bool reached = exists && stat(target.c_str(), &st) == 0;
        const Id id{st.st_dev, st.st_ino};
        const char *why = nullptr;
        if (reached && stat(frame, &st) == 0 && Id{st.st_dev, st.st_ino} == id)
            why = "is the frame itself";
        else if (reached && std::find(named.begin(), named.end(), id) != named.end())
            why = "is a frame named in this run";
        else if ((reached && std::find(made.begin(), made.end(), id) != made.end()) ||
                 std::find(made_names.begin(), made_names.end(), target) != made_names.end())
            why = "is the picture of another frame in this run";
        else if (exists && !overwrite)
            why = "exists";
        if (why) {
            fprintf(stderr, "diagonix: %s: %s %s; left as it is\n", frame, target.c_str(), why);
            failed = 1;
            continue;
        }
        if (turn_one(frame, target, overwrite, turn) != 0) {
            failed = 1;
            continue;
        }
        made_names.push_back(target);
        if (stat(target.c_str(), &st) == 0)
            made.push_back({st.st_dev, st.st_ino});
    }
    return failed;
}
