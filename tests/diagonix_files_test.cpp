// diagonix's pictures written to files: -o for one frame, --dest for a
// folder of them.  A picture appears whole or not at all, every message
// names its frame, and no file is written over that was not meant to be.

#include "diagonix_runs.hpp"
#include "frames.hpp"
#include "run_program.hpp"
#include "work_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class DiagonixFiles : public WorkFolder {
protected:
    // The names in a folder, sorted.
    static std::vector<std::string> names(const std::string &folder)
    {
        std::vector<std::string> list;
        for (const auto &entry : fs::directory_iterator(folder))
            list.push_back(entry.path().filename().string());
        std::sort(list.begin(), list.end());
        return list;
    }
    // The upright picture of a frame file, turned onto standard output.
    static std::string upright(const std::string &frame, const std::vector<std::string> &options = {})
    {
        std::vector<std::string> args = options;
        args.push_back(frame);
        const RunResult res = run_program(DIAGONIX, args);
        EXPECT_EQ(res.status, 0) << res.err;
        return res.out;
    }
};

// Frames good and bad, each to a file of its own with -o, and all of them
// into one folder with --dest: a good frame's picture is the one standard
// output gets, a bad frame is told in one line that names it and leaves no
// file, and --dest goes on to the next frame.
TEST_F(DiagonixFiles, WritesAPictureOnlyForAGoodFrame)
{
    struct Frame {
        const char *name;
        std::string bytes;  // none: the frame is missing
        std::string why;    // what is said of it, behind "diagonix: FRAME: "; none for a good frame
    };
    const std::string good = ppm(6, 6, 255, example_pixels());
    const Frame frames[] = {
        {"good.ppm", good, ""},
        {"deep.ppm", ppm(6, 6, 40000, std::string(6 * 6 * 6, '\1')),
         "Input is 16-bit, diagonix is 8-bit; --16-bit takes it\n"},
        {"truncated.ppm", good.substr(0, good.size() - 40), "Input is truncated: it ends in row 4 of 6.\n"},
        {"not-a-frame.ppm", "P5 6 6 255\n" + std::string(36, '\1'),
         "Input is not a Fuji image processed by morvi. It is a PGM greymap (P5), not a binary PPM (P6).\n"},
        {"missing.ppm", "", "No such file or directory\n"},
    };
    fs::create_directory(dir + "up");
    std::vector<std::string> all = {"--dest", dir + "up"};
    for (const Frame &f : frames) {
        if (!f.bytes.empty())
            write_file(dir + f.name, f.bytes);
        all.push_back(dir + f.name);
    }
    std::string said;
    for (const Frame &f : frames) {
        SCOPED_TRACE(f.name);
        const std::string frame = dir + f.name, target = dir + "up/" + f.name;
        const RunResult res = run_program(DIAGONIX, {"-o", target, frame});
        const std::string line = f.why.empty() ? "" : "diagonix: " + frame + ": " + f.why;
        said += line;
        EXPECT_EQ(res.status, f.why.empty() ? 0 : 1);
        EXPECT_EQ(res.err, line);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(names(dir + "up"), f.why.empty() ? std::vector<std::string>{f.name} : std::vector<std::string>{});
        if (f.why.empty()) {
            EXPECT_TRUE(read_file(target) == upright(frame));
            fs::remove(target);
        }
    }
    const RunResult res = run_program(DIAGONIX, all);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, said);
    EXPECT_EQ(names(dir + "up"), std::vector<std::string>{"good.ppm"});
    EXPECT_TRUE(read_file(dir + "up/good.ppm") == upright(dir + "good.ppm"));
    // Standard input has no name of its own.
    RunOptions piped;
    piped.input = good.substr(0, 30);
    const RunResult from_pipe = run_program(DIAGONIX, {"-o", dir + "up/piped.ppm"}, piped);
    EXPECT_EQ(from_pipe.status, 1);
    EXPECT_EQ(from_pipe.err, "diagonix: standard input: Input is truncated: it ends in row 2 of 6.\n");
    EXPECT_EQ(names(dir + "up"), std::vector<std::string>{"good.ppm"});
}

