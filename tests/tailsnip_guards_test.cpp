// What tailsnip never does to a photographer's files, whatever the options:
// replace a file it was not asked to, cut a file it cannot give back its
// times or that changed under it, wait forever on a file that is no regular
// file, or lose the record of what it changed.

#include "crw_files.hpp"
#include "run_program.hpp"
#include "tailsnip_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/inotify.h>
#include <poll.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int64_t heap_end = 700000;
const std::string removed = ": 300 bytes removed behind the root heap's end at byte 700000";
const std::string would = ": 300 bytes would be removed behind the root heap's end at byte 700000\n";

// --dest writes no file over another: not over one already there unless
// --overwrite says so, and never over a file named in the run or a copy the
// run made, which would leave one picture in the place of two.
TEST_F(Tailsnip, DestNeverReplacesWhatItWasNotAskedTo)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;  // A, B, C: a/x.crw, b/x.crw, c/x.crw; OUT: the folder out
        int status;
        std::string out, err;
        std::string out_x;  // what out/x.crw then holds: "A", "C", "old" or "" for nothing
    };
    const std::string a = "a/x.crw", b = "b/x.crw", c = "c/x.crw";
    const Case cases[] = {
        {"a file there", {"--dest", "OUT", "A"}, 1, "", "A: OUT/x.crw exists; left as it is\n", "old"},
        {"a file there, dry run", {"--dry-run", "--dest", "OUT", "A"}, 1, "", "A: OUT/x.crw exists; left as it is\n",
         "old"},
        {"a file there, overwrite", {"--dest", "OUT", "--overwrite", "A"}, 0, "A" + removed + "; copy in OUT/x.crw\n",
         "", "A"},
        {"another input there", {"--dest", "b", "A", "B"}, 1, "",
         "A: b/x.crw is a file named in this run; left as it is\n"
         "B: the destination is the file itself; left as it is\n", "old"},
        {"another input there, overwrite", {"--overwrite", "--dest", "b", "A", "B"}, 1, "",
         "A: b/x.crw is a file named in this run; left as it is\n"
         "B: the destination is the file itself; left as it is\n", "old"},
        {"two inputs of one name, overwrite", {"--overwrite", "--dest", "OUT", "A", "C"}, 1,
         "A" + removed + "; copy in OUT/x.crw\n", "C: OUT/x.crw is the copy of another file in this run; left as it is\n",
         "A"},
        {"two inputs of one name, dry run", {"--dry-run", "--dest", "OUT", "--overwrite", "A", "C"}, 1, "A" + would,
         "C: OUT/x.crw is the copy of another file in this run; left as it is\n", "old"},
        {"--overwrite alone", {"--overwrite", "A"}, 1, "", "tailsnip: --overwrite goes with --dest\n", "old"},
    };
    const std::string old = "another photograph, 900 kB";
    const fs::path back = fs::current_path();
    fs::current_path(dir);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (const char *folder : {"a", "b", "c", "OUT"})
            fs::create_directories(folder);
        write_file(a, crw(heap_end + 300, heap_end));
        write_file(b, crw(900000, 899000, 4, false));
        write_file(c, crw(heap_end + 300, heap_end, 5));
        write_file("OUT/x.crw", old);
        if (k.out_x == "A" && k.name == std::string("two inputs of one name, overwrite"))
            fs::remove("OUT/x.crw");
        const std::string original_b = read_file(b);
        auto fill = [&](std::string text) {
            for (const auto &[from, to] : {std::pair{"A", a}, {"B", b}, {"C", c}})
                for (size_t at = 0; (at = text.find(std::string(from) + ":", at)) != std::string::npos;
                     at += to.size())
                    text.replace(at, 1, to);
            return text;
        };
        std::vector<std::string> args;
        for (const std::string &w : k.args)
            args.push_back(w == "A" ? a : w == "B" ? b : w == "C" ? c : w);
        const RunResult res = run_program(TAILSNIP, args);
        EXPECT_EQ(res.status, k.status);
        EXPECT_EQ(res.out, fill(k.out));
        EXPECT_EQ(res.err, fill(k.err));
        EXPECT_TRUE(read_file(b) == original_b) << "b/x.crw changed";
        const std::string x = read_file("OUT/x.crw");
        EXPECT_TRUE(k.out_x == "A" ? x == read_file(a).substr(0, heap_end) : x == old) << k.out_x;
        for (const char *folder : {"a", "b", "c", "OUT"}) {
            EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1) << folder;
            fs::remove_all(folder);
        }
    }
    fs::current_path(back);
}

