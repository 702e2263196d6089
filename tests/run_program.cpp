#include "run_program.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <ctime>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <grp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Makes, for this process and its children, copy_file_range fail with ENOSYS,
// opening an unnamed file fail with EOPNOTSUPP, starting a thread fail with
// EAGAIN, and closing a descriptor above the lowest free one fail with EIO,
// as the options ask.
bool deny_calls(const RunOptions &options)
{
    const bool no_copy = options.no_kernel_copy, no_unnamed = options.no_unnamed_files;
    std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    if (options.failing_close) {
        // close of a descriptor above the lowest that is free once the
        // program starts, those closed on exec being free then; the
        // descriptor stays open.
        int lowest = 0;
        for (int flags; (flags = fcntl(lowest, F_GETFD)) >= 0 && !(flags & FD_CLOEXEC);)
            lowest++;
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 4));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, static_cast<unsigned>(lowest), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    }
    if (options.no_threads) {
        // Both ways of starting a thread: the child never starts a process.
        for (const unsigned call : {unsigned{__NR_clone3}, unsigned{__NR_clone}}) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)));
        }
    }
    if (no_copy) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_copy_file_range, 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
    }
    if (no_unnamed) {
        // openat with the unnamed-file bit in its flags, the third argument.
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 4));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
        filter.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_TMPFILE & ~O_DIRECTORY));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Puts an empty folder over /proc for this process and its children, in a
// mount namespace of their own.
bool hide_proc()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/proc", "tmpfs", MS_RDONLY, "size=4k") == 0;
}

void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

