// Runs a program as a child process and collects what it did: the bytes it
// wrote on standard output and standard error, and how it ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct RunOptions {
    std::string input;            // bytes given on standard input
    std::string stdin_path;       // when set, standard input is this file instead
    std::string stdout_path;      // when set, standard output goes to this file
    bool stdout_append = false;   // that file is added to, as by >>, not emptied first
    long long file_size_limit = -1;  // RLIMIT_FSIZE for the child, whose SIGXFSZ is left as it was
    bool no_arguments = false;    // start the child with no command-line words at all
    bool no_kernel_copy = false;  // copy_file_range fails with ENOSYS, as on old kernels
    bool no_unnamed_files = false;  // opening an unnamed file (O_TMPFILE) fails with EOPNOTSUPP
    bool no_threads = false;      // starting a thread fails with EAGAIN; the child must not fork
    bool no_proc = false;         // /proc is an empty folder, as in a container or chroot (needs root)
    int as_user = -1;             // the child runs as this user and group id (needs root)
    bool one_processor = false;   // the child may run on the processor it starts on, and no other
    std::vector<std::string> env;  // NAME=value settings added to the child's environment
    bool stdin_tty = false;       // standard input is a pseudo-terminal that types nothing
    bool stdout_tty = false;      // standard output is a pseudo-terminal; what it shows lands in out
    std::string signal_when;      // once standard error or output holds this text, the child gets signal_sent
    int signal_after_ms = 0;      // or once the program has run this long
    int signal_sent = 0;
    int timeout_seconds = 0;      // the child is killed (SIGKILL) when it runs longer; 0: no limit
    std::function<void()> while_running;  // called once the child has started
    std::vector<int> ignored_signals;     // the child starts with these ignored, as nohup or a supervisor starts it
    std::vector<int> blocked_signals;     // the child starts with these held back (blocked)
    bool failing_close = false;           // closing any descriptor above the lowest free one at the start fails
                                          // with EIO, as on a network file system: the program's own second
                                          // file on (the loader reuses the lowest)
    std::vector<int> closed_descriptors;  // the child starts with these of 0, 1 and 2 closed
    bool keep_input_open = false;  // the input pipe stays open, never ending, until the child has ended
    bool new_pid_namespace = false;  // the program runs in a pid namespace of its own, with the
                                     // system's /proc still mounted (needs root); no signals are sent
};

struct RunResult {
    int status = -1;   // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

RunResult run_program(const std::string &path, const std::vector<std::string> &args,
                      const RunOptions &options = {});

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// True when the tests also check outputs with independent readers (netpbm,
// exiftool, exiv2).
bool check_with_other_readers();

// A file name in the test temporary folder that no other call returns.
std::string temp_path(const std::string &stem);

// Whether any user may reach and run the file at `path`: every folder on the
// way open to others, the file readable and runnable by them.
bool reachable_by_anyone(const std::string &path);
