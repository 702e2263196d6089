// tailsnip end to end: copies that fail or are stopped, file systems
// without kernel copies or unnamed files, large files and real ones.

#include "crw_files.hpp"
#include "run_program.hpp"
#include "tailsnip_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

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

    // A copy whose close fails, as a network file system may report a
    // failed write only then, is not named, unnamed or under a temporary
    // name.
    for (const bool unnamed : {true, false}) {
        RunOptions failing;
        failing.failing_close = true;
        failing.no_unnamed_files = !unnamed;
        res = snip({in}, failing);
        EXPECT_EQ(res.status, 1) << unnamed;
        EXPECT_EQ(res.err, "Writing " + in + ".clean\n" + in + ".clean: Input/output error\n") << unnamed;
        EXPECT_EQ(read_file(in + ".clean"), old);
        EXPECT_EQ(names(), (std::vector<std::string>{"big.crw", "big.crw.clean"}));
    }

    // Under the limit the run goes on: the files before and after a copy
    // too large are copied.
    const std::string a = dir + "a.crw", c = dir + "c.crw";
    write_file(a, crw(700300, 700000));
    write_file(c, crw(700300, 700000));
    fs::remove(in + ".clean");
    res = snip({a, in, c}, limited);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "Writing " + a + ".clean\nWriting " + in + ".clean\n" + in + ".clean: File too large\n" +
                           "Writing " + c + ".clean\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"a.crw", "a.crw.clean", "big.crw", "c.crw", "c.crw.clean"}));
    for (const std::string &name : {a, a + ".clean", c, c + ".clean"})
        fs::remove(name);

    // An output name that is a folder, and one too long to be created; the
    // next name is still handled.
    const std::string folder = dir + "x.crw", longname = dir + std::string(250, 'n');
    write_file(folder, file);
    write_file(longname, file);
    fs::create_directory(folder + ".clean");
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

// Copies made by way of a named temporary file, as `options` force: new,
// over an earlier copy and over a link to the input; the temporary file is
// gone once the copy has its name.
void copy_by_temporary_name(const std::string &dir, const RunOptions &options)
{
    const std::string in = dir + "n.crw";
    const std::string file = crw(700100, 700000);
    write_file(in, file);
    for (const char *round : {"new copy", "replacing a copy", "replacing a link to the input"}) {
        SCOPED_TRACE(round);
        if (round == std::string("replacing a link to the input")) {
            fs::remove(in + ".clean");
            fs::create_symlink(in, in + ".clean");
        }
        RunResult res = run_program(TAILSNIP, {in}, options);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.err, "Writing " + in + ".clean\n");
        EXPECT_TRUE(read_file(in + ".clean") == file.substr(0, 700000));
        EXPECT_TRUE(read_file(in) == file);
        std::vector<std::string> left;
        for (const auto &entry : fs::directory_iterator(dir))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"n.crw", "n.crw.clean"}));
    }
}

TEST_F(Tailsnip, CopiesWhereTheFolderHoldsNoUnnamedFiles)
{
    RunOptions named;
    named.no_unnamed_files = true;
    copy_by_temporary_name(dir, named);
}

// An unnamed file is named through /proc, which a container or a chroot may
// not have mounted.
TEST_F(Tailsnip, CopiesWhereNoProcIsMounted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "hiding /proc takes root";
    RunOptions no_proc;
    no_proc.no_proc = true;
    copy_by_temporary_name(dir, no_proc);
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
        {SIGQUIT, true, false},  {SIGPIPE, true, false}, {SIGKILL, true, true},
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
    // A signal the caller held back stays held back, also while a copy is
    // named: the run goes on to its end.
    RunOptions held;
    held.no_unnamed_files = true;
    held.blocked_signals = {SIGTERM};
    held.signal_when = "Writing ";
    held.signal_sent = SIGTERM;
    held.timeout_seconds = 120;
    const std::string small = dir + "small.crw";
    write_file(small, crw(700300, 700000));
    RunResult res = run_program(TAILSNIP, {in, small}, held);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "Writing " + in + ".clean\nWriting " + small + ".clean\n");
    EXPECT_EQ(fs::file_size(in + ".clean"), static_cast<uintmax_t>(size));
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