// What --dest and -o may write over: -o replaces its file once the new
// picture is whole; --dest leaves a file there unless told to --overwrite,
// and never writes over a frame of the run or a picture it made.
TEST_F(DiagonixFiles, WritesOverOnlyWhatItIsAskedTo)
{
    const std::string frame = ppm(6, 6, 255, example_pixels());
    const std::string other = ppm(7, 7, 255, std::string(7 * 7 * 3, '\7'));
    for (const char *folder : {"a", "b", "up"})
        fs::create_directory(dir + folder);
    const std::string a = dir + "a/x.ppm", b = dir + "b/x.ppm", up = dir + "up", old = "an earlier picture";
    write_file(a, frame);
    write_file(b, other);
    const std::string picture = upright(a), other_picture = upright(b);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string then;  // what up/x.ppm holds then: "old", "a", "b"
    };
    const Case cases[] = {
        {"a file there", {"--dest", up, a}, 1, "diagonix: " + a + ": " + up + "/x.ppm exists; left as it is\n", "old"},
        {"a file there, overwrite", {"--dest", up, "--overwrite", a}, 0, "", "a"},
        {"two frames of one name", {"--overwrite", "--dest", up, a, b}, 1,
         "diagonix: " + b + ": " + up + "/x.ppm is the picture of another frame in this run; left as it is\n", "a"},
        {"a frame of the run there", {"--overwrite", "--dest", dir + "b", a, b}, 1,
         "diagonix: " + a + ": " + b + " is a frame named in this run; left as it is\n" + "diagonix: " + b + ": " +
             b + " is the frame itself; left as it is\n",
         "old"},
        {"-o over a file", {"-o", up + "/x.ppm", a}, 0, "", "a"},
        {"-o over a file, a bad frame", {"-o", up + "/x.ppm", dir + "none.ppm"}, 1,
         "diagonix: " + dir + "none.ppm: No such file or directory\n", "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(up + "/x.ppm", old);
        const RunResult res = run_program(DIAGONIX, c.args);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.err, c.err);
        const std::string now = read_file(up + "/x.ppm");
        EXPECT_TRUE(now == (c.then == "a" ? picture : c.then == "b" ? other_picture : old));
        EXPECT_TRUE(read_file(a) == frame && read_file(b) == other) << "a frame changed";
        EXPECT_EQ(names(up), std::vector<std::string>{"x.ppm"});
        EXPECT_EQ(names(dir + "b"), std::vector<std::string>{"x.ppm"});
    }
}

// A run stopped in the middle of a large frame, by a signal or a file-size
// limit: the picture is there whole, or not at all, and no temporary file
// is left; an earlier picture stays until the new one is whole.  Where the
// folder holds no unnamed files, or /proc is not there to name them by, the
// picture is made under a temporary name, which a kill cannot remove.
TEST_F(DiagonixFiles, AStoppedRunLeavesNoPartOfAPicture)
{
    std::mt19937 rng(26);
    const int64_t w = 2000;
    const std::string frame = dir + "big.ppm", target = dir + "up/big.ppm";
    write_file(frame, ppm(w, w, 255, random_frame(rng, w, 10, w - 10, 1)));
    fs::create_directory(dir + "up");
    const std::string picture = upright(frame);
    // Without /proc only as root, and not under the sanitizers, whose
    // runtimes need it.
    const bool can_hide_proc = geteuid() == 0 && !SANITIZED;
    enum Naming { unnamed, no_unnamed_files, no_proc };
    struct Stop {
        int sig;  // 0: a file-size limit of half the picture
        Naming naming;
    };
    const Stop stops[] = {{SIGKILL, unnamed}, {SIGTERM, unnamed},          {SIGTERM, no_unnamed_files},
                          {SIGQUIT, unnamed}, {SIGQUIT, no_unnamed_files}, {SIGQUIT, no_proc},
                          {SIGHUP, no_proc},  {0, unnamed},                {0, no_unnamed_files},
                          {0, no_proc}};
    int stopped = 0;
    for (const bool earlier : {false, true})
        for (const Stop &stop : stops)
            for (const int after_ms : {2, 10, 40, 5000}) {
                if ((stop.naming == no_proc && !can_hide_proc) || (stop.sig == 0 && after_ms != 2))
                    continue;
                SCOPED_TRACE(std::string(stop.sig ? strsignal(stop.sig) : "a file-size limit") + " after " +
                             std::to_string(after_ms) + " ms" + (earlier ? ", over an earlier picture" : "") +
                             (stop.naming == no_unnamed_files ? ", no unnamed files"
                              : stop.naming == no_proc        ? ", no /proc"
                                                              : ""));
                if (earlier)
                    write_file(target, "an earlier picture");
                RunOptions options;
                options.no_unnamed_files = stop.naming == no_unnamed_files;
                options.no_proc = stop.naming == no_proc;
                options.signal_sent = stop.sig;
                options.signal_after_ms = after_ms;
                if (stop.sig == 0)
                    options.file_size_limit = static_cast<long long>(picture.size() / 2);
                options.timeout_seconds = 60;
                const RunResult res = run_program(DIAGONIX, {"-o", target, frame}, options);
                const std::vector<std::string> left = names(dir + "up");
                // A signal may come after the picture is named, before the
                // run ends.
                const bool whole = fs::exists(target) && read_file(target) == picture;
                if (res.status == 0) {
                    EXPECT_TRUE(whole);
                    EXPECT_NE(stop.sig, 0);
                } else {
                    EXPECT_EQ(res.status, stop.sig ? 128 + stop.sig : 1);
                    if (stop.sig == 0) {
                        EXPECT_EQ(res.err, "diagonix: " + frame + ": " + target + ": File too large\n");
                    }
                    stopped += !whole;
                    EXPECT_TRUE(whole || (earlier ? read_file(target) == "an earlier picture" : !fs::exists(target)));
                }
                EXPECT_EQ(left, earlier || whole ? std::vector<std::string>{"big.ppm"} : std::vector<std::string>{})
                    << "a temporary file is left";
                fs::remove(target);
            }
    EXPECT_GT(stopped, 0) << "no run was stopped";
}

