// diagonix on one thread and on two, with every kernel set, and with a frame
// file that shrinks while it is read.

#include "diagonix_runs.hpp"
#include "frames.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <random>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Where no second thread can be started, diagonix does all the work on one:
// from a file and from a pipe, frames of several bands and groups of rows give
// the same bytes as with two threads, and a frame cut short in its second
// band the same message.
TEST(Diagonix, WorksOnOneThreadWhereNoSecondStarts)
{
    RunOptions alone, two_threads, one_processor;
    alone.no_threads = true;
    // Two threads that have a single processor to share give the same bytes.
    one_processor.one_processor = true;
    // A stalled run fails, not hangs.
    alone.timeout_seconds = two_threads.timeout_seconds = one_processor.timeout_seconds = 60;
    // The leak checker of a sanitized build needs a thread of its own at the end.
    const char *sanitizer = getenv("ASAN_OPTIONS");
    alone.env.push_back(std::string("ASAN_OPTIONS=") + (sanitizer ? std::string(sanitizer) + ":" : "") +
                        "detect_leaks=0");
    // The filter does stop threads: where Python is at hand, it cannot start one.
    const RunResult probe =
        run_program("/usr/bin/python3", {"-c", "import threading; threading.Thread(target=print).start()"}, alone);
    if (probe.status != 127) {
        EXPECT_NE(probe.status, 0);
        EXPECT_NE(probe.err.find("can't start new thread"), std::string::npos) << probe.err;
    }
    std::mt19937 rng(1212);
    struct Case {
        int64_t w, s, last, v, keep_rows;  // keep_rows: rows left of h; 0 keeps all
    };
    // The last frame is turned in groups as large as they come, and in
    // many more of them than there are threads to hold them.
    for (const Case &c : {Case{900, 100, 700, 255, 0}, Case{600, 50, 500, 60000, 0}, Case{900, 100, 700, 255, 500},
                          Case{2000, 100, 1900, 255, 0}}) {
        const int sample_bytes = c.v > 255 ? 2 : 1;
        const int64_t px_bytes = 3 * sample_bytes;
        const std::string px = random_frame(rng, c.w, c.s, c.last, sample_bytes);
        const std::string input =
            ppm(c.w, c.w, c.v, c.keep_rows ? px.substr(0, static_cast<size_t>(px_bytes * c.w * c.keep_rows)) : px);
        const std::vector<std::string> args = sample_bytes == 2 ? deep : std::vector<std::string>{};
        const RunResult one = turn(input, alone, args);
        const RunResult two = turn(input, two_threads, args);
        const RunResult shared = turn(input, one_processor, args);
        EXPECT_EQ(one.status, two.status) << "w " << c.w;
        EXPECT_EQ(one.err, two.err) << "w " << c.w;
        EXPECT_TRUE(one.out == two.out) << "w " << c.w << ": one thread gives other bytes";
        EXPECT_EQ(shared.status, two.status) << "w " << c.w;
        EXPECT_EQ(shared.err, two.err) << "w " << c.w;
        EXPECT_TRUE(shared.out == two.out) << "w " << c.w << ": one processor gives other bytes";
        if (c.keep_rows) {
            EXPECT_EQ(one.err, "Input is truncated: it ends in row 501 of 900.\n");
        } else {
            ASSERT_EQ(one.status, 0) << one.err;
            EXPECT_TRUE(one.out == plain_turn(px, c.w, c.w, c.v, sample_bytes)) << "w " << c.w;
        }
    }
}

