// tailsnip end to end: CRW files built here and real ones, the copies it
// writes and what it says.

#include "crw_files.hpp"
#include "run_program.hpp"
#include "work_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int64_t floor_size = 655360;

class Tailsnip : public WorkFolder {
protected:
    // The names in the work folder, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> list;
        for (const auto &entry : fs::directory_iterator(dir))
            list.push_back(entry.path().filename().string());
        std::sort(list.begin(), list.end());
        return list;
    }
    // Runs tailsnip, then checks every copy it wrote.
    RunResult snip(const std::vector<std::string> &args, const RunOptions &options = {})
    {
        RunResult res = run_program(TAILSNIP, args, options);
        for (const std::string &name : args) {
            const std::string copy = name + ".clean";
            if (res.err.find("Writing " + copy + "\n") != std::string::npos &&
                res.err.find(copy + ": ") == std::string::npos)
                check_copy(name, copy, copies_end_at_heap_end);
        }
        return res;
    }
    // A copy is the start of its input; with the other readers, exiftool and
    // exiv2 read a copy that ends at its root heap's end without a warning.
    static void check_copy(const std::string &input, const std::string &copy, bool whole_crw)
    {
        const std::string in = read_file(input), out = read_file(copy);
        EXPECT_LE(out.size(), in.size()) << copy;
        EXPECT_TRUE(in.compare(0, out.size(), out) == 0) << copy << " is not the start of " << input;
        if (!check_with_other_readers() || !whole_crw)
            return;
        // A name that begins with a dash would be an option to the readers.
        const std::string path = copy[0] == '-' ? "./" + copy : copy;
        RunResult exif = run_program("exiftool", {"-validate", "-warning", "-a", path});
        EXPECT_EQ(exif.status, 0) << exif.err;
        EXPECT_EQ(exif.out, "Validate                        : OK\n") << copy;
        RunResult exiv = run_program("exiv2", {"-pa", path});
        EXPECT_EQ(exiv.status, 0) << copy << ": " << exiv.err;
    }
    bool copies_end_at_heap_end = true;  // false where a test makes a word behind the heap pass
};


TEST_F(Tailsnip, ShowsUsageWithoutNames)
{
    RunResult res = snip({});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, std::string("Usage:  ") + TAILSNIP + " crw_0001.crw crw_0002.crw ...\n");
    EXPECT_EQ(res.out, "");

    RunOptions bare;
    bare.no_arguments = true;
    res = snip({}, bare);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "");
}