// The caller's signals stay as they were: a supervisor that ignores SIGCHLD
// gets an honest status, a run under nohup survives a hang-up, and a signal
// the caller held back stays held back while pictures are named.
TEST_F(DiagonixFiles, KeepsTheCallersSignals)
{
    std::mt19937 rng(27);
    const int64_t w = 2000;
    const std::string good = dir + "good.ppm", bad = dir + "bad.ppm", up = dir + "up";
    const std::string good_bytes = ppm(w, w, 255, random_frame(rng, w, 10, w - 10, 1));
    write_file(good, good_bytes);
    write_file(bad, good_bytes.substr(0, good_bytes.size() / 2));
    fs::create_directory(up);
    const std::string picture = upright(good);
    const std::string truncated = "Input is truncated: it ends in row 1000 of 2000.\n";
    const std::string again = dir + "again.ppm";
    write_file(again, good_bytes);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int ignored, held, sent;
        int status;
        std::string err;
        std::vector<std::string> pictures;  // in up/, each the good frame's
    };
    const Case cases[] = {
        {"-o, SIGCHLD ignored", {"-o", up + "/good.ppm", good}, SIGCHLD, 0, 0, 0, "", {"good.ppm"}},
        {"-o over a picture, SIGCHLD ignored, a bad frame", {"-o", up + "/good.ppm", bad}, SIGCHLD, 0, 0, 1,
         "diagonix: " + bad + ": " + truncated, {"good.ppm"}},
        {"--dest, SIGCHLD ignored", {"--dest", up, good, bad}, SIGCHLD, 0, 0, 1,
         "diagonix: " + bad + ": " + truncated, {"good.ppm"}},
        {"-o, SIGHUP ignored and sent", {"-o", up + "/good.ppm", good}, SIGHUP, 0, SIGHUP, 0, "", {"good.ppm"}},
        {"--dest, SIGINT ignored and sent", {"--dest", up, good}, SIGINT, 0, SIGINT, 0, "", {"good.ppm"}},
        {"--dest, SIGTERM held back and sent", {"--dest", up, good, again}, 0, SIGTERM, SIGTERM, 0, "",
         {"again.ppm", "good.ppm"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(up);
        fs::create_directory(up);
        if (c.args[0] == "-o")
            write_file(up + "/good.ppm", picture);
        RunOptions options;
        if (c.ignored)
            options.ignored_signals = {c.ignored};
        if (c.held)
            options.blocked_signals = {c.held};
        options.signal_sent = c.sent;
        options.signal_after_ms = 5;
        options.timeout_seconds = 60;
        const RunResult res = run_program(DIAGONIX, c.args, options);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.err, c.err);
        EXPECT_EQ(names(up), c.pictures);
        for (const std::string &name : c.pictures)
            EXPECT_TRUE(read_file(up + "/" + name) == picture) << name;
    }
}

} // namespace