// Opens a pseudo-terminal: the master, and the terminal end for the child.
void open_terminal(int *master, int *terminal)
{
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(*master >= 0 && grantpt(*master) == 0 && unlockpt(*master) == 0, "posix_openpt");
    *terminal = open(ptsname(*master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(*terminal >= 0, "open terminal");
}

} // namespace

RunResult run_program(const std::string &path, const std::vector<std::string> &args,
                      const RunOptions &options)
{
    signal(SIGPIPE, SIG_IGN);  // a child that exits early must not end the test
    int in[2], out[2], err[2];
    check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
          "pipe");
    // A terminal on either side takes the place of the pipe's child end; the
    // master of an input terminal stays open, silent, until the child ends.
    int in_master = -1;
    if (options.stdin_tty) {
        close(in[0]);
        open_terminal(&in_master, &in[0]);
    }
    if (options.stdout_tty) {
        close(out[0]);
        close(out[1]);
        open_terminal(&out[0], &out[1]);
    }
    std::vector<char *> argv;
    // A program under test built for another processor is started by its
    // emulator.
    const std::string emulator = TEST_EMULATOR;
    const bool emulated = !emulator.empty() && (":" + std::string(PROGRAMS_UNDER_TEST) + ":").find(":" + path + ":") !=
                                                   std::string::npos;
    const std::string &file = emulated ? emulator : path;
    // With no command-line words at all, the program sees one empty word,
    // as Linux gives it; an emulator is asked for just that.
    static char empty[] = "", set_argv0[] = "-0";
    if (emulated)
        argv.push_back(const_cast<char *>(emulator.c_str()));
    if (emulated && options.no_arguments) {
        argv.push_back(set_argv0);
        argv.push_back(empty);
        argv.push_back(const_cast<char *>(path.c_str()));
    }
    if (!options.no_arguments) {
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);

    // Closed for the parent when the child has started the program: the
    // clock, and the signals, start then, not while the child still sets
    // itself up (with the caller's signals not yet ignored).
    int started[2];
    check(pipe2(started, O_CLOEXEC) == 0, "pipe");
    pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        close(started[0]);
        if (options.stdin_path.empty()) {
            dup2(in[0], 0);
        } else {
            int fd = open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                _exit(126);
            dup2(fd, 0);
        }
        if (options.stdout_path.empty()) {
            dup2(out[1], 1);
        } else {
            int fd = open(options.stdout_path.c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC | (options.stdout_append ? O_APPEND : O_TRUNC), 0644);
            if (fd < 0)
                _exit(126);
            dup2(fd, 1);
        }
        dup2(err[1], 2);
        if (options.file_size_limit >= 0) {
            rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        for (const std::string &setting : options.env)
            putenv(const_cast<char *>(setting.c_str()));
        if (options.one_processor) {
            cpu_set_t one;
            CPU_ZERO(&one);
            const int here = sched_getcpu();
            CPU_SET(static_cast<size_t>(here < 0 ? 0 : here), &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0)
                _exit(126);
        }
        // A signal that ends the child with a core, such as a quit, leaves
        // none behind.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (options.no_proc && !hide_proc())
            _exit(126);
        if (options.as_user >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.as_user)) != 0 ||
                                     setuid(static_cast<uid_t>(options.as_user)) != 0))
            _exit(126);
        if ((options.no_kernel_copy || options.no_unnamed_files || options.no_threads ||
             options.failing_close) &&
            !deny_calls(options))
            _exit(126);
        signal(SIGPIPE, SIG_DFL);
        for (int sig : options.ignored_signals)
            signal(sig, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : options.blocked_signals)
            sigaddset(&blocked, sig);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        for (int fd : options.closed_descriptors)
            close(fd);
        // In a pid namespace of its own the program is the first process,
        // started by this child, which passes on how it ended.
        if (options.new_pid_namespace) {
            if (unshare(CLONE_NEWPID) != 0)
                _exit(126);
            const pid_t inner = fork();
            if (inner < 0)
                _exit(126);
            if (inner > 0) {
                close(started[1]);
                for (int fd = 0; fd <= 2; fd++)
                    close(fd);
                int status;
                while (waitpid(inner, &status, 0) < 0)
                    if (errno != EINTR)
                        _exit(126);
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
        }
        execvp(file.c_str(), argv.data());  // a name without a slash is looked up on PATH
        _exit(127);
    }
    close(started[1]);
    char ignored;
    while (read(started[0], &ignored, 1) < 0 && errno == EINTR)
        ;
    close(started[0]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The input goes in as the child takes it, so that a child that stops
    // reading cannot hold the loop below, and its timeout, in a write.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    if (options.while_running)
        options.while_running();

    RunResult result;
    size_t written = 0;
    int held_input = -1;
    auto input_done = [&] {
        if (options.keep_input_open)
            held_input = in[1];
        else
            close(in[1]);
        in[1] = -1;
    };
    if (options.input.empty())
        input_done();
    bool out_open = true, err_open = true, signalled = false, timed_out = false;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (out_open || err_open || in[1] >= 0) {
        pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                         {err_open ? err[0] : -1, POLLIN, 0},
                         {in[1], POLLOUT, 0}};
        const int ready =
            poll(fds, 3, options.signal_after_ms > 0 && !signalled ? 5 : options.timeout_seconds > 0 ? 100 : -1);
        if (ready < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long ran_ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (options.timeout_seconds > 0 && !timed_out && ran_ms >= options.timeout_seconds * 1000LL) {
            kill(pid, SIGKILL);
            timed_out = true;
        }
        char buf[65536];
        for (int i = 0; i < 2; i++) {
            if (!fds[i].revents)
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                (i == 0 ? out_open : err_open) = false;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
        if (!signalled && options.signal_sent &&
            ((!options.signal_when.empty() && (result.err.find(options.signal_when) != std::string::npos ||
                                               result.out.find(options.signal_when) != std::string::npos)) ||
             (options.signal_after_ms > 0 && ran_ms >= options.signal_after_ms))) {
            kill(pid, options.signal_sent);
            signalled = true;
        }
        if (fds[2].revents) {
            ssize_t n = write(in[1], options.input.data() + written,
                              options.input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN) || written == options.input.size())
                input_done();
        }
    }
    int status = 0;
    check(waitpid(pid, &status, 0) == pid, "waitpid");
    if (in_master >= 0)
        close(in_master);
    if (held_input >= 0)
        close(held_input);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // An emulator tells of a signal that ended the program in a line of its
    // own, which the program never wrote.
    const std::string emulator_line = "qemu: uncaught target signal ";
    const size_t told = result.err.rfind(emulator_line);
    if (emulated && WIFSIGNALED(status) && told != std::string::npos &&
        (told == 0 || result.err[told - 1] == '\n')) {
        const size_t end = result.err.find('\n', told);
        result.err.erase(told, end == std::string::npos ? std::string::npos : end + 1 - told);
    }
    return result;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

bool check_with_other_readers()
{
    return getenv("RAWTOOLS_INTEROP") != nullptr;
}

bool reachable_by_anyone(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH))
        return false;
    for (std::filesystem::path p = std::filesystem::absolute(path).parent_path(); p != p.root_path();
         p = p.parent_path())
        if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
    return true;
}

std::string temp_path(const std::string &stem)
{
    static int count;
    return testing::TempDir() + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}