TEST_F(Tailsnip, AnswersHelpAndVersionOnlyAsTheOneWord)
{
    RunResult res;
    for (const char *help : {"--help", "-h"}) {
        res = snip({help});
        EXPECT_EQ(res.status, 0) << help;
        EXPECT_EQ(res.err, "") << help;
        EXPECT_EQ(res.out.substr(0, 8), "Usage:  ") << help;
        EXPECT_NE(res.out.find("./--help"), std::string::npos) << res.out;
    }
    res = snip({"--version"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, std::string("tailsnip ") + PROJECT_VERSION + "\n");
    EXPECT_EQ(res.err, "");

    // Beside other words, and behind ./, they are file names.
    const std::string file = crw(700100, 700000);
    const fs::path back = fs::current_path();
    fs::current_path(dir);
    write_file("--help", file);
    res = snip({"./--help"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "Writing ./--help.clean\n");
    res = snip({"--version", "-h", "--help"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "--version: No such file or directory\n-h: No such file or directory\nWriting --help.clean\n");
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(names(), (std::vector<std::string>{"--help", "--help.clean"}));
    fs::current_path(back);
}

TEST_F(Tailsnip, CopiesUpToTheEndOfTheRootHeap)
{
    struct Case {
        const char *name;
        int64_t size, heap_end;
        int k;
        bool little;
    };
    const Case cases[] = {
        {"heap ends at the last byte", 700000, 700000, 3, true},
        {"bytes trail behind the heap", 700500, 700000, 3, true},
        {"big-endian file", 700500, 700000, 3, false},
        {"two entries, the fewest accepted", 700100, 700000, 2, true},
        {"eight entries, the most accepted", 700100, 700000, 8, false},
        {"heap ends on the first position tried", floor_size + 1, floor_size + 1, 4, true},
    };
    for (const Case &c : cases) {
        const std::string in = dir + "a.crw";
        const std::string file = crw(c.size, c.heap_end, c.k, c.little);
        write_file(in, file);
        RunResult res = snip({in});
        EXPECT_EQ(res.status, 0) << c.name;
        EXPECT_EQ(res.err, "Writing " + in + ".clean\n") << c.name;
        EXPECT_EQ(res.out, "") << c.name;
        EXPECT_TRUE(read_file(in + ".clean") == file.substr(0, static_cast<size_t>(c.heap_end))) << c.name;
        EXPECT_TRUE(read_file(in) == file) << c.name;
        EXPECT_EQ(names(), (std::vector<std::string>{"a.crw", "a.crw.clean"})) << c.name;
        fs::remove(in + ".clean");
    }
}

TEST_F(Tailsnip, AcceptsOnlyDirectoriesOfTwoToEightEntries)
{
    // The word in front of the file's end gives d = end - w; a d of -1 is a
    // word beyond the end.
    const int64_t size = 700000;
    for (int64_t d : std::initializer_list<int64_t>{42, 51, 52, 53, 62, 72, 82, 92, 102, 112, 119, 122, -1}) {
        for (bool little : {true, false}) {
            const std::string in = dir + "d.crw";
            std::string file(static_cast<size_t>(size), '\0');
            file.replace(0, 26, header(little));
            put_word(file, size - 4, static_cast<uint32_t>(size - d), little);
            write_file(in, file);
            RunResult res = snip({in});
            const bool accepted = d >= 52 && d <= 112 && d % 10 == 2;
            EXPECT_EQ(res.status, accepted ? 0 : 1) << d;
            EXPECT_EQ(res.err, accepted ? "Writing " + in + ".clean\n" : "Failed to clean " + in + "\n") << d;
            EXPECT_EQ(fs::exists(in + ".clean"), accepted) << d;
            fs::remove(in + ".clean");
        }
    }
}

TEST_F(Tailsnip, TestsTheSignature)
{
    const std::string good = crw(700000, 700000);
    struct Case {
        const char *name;
        std::string file;
        bool crw;
    };
    std::string other_type = good, other_length = good, swapped = good, noise = good;
    other_type.replace(6, 8, "HEAPJPGM");
    other_length[2] = 0x20;
    swapped.replace(0, 2, "MM");  // a big-endian mark on a little-endian header
    for (int i = 14; i < 26; i++)
        noise[static_cast<size_t>(i)] = static_cast<char>(0xa0 + i);
    const Case cases[] = {
        {"any bytes 14 to 25", noise, true},
        {"another container type", other_type, false},
        {"another header length", other_length, false},
        {"byte-order mark that disagrees", swapped, false},
        {"thirteen bytes", good.substr(0, 13), false},
        {"empty file", "", false},
    };
    for (const Case &c : cases) {
        const std::string in = dir + "s.crw";
        write_file(in, c.file);
        RunResult res = snip({in});
        EXPECT_EQ(res.status, c.crw ? 0 : 1) << c.name;
        EXPECT_EQ(res.err, c.crw ? "Writing " + in + ".clean\n" : in + " is not a CRW file!\n") << c.name;
        EXPECT_EQ(fs::exists(in + ".clean"), c.crw) << c.name;
        fs::remove(in + ".clean");
    }
}

TEST_F(Tailsnip, NeverSearchesBelowTheFloor)
{
    struct Case {
        const char *name;
        int64_t size, heap_end;
    };
    const Case cases[] = {
        {"file of exactly the floor", floor_size, floor_size},
        {"heap ends at the floor, bytes trail", floor_size + 300, floor_size},
        {"small file", 10078, 10078},
    };
    for (const Case &c : cases) {
        const std::string in = dir + "f.crw";
        write_file(in, crw(c.size, c.heap_end));
        RunResult res = snip({in});
        EXPECT_EQ(res.status, 1) << c.name;
        EXPECT_EQ(res.err, "Failed to clean " + in + "\n") << c.name;
        EXPECT_EQ(names(), std::vector<std::string>{"f.crw"}) << c.name;
    }
}

TEST_F(Tailsnip, TakesTheHighestPositionThatPasses)
{
    // A word in the trailing bytes that happens to pass wins over the heap's end.
    std::string file = crw(900000, 700000);
    put_word(file, 800000 - 4, 800000 - 72, true);
    copies_end_at_heap_end = false;
    const std::string in = dir + "t.crw";
    write_file(in, file);
    RunResult res = snip({in});
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(read_file(in + ".clean") == file.substr(0, 800000));
}

TEST_F(Tailsnip, FindsTheEndFarFromTheFileEnd)
{
    // More than one window of bytes between the heap's end and the file's.
    const std::string file = crw(4 * 1024 * 1024, 700003, 5, false);
    const std::string in = dir + "far.crw";
    write_file(in, file);
    RunResult res = snip({in});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(read_file(in + ".clean") == file.substr(0, 700003));
}

TEST_F(Tailsnip, ExitsWithTheStatusOfTheLastName)
{
    const std::string good = dir + "good.crw", bad = dir + "bad.crw", missing = dir + "missing.crw";
    write_file(good, crw(700100, 700000));
    write_file(bad, "not a raw file");
    RunResult res = snip({bad, missing, good});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, bad + " is not a CRW file!\n" + missing + ": No such file or directory\n" +
                           "Writing " + good + ".clean\n");
    res = snip({good, bad});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "Writing " + good + ".clean\n" + bad + " is not a CRW file!\n");
    // A name that begins with a dash is a file name too.
    res = snip({"-x"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "-x: No such file or directory\n");
}

TEST_F(Tailsnip, ReplacesAnExistingCopyWithTheUsualPermissions)
{
    const std::string in = dir + "p.crw";
    const std::string file = crw(700100, 700000);
    write_file(in, file);
    write_file(in + ".clean", std::string(800000, 'x'));
    chmod((in + ".clean").c_str(), 0600);
    RunResult res = snip({in});
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(read_file(in + ".clean") == file.substr(0, 700000));
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat((in + ".clean").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Tailsnip, StopsWhenMemoryRunsOut)
{
    const std::string file = crw(700100, 700000);
    std::vector<std::string> inputs;
    for (const char *name : {"one.crw", "two.crw", "three.crw"}) {
        inputs.push_back(dir + name);
        write_file(inputs.back(), file);
    }
    RunOptions scarce;
    scarce.env = {std::string("LD_PRELOAD=") + FAIL_ALLOC, "FAIL_LARGE_ALLOC_AFTER=1"};
    RunResult res = snip(inputs, scarce);
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(res.err, "Writing " + inputs[0] + ".clean\nCannot allocate memory!\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"one.crw", "one.crw.clean", "three.crw", "two.crw"}));
}

TEST_F(Tailsnip, ReportsInputsThatCannotBeRead)
{
    fs::create_directory(dir + "folder.crw");
    const std::string good = dir + "good.crw";
    write_file(good, crw(700100, 700000));
    RunResult res = snip({dir + "folder.crw", dir + "none.crw", good});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, dir + "folder.crw: Is a directory\n" + dir +
                           "none.crw: No such file or directory\nWriting " + good + ".clean\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"folder.crw", "good.crw", "good.crw.clean"}));
}

TEST_F(Tailsnip, LeavesNothingPartialWhenACopyFails)
{
    const std::string in = dir + "big.crw";
    const std::string file = crw(3000000, 2900000);
    write_file(in, file);
    const std::string old = "an earlier copy";
    write_file(in + ".clean", old);

    // A file-size limit below the copy's size makes the write fail.
    RunOptions limited;
    limited.file_size_limit = 1000000;
    RunResult res = snip({in}, limited);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "Writing " + in + ".clean\n" + in + ".clean: File too large\n");
    EXPECT_EQ(read_file(in + ".clean"), old);
    EXPECT_EQ(names(), (std::vector<std::string>{"big.crw", "big.crw.clean"}));

    // An output name that is a folder, and one too long to be created; the
    // next name is still handled.
    const std::string folder = dir + "x.crw", longname = dir + std::string(250, 'n');
    write_file(folder, file);
    write_file(longname, file);
    fs::create_directory(folder + ".clean");
    fs::remove(in + ".clean");
    res = snip({folder, longname, in});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, folder + ".clean: Is a directory\n" + longname + ".clean: File name too long\n" +
                           "Writing " + in + ".clean\n");
    EXPECT_TRUE(fs::is_empty(folder + ".clean"));
    EXPECT_EQ(names(), (std::vector<std::string>{"big.crw", "big.crw.clean", std::string(250, 'n'),
                                                 "x.crw", "x.crw.clean"}));
}

TEST_F(Tailsnip, CopiesWithoutTheKernelWhereItCannot)
{
    // Several windows of plain reads and writes, and a write that fails.
    const std::string in = dir + "plain.crw";
    const std::string file = crw(3500000, 3456789, 6, false);
    write_file(in, file);
    RunOptions plain;
    plain.no_kernel_copy = true;
    RunResult res = snip({in}, plain);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(read_file(in + ".clean") == file.substr(0, 3456789));

    plain.file_size_limit = 2000000;
    res = snip({in}, plain);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "Writing " + in + ".clean\n" + in + ".clean: File too large\n");
    EXPECT_TRUE(read_file(in + ".clean") == file.substr(0, 3456789));
    EXPECT_EQ(names(), (std::vector<std::string>{"plain.crw", "plain.crw.clean"}));
}

TEST_F(Tailsnip, NeverChangesTheInputThroughALink)
{
    const std::string file = crw(700100, 700000);
    for (bool symbolic : {true, false}) {
        const std::string in = dir + "l.crw";
        write_file(in, file);
        if (symbolic)
            fs::create_symlink(in, in + ".clean");
        else
            fs::create_hard_link(in, in + ".clean");
        RunResult res = snip({in});
        EXPECT_EQ(res.status, 0) << symbolic;
        EXPECT_TRUE(read_file(in) == file) << symbolic;
        EXPECT_FALSE(fs::is_symlink(in + ".clean")) << symbolic;
        EXPECT_TRUE(read_file(in + ".clean") == file.substr(0, 700000)) << symbolic;
        fs::remove(in + ".clean");
        fs::remove(in);
    }
}

// Where the folder holds no unnamed files, a named temporary file takes
// their place, and is gone once the copy has its name.
TEST_F(Tailsnip, CopiesWhereTheFolderHoldsNoUnnamedFiles)
{
    const std::string in = dir + "n.crw";
    const std::string file = crw(700100, 700000);
    write_file(in, file);
    RunOptions named;
    named.no_unnamed_files = true;
    for (const char *round : {"new copy", "replacing a copy", "replacing a link to the input"}) {
        if (round == std::string("replacing a link to the input")) {
            fs::remove(in + ".clean");
            fs::create_symlink(in, in + ".clean");
        }
        RunResult res = snip({in}, named);
        EXPECT_EQ(res.status, 0) << round;
        EXPECT_EQ(res.err, "Writing " + in + ".clean\n") << round;
        EXPECT_TRUE(read_file(in + ".clean") == file.substr(0, 700000)) << round;
        EXPECT_TRUE(read_file(in) == file) << round;
        EXPECT_EQ(names(), (std::vector<std::string>{"n.crw", "n.crw.clean"})) << round;
    }
}

// Whatever stops a run during a copy leaves the folder as it was: the input,
// the earlier copy, and nothing else.  Only a kill, which nothing can catch,
// leaves the named temporary file where the folder holds no unnamed files.
TEST_F(Tailsnip, LeavesTheFolderAsItWasWhenStopped)
{
    // A sparse file whose copy takes long enough to be stopped midway.
    const std::string in = dir + "long.crw";
    const int64_t size = int64_t{3} << 30;
    {
        std::ofstream f(in, std::ios::binary);
        f << header(true);
    }
    ASSERT_EQ(truncate(in.c_str(), size), 0);
    std::string word(4, '\0');
    put_word(word, 0, static_cast<uint32_t>(size - 62), true);
    {
        std::fstream f(in, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(size - 4);
        f.write(word.data(), 4);
    }
    const std::string earlier = "an earlier copy";
    write_file(in + ".clean", earlier);
    struct stat before;
    ASSERT_EQ(stat(in.c_str(), &before), 0);

    struct Case {
        int signal;
        bool named;
        bool leaves_temp;
    };
    const Case cases[] = {
        {SIGKILL, false, false}, {SIGINT, false, false}, {SIGTERM, false, false},
        {SIGINT, true, false},   {SIGTERM, true, false}, {SIGHUP, true, false},
        {SIGKILL, true, true},
    };
    for (const Case &c : cases) {
        const std::string what = std::string(strsignal(c.signal)) + (c.named ? ", named" : ", unnamed");
        RunOptions stopped;
        stopped.no_unnamed_files = c.named;
        stopped.signal_when = "Writing ";
        stopped.signal_sent = c.signal;
        stopped.timeout_seconds = 120;
        RunResult res = run_program(TAILSNIP, {in}, stopped);
        EXPECT_EQ(res.status, 128 + c.signal) << what;
        EXPECT_EQ(res.err, "Writing " + in + ".clean\n") << what;
        EXPECT_EQ(read_file(in + ".clean"), earlier) << what;
        struct stat after;
        ASSERT_EQ(stat(in.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size) << what;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << what;
        std::vector<std::string> left = names();
        if (c.leaves_temp) {
            ASSERT_EQ(left.size(), 3u) << what;
            EXPECT_EQ(left[2].substr(0, 9), "tailsnip.") << what;
            fs::remove(dir + left[2]);
            left.pop_back();
        }
        EXPECT_EQ(left, (std::vector<std::string>{"long.crw", "long.crw.clean"})) << what;
    }
}

TEST_F(Tailsnip, SearchesFilesBeyondFourGigabytes)
{
    // A sparse file of 4 GiB and more whose heap ends above 2^32; the copy is
    // cut short by a file-size limit, so only the search runs in full.
    const int64_t end = (int64_t{1} << 32) + 50;
    const std::string in = dir + "huge.crw";
    {
        std::ofstream f(in, std::ios::binary);
        f << header(true);
    }
    ASSERT_EQ(truncate(in.c_str(), end + 5000), 0);
    std::string word(4, '\0');
    put_word(word, 0, static_cast<uint32_t>(end - 62), true);
    std::fstream f(in, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(end - 4);
    f.write(word.data(), 4);
    f.close();

    RunOptions limited;
    limited.file_size_limit = 1 << 20;
    RunResult res = snip({in}, limited);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "Writing " + in + ".clean\n" + in + ".clean: File too large\n");
    EXPECT_EQ(names(), std::vector<std::string>{"huge.crw"});
}

// A real camera file kept with the tests, and the same file with the
// trailer that exiftool writes behind the root heap.
TEST_F(Tailsnip, CleansARealCameraFile)
{
    const std::string d30 = dir + "d30.crw";
    fs::copy_file(DATA_DIR "/canon-eos-d30_CRW_1446.crw", d30);
    const std::string original = read_file(d30);
    ASSERT_EQ(original.size(), 3591114u);
    RunResult res = snip({d30});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "Writing " + d30 + ".clean\n");
    EXPECT_TRUE(read_file(d30 + ".clean") == original) << "the copy of a file with no trailer is not the file";
}

TEST_F(Tailsnip, CleansExiftoolsTrailerOffARealFile)
{
    const std::string d30 = dir + "d30.crw";
    fs::copy_file(DATA_DIR "/canon-eos-d30_CRW_1446.crw", d30);
    const std::string vrd = dir + "d30-vrd.crw";
    RunResult made = run_program("exiftool", {"-q", "-XMP-dc:Description=test trailer", "-o", vrd, d30});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string with_trailer = read_file(vrd);
    ASSERT_GT(with_trailer.size(), 3591114u);
    RunResult res = snip({vrd});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "Writing " + vrd + ".clean\n");
    EXPECT_TRUE(read_file(vrd + ".clean") == with_trailer.substr(0, 3591114));
}

TEST_F(Tailsnip, CleansRealFiles)
{
    const std::string samples = SAMPLES_DIR;
    ASSERT_TRUE(fs::exists(samples + "/crw")) << "no sample files at " << samples;
    struct Case {
        const char *path;
        int64_t end;  // 0: not cleaned
        const char *message;
    };
    const Case cases[] = {
        {"crw/canon-eos-d30_CRW_1446.crw", 3591114, "Writing"},
        {"crw/derived/canon-eos-d30_CRW_1446_exiftool-vrd-trailer.crw", 3591114, "Writing"},
        {"crw/canon-300d_exiftool-CanonRaw.crw", 0, "Failed to clean"},
        {"crw/canon-powershot-s40_exiv2.crw", 0, "Failed to clean"},
        {"crw-malformed/exiv2_issue_843_poc.crw", 0, "Failed to clean"},
        {"crw-malformed/exiv2_issue_1530_poc.crw", 0, "Failed to clean"},
        {"crw-malformed/exiv2_issue_1097_poc.crw", 0, "is not a CRW file!"},
        {"crw-malformed/exiv2_issue_9324_poc.crw", 0, "is not a CRW file!"},
        {"crw-malformed/exiv2_issue_ghsa_m479_7frc_gqqg_poc.crw", 0, "is not a CRW file!"},
    };
    for (const Case &c : cases) {
        const std::string in = dir + fs::path(c.path).filename().string();
        fs::copy_file(samples + "/" + c.path, in);
        RunResult res = snip({in});
        EXPECT_EQ(res.status, c.end ? 0 : 1) << c.path;
        EXPECT_NE(res.err.find(c.message), std::string::npos) << c.path << ": " << res.err;
        EXPECT_EQ(fs::exists(in + ".clean"), c.end != 0) << c.path;
        if (c.end) {
            EXPECT_TRUE(read_file(in + ".clean") == read_file(in).substr(0, static_cast<size_t>(c.end))) << c.path;
        }
    }
}

} // namespace

