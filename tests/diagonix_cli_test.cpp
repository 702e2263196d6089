// diagonix's command line, and terminals on either side.

#include "diagonix_files.hpp"
#include "diagonix_runs.hpp"
#include "frames.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <thread>
#include <random>
#include <unistd.h>

namespace {

TEST(Diagonix, AnswersItsCommandLine)
{
    const std::string frame = ppm(6, 6, 255, example_pixels());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_start, err;
    };
    const std::string usage = "diagonix [--16-bit] < frame.ppm > upright.ppm";
    const std::string two = "diagonix: more than one frame named ('a.ppm', 'b.ppm'); usage: diagonix [--16-bit] FRAME > upright.ppm\n";
    const std::string missing = "diagonix: no-such-frame.ppm: No such file or directory\n";
    const Case cases[] = {
        {{"--help"}, 0, "Usage: diagonix [--16-bit] [--fill=FILL] < frame.ppm > upright.ppm\n"
                        "       diagonix [--16-bit] [--fill=FILL] FRAME > upright.ppm\n", ""},
        {{"-h"}, 0, "Usage: diagonix [--16-bit] [--fill=FILL] < frame.ppm", ""},
        {{"--16-bit", "--help"}, 0, "Usage: diagonix", ""},
        {{"--version"}, 0, std::string("diagonix ") + PROJECT_VERSION + "\n", ""},
        {{"no-such-frame.ppm"}, 1, "", missing},
        {{"--16-bit", "no-such-frame.ppm"}, 1, "", missing},
        {{"/"}, 1, "", "diagonix: /: Is a directory\n"},
        {{"a.ppm", "b.ppm"}, 1, "", two},
        {{"a.ppm", "--help"}, 0, "Usage: diagonix", ""},
        {{"--frob"}, 1, "", "diagonix: unknown argument '--frob'; usage: " + usage + "\n"},
        {{"--", "--frob"}, 1, "", "diagonix: --frob: No such file or directory\n"},
        // The fills.
        {{"--fill=sharp"}, 1, "", "diagonix: unknown fill 'sharp'; the fills are average and edge\n"},
        {{"--fill"}, 1, "", "diagonix: --fill needs a name after it; see diagonix --help\n"},
        {{"--fill", "average", "-"}, 0, "P6\n10 4\n255\n", ""},
        {{"--fill", "edge"}, 0, "P6\n10 4\n255\n", ""},
        // Pictures to files.
        {{"-o", "x.ppm", "--dest", "."}, 1, "", "diagonix: -o and --dest exclude each other; see diagonix --help\n"},
        {{"--overwrite", "-o", "x.ppm"}, 1, "", "diagonix: --overwrite goes with --dest; see diagonix --help\n"},
        {{"-o"}, 1, "", "diagonix: -o needs a name after it; see diagonix --help\n"},
        {{"--dest", "/no/such/folder", "a.ppm"}, 1, "", "diagonix: --dest /no/such/folder: No such file or directory\n"},
        {{"--dest", "."}, 1, "", "diagonix: --dest takes the frames' file names; see diagonix --help\n"},
        {{"--dest", ".", "-"}, 1, "", "diagonix: --dest takes frame files, not standard input; see diagonix --help\n"},
        {{"-o", "/no/such/folder/x.ppm"}, 1, "", "diagonix: standard input: /no/such/folder/x.ppm: No such file or directory\n"},
        // Standard input, by name.
        {{"-"}, 0, "P6\n10 4\n255\n", ""},
        {{"--16-bit", "-"}, 0, "P6\n10 4\n255\n", ""},
    };
    for (const Case &c : cases) {
        // A refused command line reads nothing and writes nothing.
        RunOptions options;
        options.input = frame;
        RunResult res = run_program(DIAGONIX, c.args, options);
        EXPECT_EQ(res.status, c.status) << c.args[0];
        EXPECT_EQ(res.err, c.err) << c.args[0];
        EXPECT_EQ(res.out.substr(0, c.out_start.size()), c.out_start) << c.args[0];
        if (c.status != 0) {
            EXPECT_EQ(res.out, "") << c.args[0];
        }
    }
    EXPECT_NE(run_program(DIAGONIX, {"--help"}).out.find("--16-bit"), std::string::npos);
}

TEST(Diagonix, NeitherWaitsOnNorWritesToATerminal)
{
    // Typed alone at a terminal: the usage, at once.
    RunOptions typed;
    typed.stdin_tty = true;
    typed.stdout_tty = true;
    typed.timeout_seconds = 20;
    RunResult res = turn("", typed);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "Usage: diagonix [--16-bit] < frame.ppm > upright.ppm\n");
    EXPECT_EQ(res.out, "");
    // A frame on standard input, standard output a terminal: refused before
    // anything is read or shown.
    RunOptions shown;
    shown.stdout_tty = true;
    shown.timeout_seconds = 20;
    res = turn(ppm(6, 6, 255, example_pixels()), shown);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "diagonix: standard output is a terminal; redirect it to a file or a pipe.\n");
    EXPECT_EQ(res.out, "");
    // A frame named on the command line is read whatever standard input is.
    RunOptions named = typed;
    named.stdout_tty = false;
    const std::string path = temp_path("diagonix-named");
    write_file(path, ppm(6, 6, 255, example_pixels()));
    res = run_program(DIAGONIX, {path}, named);
    remove(path.c_str());
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out.substr(0, 12), "P6\n10 4\n255\n");
    // Help is text, and may be shown there.
    res = run_program(DIAGONIX, {"--help"}, typed);
    EXPECT_EQ(res.status, 0);
    EXPECT_NE(res.out.find("Usage: diagonix"), std::string::npos);
}

} // namespace

