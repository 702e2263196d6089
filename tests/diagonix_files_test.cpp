// diagonix's pictures written to files: -o for one frame, --dest for a
// folder of them.  A picture appears whole or not at all, every message
// names its frame, and no file is written over that was not meant to be.

#include "diagonix_runs.hpp"
#include "frames.hpp"
#include "run_program.hpp"
#include "work_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>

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
        {"not-a-frame.ppm", "P5 6 6 255\n" + std::string(36, '\1'), rejection},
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

// A run stopped in the middle of a large frame: the picture is there whole,
// or not at all, and no temporary file is left; an earlier picture stays
// until the new one is whole.  Where the folder holds no unnamed files, the
// picture is made under a temporary name, which a kill cannot remove.
TEST_F(DiagonixFiles, AStoppedRunLeavesNoPartOfAPicture)
{
    std::mt19937 rng(26);
    const int64_t w = 2000;
    const std::string frame = dir + "big.ppm", target = dir + "up/big.ppm";
    write_file(frame, ppm(w, w, 255, random_frame(rng, w, 10, w - 10, 1)));
    fs::create_directory(dir + "up");
    const std::string picture = upright(frame);
    int stopped = 0;
    for (const bool earlier : {false, true})
        for (const auto &[sig, named] : {std::pair{SIGKILL, false}, {SIGTERM, false}, {SIGTERM, true}})
            for (const int after_ms : {2, 10, 40, 5000}) {
                SCOPED_TRACE(std::string(strsignal(sig)) + " after " + std::to_string(after_ms) + " ms" +
                             (earlier ? ", over an earlier picture" : "") + (named ? ", named" : ""));
                if (earlier)
                    write_file(target, "an earlier picture");
                RunOptions options;
                options.no_unnamed_files = named;
                options.signal_sent = sig;
                options.signal_after_ms = after_ms;
                options.timeout_seconds = 60;
                const RunResult res = run_program(DIAGONIX, {"-o", target, frame}, options);
                const std::vector<std::string> left = names(dir + "up");
                // A signal may come after the picture is named, before the
                // run ends.
                const bool whole = fs::exists(target) && read_file(target) == picture;
                if (res.status == 0) {
                    EXPECT_TRUE(whole);
                } else {
                    EXPECT_EQ(res.status, 128 + sig);
                    stopped += !whole;
                    EXPECT_TRUE(whole || (earlier ? read_file(target) == "an earlier picture" : !fs::exists(target)));
                }
                EXPECT_EQ(left, earlier || whole ? std::vector<std::string>{"big.ppm"} : std::vector<std::string>{})
                    << "a temporary file is left";
                fs::remove(target);
            }
    EXPECT_GT(stopped, 0) << "no run was stopped";
}

} // namespace