namespace {

// Reads all that comes through the FIFO `path` while diagonix writes into
// it; what came, once diagonix is done.  A FIFO that diagonix never opened
// is opened here, so that the reader ends.
class FifoReader {
public:
    explicit FifoReader(std::string path) : path_(std::move(path)), thread_([this] { read_all(); }) {}
    std::string finish()
    {
        if (!opened_.load()) {
            const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
        }
        thread_.join();
        return got_;
    }

private:
    void read_all()
    {
        const int fd = open(path_.c_str(), O_RDONLY);
        opened_.store(true);
        char buf[65536];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
            got_.append(buf, static_cast<size_t>(n));
        if (fd >= 0)
            close(fd);
    }
    std::string path_, got_;
    std::atomic<bool> opened_{false};
    std::thread thread_;
};

} // namespace

// -o writes to what is at its name as a shell's redirection would, or more
// safely: a file is replaced only once the picture is whole, only where the
// user could write it, keeping its mode and owner, and never when it is the
// frame or has other hard links; a link leads to its file and stays; a
// device or FIFO is written into.  As root and, where root runs the tests,
// as another user.
TEST_F(DiagonixFiles, WritesToATargetAsARedirectionWould)
{
    const bool root = geteuid() == 0;
    const int nobody = 65534;
    fs::permissions(dir, fs::perms::all);
    const std::string frame = dir + "f.ppm", bad = dir + "bad.ppm", t = dir + "t.ppm", old = "an earlier picture";
    const std::string frame_bytes = ppm(6, 6, 255, example_pixels());
    write_file(frame, frame_bytes);
    write_file(bad, frame_bytes.substr(0, 60));
    chmod(frame.c_str(), 0644);
    chmod(bad.c_str(), 0644);
    const std::string picture = upright(frame);
    const mode_t mask = umask(0);
    umask(mask);
    // A file of `owner` (-1: the user the run is for) with `mode`.
    auto file = [&](const std::string &path, mode_t mode, int owner) {
        write_file(path, old);
        if (owner >= 0 && root) {
            EXPECT_EQ(chown(path.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner)), 0);
        }
        chmod(path.c_str(), mode);
    };
    struct Case {
        const char *name;
        std::function<void(int user)> make;  // `user`: who runs diagonix, -1 for this process's user
        std::string target, frame;
        bool as_user, as_root;  // the runs it makes sense for
        std::string why;        // behind "diagonix: FRAME: ", or none when the picture is written
        std::function<void(int user)> check;
    };
    auto mode_of = [](const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st : (ADD_FAILURE() << path << " is gone", st);
    };
    auto kept = [&](mode_t mode) {
        return [&, mode](int user) {
            const struct stat st = mode_of(t);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, mode);
            const uid_t owner = root ? static_cast<uid_t>(nobody) : geteuid();
            EXPECT_EQ(st.st_uid, owner) << "user " << user;
            EXPECT_TRUE(read_file(t) == picture);
        };
    };
    auto untouched = [&](int) { EXPECT_EQ(read_file(t), old); };
    const std::string null_node = root ? dir + "null" : "/dev/null";
    const Case cases[] = {
        {"nothing there", [&](int) {}, t, frame, true, true, "",
         [&](int) {
             EXPECT_EQ(mode_of(t).st_mode & 07777, 0666 & ~mask);
             EXPECT_TRUE(read_file(t) == picture);
         }},
        {"a file of the user's", [&](int) { file(t, 0640, nobody); }, t, frame, true, true, "", kept(0640)},
        {"a file of the user's that no one may write", [&](int) { file(t, 0440, nobody); }, t, frame, false, true, "",
         kept(0440)},
        // A write by anyone but root clears the set-user bit; root's keeps it.
        {"a set-user-ID file of the user's", [&](int) { file(t, 04755, nobody); }, t, frame, true, true, "",
         [&](int user) { kept(user >= 0 ? 0755 : 04755)(user); }},
        {"a file of root's, open to all, in a sticky folder",
         [&](int) {
             fs::create_directory(dir + "sticky");
             fs::permissions(dir + "sticky", fs::perms::all | fs::perms::sticky_bit);
             file(dir + "sticky/t.ppm", 0666, 0);
         },
         dir + "sticky/t.ppm", frame, true, false,
         dir + "sticky/t.ppm: cannot be replaced in its folder: Operation not permitted\n",
         [&](int) {
             EXPECT_EQ(read_file(dir + "sticky/t.ppm"), old);
             fs::remove_all(dir + "sticky");
         }},
        {"a file the user may not write", [&](int) { file(t, 0644, 0); }, t, frame, true, false,
         t + ": Permission denied\n", untouched},
        {"a link to a file", [&](int) {
             file(dir + "real.ppm", 0600, nobody);
             fs::create_symlink("real.ppm", t);
         },
         t, frame, true, true, "",
         [&](int) {
             EXPECT_TRUE(fs::is_symlink(t));
             EXPECT_TRUE(read_file(dir + "real.ppm") == picture);
             EXPECT_EQ(mode_of(dir + "real.ppm").st_mode & 07777, 0600u);
             fs::remove(dir + "real.ppm");
         }},
        {"a link to no file", [&](int) { fs::create_symlink("made.ppm", t); },
         t, frame, true, true, "",
         [&](int) {
             EXPECT_TRUE(fs::is_symlink(t));
             EXPECT_TRUE(read_file(dir + "made.ppm") == picture);
             fs::remove(dir + "made.ppm");
         }},
        {"a file with another hard link", [&](int) {
             file(t, 0666, nobody);
             fs::remove(dir + "other.ppm");
             fs::create_hard_link(t, dir + "other.ppm");
         },
         t, frame, true, true, t + " has other hard links; left as it is\n",
         [&](int user) {
             untouched(user);
             fs::remove(dir + "other.ppm");
         }},
        {"a folder", [&](int) { fs::create_directory(t); }, t, frame, true, true,
         t + ": Is a directory\n", [&](int) { fs::remove(t); }},
        {"a device", [&](int) {
             if (root && !fs::exists(null_node)) {
                 ASSERT_EQ(mknod(null_node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
                 chmod(null_node.c_str(), 0666);
             }
         },
         null_node, frame, true, true, "", [&](int) { EXPECT_TRUE(S_ISCHR(mode_of(null_node).st_mode)); }},
    };
    std::vector<int> users = {-1};
    if (root && reachable_by_anyone(DIAGONIX))
        users.push_back(nobody);
    for (const int user : users)
        for (const Case &c : cases) {
            if (user >= 0 ? !c.as_user : root ? !c.as_root : !c.as_user)
                continue;
            SCOPED_TRACE(std::string(c.name) + (user >= 0 ? ", as another user" : ""));
            fs::remove(t);
            c.make(user);
            RunOptions options;
            options.as_user = user;
            const RunResult res = run_program(DIAGONIX, {"-o", c.target, c.frame}, options);
            EXPECT_EQ(res.status, c.why.empty() ? 0 : 1);
            EXPECT_EQ(res.err, c.why.empty() ? "" : "diagonix: " + c.frame + ": " + c.why);
            c.check(user);
            EXPECT_TRUE(read_file(frame) == frame_bytes) << "the frame changed";
            for (const auto &entry : fs::directory_iterator(dir))
                EXPECT_EQ(entry.path().filename().string().find("diagonix."), std::string::npos)
                    << "a temporary file is left";
        }

    // The frame itself, by any path, is never written over.
    fs::create_directory(dir + "sub");
    fs::create_symlink("f.ppm", dir + "link-to-frame.ppm");
    fs::create_hard_link(frame, dir + "frame-again.ppm");
    for (const std::string &path : {frame, dir + "./f.ppm", dir + "sub/../f.ppm", dir + "link-to-frame.ppm",
                                    dir + "frame-again.ppm"}) {
        const RunResult res = run_program(DIAGONIX, {"-o", path, frame});
        EXPECT_EQ(res.status, 1) << path;
        EXPECT_EQ(res.err, "diagonix: " + frame + ": " + path + " is the frame itself; left as it is\n");
        EXPECT_TRUE(read_file(frame) == frame_bytes) << path;
    }
    RunOptions on_stdin;
    on_stdin.stdin_path = frame;
    RunResult res = run_program(DIAGONIX, {"-o", "/dev/stdin"}, on_stdin);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "diagonix: standard input: /dev/stdin is the frame itself; left as it is\n");
    EXPECT_TRUE(read_file(frame) == frame_bytes);

    // A FIFO gets the picture, or for a refused frame nothing, and stays.
    const std::string fifo = dir + "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    for (const std::string &which : {frame, bad}) {
        FifoReader reader(fifo);
        RunOptions options;
        options.timeout_seconds = 60;
        res = run_program(DIAGONIX, {"-o", fifo, which}, options);
        const std::string got = reader.finish();
        EXPECT_EQ(res.status, which == frame ? 0 : 1) << res.err;
        EXPECT_TRUE(got == (which == frame ? picture : "")) << which;
        EXPECT_TRUE(S_ISFIFO(mode_of(fifo).st_mode));
    }
    // A FIFO under --dest whose reader goes away fails that frame, and the
    // next one is turned.
    std::mt19937 rng(28);
    fs::create_directory(dir + "frames");
    fs::create_directory(dir + "out");
    write_file(dir + "frames/big.ppm", ppm(2000, 2000, 255, random_frame(rng, 2000, 10, 1990, 1)));
    write_file(dir + "frames/small.ppm", frame_bytes);
    ASSERT_EQ(mkfifo((dir + "out/big.ppm").c_str(), 0666), 0);
    std::thread leaving([&] {
        const int fd = open((dir + "out/big.ppm").c_str(), O_RDONLY);
        char some[100];
        EXPECT_GT(read(fd, some, sizeof some), 0);
        close(fd);
    });
    RunOptions options;
    options.timeout_seconds = 60;
    res = run_program(DIAGONIX, {"--dest", dir + "out", "--overwrite", dir + "frames/big.ppm", dir + "frames/small.ppm"},
                      options);
    leaving.join();
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "diagonix: " + dir + "frames/big.ppm: " + dir + "out/big.ppm: Broken pipe\n");
    EXPECT_TRUE(read_file(dir + "out/small.ppm") == picture);
}