// A cut in place by a user who may write the file but does not own it: the
// file's times could not be given back, so it is not cut at all.  A file
// the user may not write is refused the same way by a dry run as by the cut.
TEST_F(Tailsnip, CutsInPlaceOnlyWhatItCanGiveBackItsTimes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run tailsnip as another user on a file root owns";
    if (!reachable_by_anyone(TAILSNIP))
        GTEST_SKIP() << TAILSNIP << " lies where another user cannot run it";
    fs::permissions(dir, fs::perms::all);
    struct Case {
        mode_t mode;
        std::vector<std::string> options;
        std::string why;
    };
    const std::string times = "its times cannot be kept: Operation not permitted; left as it is";
    const Case cases[] = {
        {0666, {"--in-place"}, times},
        {0666, {"--dry-run", "--in-place"}, times},
        {0644, {"--in-place"}, "Permission denied"},
        {0644, {"--dry-run", "--in-place"}, "Permission denied"},
    };
    const std::string in = dir + "y.crw", bytes = crw(heap_end + 300, heap_end);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options.size() == 2 ? "dry run" : "cut");
        write_file(in, bytes);
        chmod(in.c_str(), c.mode);
        const timespec old_times[2] = {{1577934245, 0}, {1577934245, 0}};
        utimensat(AT_FDCWD, in.c_str(), old_times, 0);
        RunOptions nobody;
        nobody.as_user = 65534;
        std::vector<std::string> args = c.options;
        args.push_back(in);
        const RunResult res = run_program(TAILSNIP, args, nobody);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, in + ": " + c.why + "\n");
        struct stat st;
        ASSERT_EQ(stat(in.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, heap_end + 300);
        EXPECT_EQ(st.st_mtim.tv_sec, 1577934245);
    }
}

// A file that changes between the search and the cut, by a new hard link or
// a rewrite of the same size, is left as it is.  The search of the large
// sparse file takes long enough for the change to come before its end.
TEST_F(Tailsnip, CutsInPlaceNothingThatChangedSinceItWasRead)
{
    const int64_t size = 1300000000, end = 1000000000;
    const std::string in = dir + "big.crw";
    struct Case {
        const char *name;
        std::function<void()> change;
        std::string why;
    };
    const Case cases[] = {
        {"a new link", [&] { fs::create_hard_link(in, dir + "other.crw"); }, "has other hard links; left as it is"},
        {"a swap for another file of the same size",
         [&] {
             write_sparse_crw(dir + "swap.crw", size, end);
             fs::rename(dir + "swap.crw", in);
         },
         "was replaced by another file while being read; left as it is"},
        {"a rewrite of the same size",
         [&] {
             const int fd = open(in.c_str(), O_WRONLY);
             EXPECT_EQ(pwrite(fd, "x", 1, 100), 1);
             close(fd);
         },
         "file changed while being read; left as it is"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir + "other.crw");
        write_sparse_crw(in, size, end);
        // The change comes once tailsnip has read the file's first bytes,
        // after it took the file's state and before its search is done,
        // however slowly it starts (as under an emulator).
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, in.c_str(), IN_ACCESS), 0);
        RunOptions options;
        options.while_running = [&] {
            pollfd read_once{watch, POLLIN, 0};
            EXPECT_EQ(poll(&read_once, 1, 60000), 1) << "tailsnip never read the file";
            c.change();
        };
        const RunResult res = run_program(TAILSNIP, {"--in-place", in}, options);
        close(watch);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, in + ": " + c.why + "\n");
        EXPECT_EQ(fs::file_size(in), static_cast<uintmax_t>(size));
    }
}