namespace {

// Descriptors 0 to 2 that the caller closed: a picture written to a file
// takes none of them, nor does a FIFO, which would receive the message of a
// refused frame; reading or writing one fails as on a closed descriptor,
// and so does naming one (/dev/stdin, /dev/stdout).
TEST(Diagonix, TakesClosedDescriptorsAsClosed)
{
    const std::string frame = temp_path("diagonix-frame") + ".ppm", target = temp_path("diagonix-up") + ".ppm";
    const std::string bad = temp_path("diagonix-bad") + ".ppm", fifo = temp_path("diagonix-fifo");
    write_file(frame, ppm(6, 6, 255, example_pixels()));
    write_file(bad, "P6 6 6 255\n");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string picture = run_program(DIAGONIX, {frame}).out;
    RunOptions closed;
    closed.closed_descriptors = {0, 1, 2};
    RunResult res = run_program(DIAGONIX, {"-o", target, frame}, closed);
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(read_file(target) == picture);
    // The FIFO's reader gets nothing of a refused frame, not its message.
    closed.closed_descriptors = {2};
    closed.timeout_seconds = 30;
    FifoReader reader(fifo);
    res = run_program(DIAGONIX, {"-o", fifo, bad}, closed);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(reader.finish(), "");
    struct Case {
        std::vector<std::string> args;
        int closed;
        std::string err;
    };
    const Case cases[] = {
        {{frame}, 1, "diagonix: " + frame + ": Cannot write output: Bad file descriptor\n"},
        {{}, 0, "Cannot read input: Bad file descriptor\n"},
        {{"/dev/stdin"}, 0, "diagonix: /dev/stdin: No such file or directory\n"},
        {{"-o", "/dev/stdout", frame}, 1, "diagonix: " + frame + ": /dev/stdout: No such file or directory\n"},
        {{"-o", "/dev/fd/1", frame}, 1, "diagonix: " + frame + ": /dev/fd/1: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        closed.closed_descriptors = {c.closed};
        res = run_program(DIAGONIX, c.args, closed);
        EXPECT_EQ(res.status, 1) << c.err;
        EXPECT_EQ(res.err, c.err);
    }
    // So too in a pid namespace of its own, and through a second mount of
    // the process file system, where root may make them.
    if (geteuid() == 0) {
        // Whether this system lets a pid namespace be made.
        const pid_t trial = fork();
        if (trial == 0)
            _exit(unshare(CLONE_NEWPID) == 0 ? 0 : 1);
        int trial_status = 1;
        waitpid(trial, &trial_status, 0);
        if (WIFEXITED(trial_status) && WEXITSTATUS(trial_status) == 0) {
            RunOptions own_pids = closed;
            own_pids.closed_descriptors = {1};
            own_pids.new_pid_namespace = true;
            res = run_program(DIAGONIX, {"-o", "/proc/self/fd/1", frame}, own_pids);
            EXPECT_EQ(res.status, 1);
            EXPECT_EQ(res.err, "diagonix: " + frame + ": /proc/self/fd/1: No such file or directory\n");
        }
        const std::string second_proc = temp_path("diagonix-proc");
        ASSERT_EQ(mkdir(second_proc.c_str(), 0700), 0);
        if (mount("proc", second_proc.c_str(), "proc", 0, nullptr) == 0) {
            closed.closed_descriptors = {1};
            res = run_program(DIAGONIX, {"-o", second_proc + "/self/fd/1", frame}, closed);
            umount2(second_proc.c_str(), MNT_DETACH);
            EXPECT_EQ(res.status, 1);
            EXPECT_EQ(res.err, "diagonix: " + frame + ": " + second_proc + "/self/fd/1: No such file or directory\n");
        }
        rmdir(second_proc.c_str());
    }
    for (const std::string &path : {frame, target, bad, fifo})
        remove(path.c_str());
}

} // namespace

namespace {

// A named file that is no frame is refused with the reason after the
// rejection, or after the message of an array the frame makes negative, in
// one line that names it, and nothing is written; the same bytes on
// standard input get the message alone.
TEST(Diagonix, TellsWhyANamedFileIsNoFrame)
{
    const std::string pixels = example_pixels();
    struct Case {
        std::string bytes, why;
        std::string head = rejection;  // the message the reason follows
    };
    const std::string no_room = "Not enough memory for middle array\n";
    std::string last_lit(3 * 40 * 40, '\x80');
    std::fill_n(last_lit.begin(), 3 * 39, '\0');
    const Case cases[] = {
        {ppm(40, 40, 255, last_lit), "Its first row's only lit pixel is its last, which leaves no room for a picture.",
         no_room},
        {"P6 -4 -4 255\n", "Its width is negative.", "Not enough memory for input array\n"},
        {"\x89PNG\r\n\x1a\n" + pixels, "It is a PNG file, not a binary PPM (P6)."},
        {"\xff\xd8\xff\xe0" + pixels, "It is a JPEG file, not a binary PPM (P6)."},
        {std::string("II*\0", 4) + pixels, "It is a TIFF file, not a binary PPM (P6)."},
        {std::string("MM\0*", 4) + pixels, "It is a TIFF file, not a binary PPM (P6)."},
        {"P3 6 6 255\n0 0 0\n", "It is a plain PPM (P3), not a binary PPM (P6)."},
        {"P1 6 6\n0 1\n", "It is a plain PBM bitmap (P1), not a binary PPM (P6)."},
        {"P2 6 6 255\n0\n", "It is a plain PGM greymap (P2), not a binary PPM (P6)."},
        {"P4 6 6\n" + pixels, "It is a PBM bitmap (P4), not a binary PPM (P6)."},
        {"P5 6 6 255\n" + pixels, "It is a PGM greymap (P5), not a binary PPM (P6)."},
        {"P7\nWIDTH 6\n", "It is a PAM file (P7), not a binary PPM (P6)."},
        {"GIF89a" + pixels, "It does not begin with P6, as a binary PPM does."},
        {"", "It is empty."},
        {"P6\n# CREATOR: GIMP PNM Filter Version 1.1\n6 6\n255\n" + pixels,
         "Its header holds a comment line, which diagonix does not read; ppmtoppm writes the frame without it."},
        {"P6 6 # six\n6 255\n" + pixels,
         "Its header holds a comment line, which diagonix does not read; ppmtoppm writes the frame without it."},
        {ppm(450, 300, 255, std::string(450 * 300 * 3, '\7')),
         "450 \u00d7 300 is no near-square frame; an upright picture?"},
        {"P6 6", "Its header ends before the height."},
        {"P6 6 6 ", "Its header ends before the maximum sample value."},
        {"P6 6 6 255", "It ends right after its header."},
        {"P6 6 six 255\n" + pixels, "Its header holds no number where the height is due."},
        {"P6 0 0 255\n", "Its width is 0."},
        {"P6 6 6 0\n" + pixels, "Its maximum sample value is 0; it must be 1 or more."},
    };
    const std::string file = temp_path("diagonix-not-a-frame"), target = temp_path("diagonix-up") + ".ppm";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        write_file(file, c.bytes);
        const std::string words = c.head.substr(0, c.head.size() - 1);
        const std::string said = "diagonix: " + file + ": " + words + (c.head == rejection ? " " : ". ") + c.why + "\n";
        for (const std::vector<std::string> &args : {std::vector<std::string>{file}, {"-o", target, file}}) {
            const RunResult res = run_program(DIAGONIX, args);
            EXPECT_EQ(res.status, 1);
            EXPECT_EQ(res.err, said);
            EXPECT_EQ(res.out, "");
            EXPECT_NE(access(target.c_str(), F_OK), 0) << "a picture was written";
        }
        RunOptions on_stdin;
        on_stdin.stdin_path = file;
        const RunResult res = run_program(DIAGONIX, {}, on_stdin);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, c.head);
        EXPECT_EQ(res.out, "");
    }
    remove(file.c_str());
    // A FIFO whose first byte comes alone is told apart by the bytes after.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    std::thread writer([&] {
        std::ofstream f(file, std::ios::binary);
        f << '\x89' << std::flush;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        f << "PNG\r\n";
    });
    const RunResult res = run_program(DIAGONIX, {file});
    writer.join();
    EXPECT_EQ(res.err, "diagonix: " + file + ": " + rejection.substr(0, rejection.size() - 1) +
                           " It is a PNG file, not a binary PPM (P6).\n");
    remove(file.c_str());

    // However long the names, the message is whole: a frame's name near the
    // longest a path may be, and a target's far beyond it.
    write_file(file, "P6 0 0 255\n");
    const size_t slash = file.rfind('/');
    std::string long_name = file.substr(0, slash + 1);
    while (long_name.size() + 2 + file.size() - slash - 1 <= 4090)
        long_name += "./";
    long_name += file.substr(slash + 1);
    RunResult told = run_program(DIAGONIX, {long_name});
    EXPECT_EQ(told.status, 1);
    EXPECT_EQ(told.err, "diagonix: " + long_name + ": " + rejection.substr(0, rejection.size() - 1) +
                            " Its width is 0.\n");
    write_file(file, ppm(6, 6, 255, pixels));
    std::string long_target = "/tmp/";
    while (long_target.size() < 8500)
        long_target += "./";
    long_target += "up.ppm";
    told = run_program(DIAGONIX, {"-o", long_target, file});
    EXPECT_EQ(told.status, 1);
    EXPECT_EQ(told.err, "diagonix: " + file + ": " + long_target + ": File name too long\n");
    remove(file.c_str());
}

} // namespace
