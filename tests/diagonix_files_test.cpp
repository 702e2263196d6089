// diagonix's pictures written to files: -o for one frame, --dest for a
// folder of them.  A picture appears whole or not at all, every message
// names its frame, and no file is written over that was not meant to be.

#include "diagonix_files.hpp"
#include "diagonix_runs.hpp"
#include "frames.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace {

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
        {"a folder named as a frame", {"--dest", up, dir + "a", dir + "b/"}, 1,
         "diagonix: " + dir + "a: Is a directory\ndiagonix: " + dir + "b/: Is a directory\n", "old"},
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