// A picture is named only once its file is closed without an error, as a
// network file system may report a failed write only then; the earlier
// picture stays, and no temporary is left, whether the new file is unnamed
// or has a temporary name.
TEST_F(DiagonixFiles, NamesAPictureOnlyOnceItIsClosed)
{
    const std::string frame = dir + "f.ppm", target = dir + "up.ppm";
    write_file(frame, ppm(6, 6, 255, example_pixels()));
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "under a temporary name");
        write_file(target, "an earlier picture");
        RunOptions options;
        options.failing_close = true;
        options.no_unnamed_files = !unnamed;
        const RunResult res = run_program(DIAGONIX, {"-o", target, frame}, options);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, "diagonix: " + frame + ": " + target + ": Input/output error\n");
        EXPECT_EQ(read_file(target), "an earlier picture");
        EXPECT_EQ(names(dir), (std::vector<std::string>{"f.ppm", "up.ppm"}));
    }
}

// A picture made under a temporary name, where the folder holds no unnamed
// files, is never readable by more than the file it replaces: its owner
// alone while it is written, then that file's mode.
TEST_F(DiagonixFiles, KeepsAPictureToItselfUntilItIsNamed)
{
    std::mt19937 rng(29);
    const std::string frame = dir + "f.ppm", target = dir + "up.ppm";
    write_file(frame, ppm(2000, 2000, 255, random_frame(rng, 2000, 10, 1990, 1)));
    int seen = 0;
    for (int attempt = 0; attempt < 10 && seen == 0; attempt++) {
        write_file(target, "a private picture");
        chmod(target.c_str(), 0640);
        mode_t modes = 0;
        RunOptions options;
        options.no_unnamed_files = true;
        options.timeout_seconds = 60;
        std::atomic<bool> done{false};
        std::thread watch([&] {
            while (!done.load())
                for (const auto &entry : fs::directory_iterator(dir)) {
                    struct stat st;
                    if (entry.path().filename().string().starts_with("diagonix.") &&
                        stat(entry.path().c_str(), &st) == 0) {
                        modes |= st.st_mode & 0777;
                        seen++;
                    }
                }
        });
        const RunResult res = run_program(DIAGONIX, {"-o", target, frame}, options);
        done.store(true);
        watch.join();
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(modes & ~mode_t{0640}, 0u) << "the temporary picture could be read by others";
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    }
    EXPECT_GT(seen, 0) << "the temporary picture was never seen";
}