// No copy beside its file takes the place of a file named in the run,
// whatever the order of the names, in every mode that writes such a copy
// and in a dry run of it; the file named still gets its own copy.
TEST_F(Tailsnip, NoCopyReplacesAFileNamedInTheRun)
{
    const std::string b = dir + "b.crw", copy = b + ".clean", link = dir + "link.crw";
    const std::string b_bytes = crw(heap_end + 300, heap_end), copy_bytes = crw(heap_end, heap_end);
    write_file(b, b_bytes);
    write_file(copy, copy_bytes);
    fs::create_symlink("b.crw.clean", link);
    const std::string refused = b + ": " + copy + " is a file named in this run; left as it is\n";
    const std::string nothing = ": nothing trails the root heap's end at byte 700000";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
        std::string made;  // the copy of the file named, when one is written
    };
    const Case cases[] = {
        {{b, copy}, 0, "", refused + "Writing " + copy + ".clean\n", copy + ".clean"},
        {{copy, b}, 1, "", "Writing " + copy + ".clean\n" + refused, copy + ".clean"},
        {{b, link}, 0, "", refused + "Writing " + link + ".clean\n", link + ".clean"},
        {{"--preserve", b, copy}, 1, copy + nothing + "; copied whole to " + copy + ".clean\n", refused,
         copy + ".clean"},
        {{"--preserve", copy, b}, 1, copy + nothing + "; copied whole to " + copy + ".clean\n", refused,
         copy + ".clean"},
        {{"--dry-run", b, copy}, 1, copy + nothing + "\n", refused, ""},
        {{"--dry-run", copy, b}, 1, copy + nothing + "\n", refused, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult res = run_program(TAILSNIP, c.args);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.out, c.out);
        EXPECT_EQ(res.err, c.err);
        EXPECT_TRUE(read_file(copy) == copy_bytes) << "a file named in the run was replaced";
        EXPECT_TRUE(read_file(b) == b_bytes);
        EXPECT_TRUE(fs::is_symlink(link));
        std::vector<std::string> expected = {"b.crw", "b.crw.clean", "link.crw"}, left;
        if (!c.made.empty()) {
            EXPECT_TRUE(read_file(c.made) == copy_bytes);
            expected.push_back(fs::path(c.made).filename().string());
        }
        for (const auto &entry : fs::directory_iterator(dir))
            left.push_back(entry.path().filename().string());
        std::sort(expected.begin(), expected.end());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, expected);
        if (!c.made.empty())
            fs::remove(c.made);
    }
}

// A FIFO, a device, a socket or a folder under a raw file's name is refused
// in one line in every mode, at once: a FIFO would otherwise wait for a
// writer that never comes.
TEST_F(Tailsnip, RefusesWhatIsNoRegularFile)
{
    const std::string fifo = dir + "fifo.crw", sock = dir + "socket.crw", folder = dir + "folder.crw";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    fs::create_directory(folder);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    sock.copy(addr.sun_path, sock.size());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    fs::create_directory(dir + "out");
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--dry-run"}, {"--in-place"}, {"--dest", dir + "out"}, {"--dry-run", "--in-place"}};
    const std::pair<std::string, std::string> files[] = {{fifo, "not a regular file"},
                                                         {"/dev/null", "not a regular file"},
                                                         {sock, "not a regular file"},
                                                         {folder, "Is a directory"}};
    const std::vector<std::string> before = names();
    for (const auto &mode : modes)
        for (const auto &[name, why] : files) {
            SCOPED_TRACE(name + " after " + std::to_string(mode.size()) + " option words");
            std::vector<std::string> args = mode;
            args.push_back(name);
            RunOptions limited;
            limited.timeout_seconds = 20;
            const RunResult res = run_program(TAILSNIP, args, limited);
            EXPECT_EQ(res.status, 1);
            EXPECT_EQ(res.out, "");
            EXPECT_EQ(res.err, name + ": " + why + "\n");
            EXPECT_EQ(names(), before);
            EXPECT_TRUE(fs::is_empty(dir + "out"));
        }
    close(s);
}

// Each outcome line is out as soon as its file is done, so that a run
// stopped later still leaves the record of every file it changed; and a
// standard output that fails is told, with status 1.
TEST_F(Tailsnip, KeepsTheRecordOfWhatItChanged)
{
    const std::string first = dir + "a.crw", big = dir + "big.crw";
    write_file(first, crw(heap_end + 300, heap_end));
    // A sparse file whose 4 GB of holes the search walks through for
    // seconds.
    write_sparse_crw(big, int64_t{4} << 30, 0);
    RunOptions stopped;
    stopped.signal_sent = SIGKILL;
    stopped.signal_when = first + ":";
    stopped.timeout_seconds = 60;
    RunResult res = run_program(TAILSNIP, {"--in-place", first, big}, stopped);
    EXPECT_EQ(res.status, 128 + SIGKILL);
    EXPECT_EQ(res.out, first + removed + "\n");
    EXPECT_EQ(fs::file_size(first), static_cast<uintmax_t>(heap_end));

    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--dry-run", first}, std::vector<std::string>{"--help"}}) {
        RunOptions full;
        full.stdout_path = "/dev/full";
        res = run_program(TAILSNIP, args, full);
        EXPECT_EQ(res.status, 1) << args[0];
        EXPECT_EQ(res.err, "tailsnip: standard output: No space left on device\n") << args[0];
    }
}

} // namespace