namespace {

TEST_F(Tailsnip, GivesTheSameCopyEveryTime)
{
    const std::string in = dir + "twice.crw";
    write_file(in, crw(800000, 700000, 7, false));
    ASSERT_EQ(snip({in}).status, 0);
    const std::string first = read_file(in + ".clean");
    ASSERT_EQ(snip({in}).status, 0);
    EXPECT_TRUE(read_file(in + ".clean") == first);
    // Trimming the copy changes nothing.
    RunResult res = snip({in + ".clean"});
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(read_file(in + ".clean.clean") == read_file(in + ".clean"));
}

// The other readers see the trailing bytes of an input, and none in its copy.
TEST_F(Tailsnip, CopiesReadCleanWhereTheInputDidNot)
{
    ASSERT_TRUE(check_with_other_readers()) << "runs with the other readers only";
    std::vector<std::pair<std::string, std::string>> files = {
        {"fixture.crw", crw(700300, 700000)},
    };
    files.emplace_back("d30.crw", read_file(DATA_DIR "/canon-eos-d30_CRW_1446.crw") + std::string(4096, '\xa5'));
    for (const auto &[name, bytes] : files) {
        const std::string in = dir + name;
        write_file(in, bytes);
        RunResult exif = run_program("exiftool", {"-validate", "-warning", "-a", in});
        EXPECT_NE(exif.out.find("Warning"), std::string::npos) << name << ": " << exif.out;
        EXPECT_NE(run_program("exiv2", {"-pa", in}).status, 0) << name;
        RunResult res = snip({in});  // checks the copy with both readers
        EXPECT_EQ(res.status, 0) << name;
    }
}

} // namespace