// One thread is the reference: two threads, and the plain kernels, give the
// same bytes from a file and through a pipe, on frames cut into few and
// many groups of output rows, and read in one band of rows or many.
TEST(Diagonix, GivesTheSameBytesOnEveryScheduleAndKernel)
{
    struct Case {
        const char *name;
        int64_t w, s, last, v;
    };
    const Case cases[] = {
        {"two rows, two groups", 40, 37, 39, 255},
        {"sixteen rows, a group each", 40, 30, 38, 255},
        {"sixteen groups, one band", 400, 0, 399, 255},
        {"two bands", 700, 60, 650, 255},
        {"many groups and bands, two-byte samples", 1500, 100, 1400, 65535},
    };
    const std::vector<std::vector<std::string>> settings = {
        {"DIAGONIX_THREADS=1"}, {}, {"DIAGONIX_SIMD=none"}, {"DIAGONIX_SIMD=none", "DIAGONIX_THREADS=1"},
        {"DIAGONIX_SIMD=sse2"}};
    std::mt19937 rng(77);
    for (const Case &c : cases) {
        const int sample_bytes = c.v > 255 ? 2 : 1;
        const std::string px = random_frame(rng, c.w, c.s, c.last, sample_bytes);
        const std::string input = ppm(c.w, c.w, c.v, px);
        const std::vector<std::string> args = sample_bytes == 2 ? deep : std::vector<std::string>{};
        std::string reference;
        for (const std::vector<std::string> &env : settings) {
            RunOptions options;
            options.env = env;
            options.timeout_seconds = 60;
            const RunResult res = turn(input, options, args);
            ASSERT_EQ(res.status, 0) << c.name << ": " << res.err;
            if (reference.empty()) {
                reference = res.out;
                EXPECT_TRUE(reference == plain_turn(px, c.w, c.w, c.v, sample_bytes)) << c.name;
            } else {
                EXPECT_TRUE(res.out == reference) << c.name << " with " << (env.empty() ? "defaults" : env[0]);
            }
        }
    }
}

// A frame file that shrinks while it is read ends the run with the
// truncation message, whenever it shrinks; never with a crash, and never
// with a picture made from what the file no longer holds.  To standard
// output, to a file with -o, and with --dest, where the next frame is
// turned whole.
TEST(Diagonix, ReportsAFrameFileThatShrinks)
{
    const int64_t w = 3000;
    std::string px(static_cast<size_t>(3 * w * w), '\x35');
    std::fill_n(px.begin(), 3 * 1790, '\0');
    std::fill(px.begin() + 3 * 1801, px.begin() + 3 * w, '\0');
    const std::string header = "P6 3000 3000 255\n";
    const std::string path = temp_path("diagonix-shrinks"), good = temp_path("diagonix-whole") + ".ppm";
    const std::string out = temp_path("diagonix-shrunk-out"), folder = temp_path("diagonix-shrunk-dest");
    write_file(good, header + px);
    const std::string picture = run_program(DIAGONIX, {good}).out;
    ASSERT_FALSE(picture.empty());
    int truncated = 0;
    // Cut near the start, or halfway, where the other thread may read what
    // is gone.
    for (const int64_t kept_rows : {5, 1500})
        for (const char *how : {"standard output", "-o", "--dest"})
            for (int delay_ms : {0, 2, 5, 10, 20, 40}) {
                SCOPED_TRACE(std::string(how) + ", delay " + std::to_string(delay_ms) + ", " + std::to_string(kept_rows) +
                             " rows kept");
                const std::string message =
                    "Input is truncated: it ends in row " + std::to_string(kept_rows + 1) + " of 3000.\n";
                write_file(path, header + px);
                remove(out.c_str());
                mkdir(folder.c_str(), 0700);
                RunOptions options;
                std::vector<std::string> args;
                if (how == std::string("standard output")) {
                    options.stdin_path = path;
                    options.stdout_path = out;
                } else if (how == std::string("-o")) {
                    args = {"-o", out, path};
                } else {
                    args = {"--dest", folder, path, good};
                }
                options.timeout_seconds = 120;
                options.while_running = [&] {
                    usleep(static_cast<useconds_t>(delay_ms * 1000));
                    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(header.size()) + 3 * w * kept_rows), 0);
                };
                const RunResult res = run_program(DIAGONIX, args, options);
                ASSERT_TRUE(res.status == 0 || res.status == 1) << "status " << res.status;
                const std::string shrunk = how == std::string("--dest") ? folder + "/" + fs::path(path).filename().string()
                                                                        : out;
                if (res.status == 1) {
                    EXPECT_EQ(res.err, how == std::string("standard output") ? message
                                                                              : "diagonix: " + path + ": " + message);
                    truncated++;
                    if (how != std::string("standard output")) {
                        EXPECT_FALSE(fs::exists(shrunk)) << "a picture of a shrunk frame was written";
                    }
                } else {
                    EXPECT_EQ(res.err, "");
                    EXPECT_TRUE(read_file(shrunk) == picture) << "a picture of a shrunk frame was written";
                }
                if (how == std::string("--dest")) {
                    EXPECT_TRUE(read_file(folder + "/" + fs::path(good).filename().string()) == picture)
                        << "the frame after the shrunk one";
                }
                fs::remove_all(folder);
            }
    for (const std::string &name : {path, good, out})
        remove(name.c_str());
    EXPECT_GT(truncated, 0);
}

} // namespace
