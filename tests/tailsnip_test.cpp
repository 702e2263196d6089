// tailsnip end to end: the command line, the search for the root heap's
// end, the copies it writes and what it says.

#include "access_lists.hpp"
#include "crw_files.hpp"
#include "run_program.hpp"
#include "tailsnip_fixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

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
    res = snip({"--help", "--", "--version"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "--help: 100 bytes removed behind the root heap's end at byte 700000; copy in --help.clean\n");
    EXPECT_EQ(res.err, "--version: No such file or directory\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"--help", "--help.clean"}));
    // A word like an option that names no file is a slip, wherever it
    // stands: refused before anything is written.
    fs::remove("--help.clean");
    res = snip({"--help", "-h"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "tailsnip: unknown option '-h'; see tailsnip --help\n");
    res = snip({"--version", "-h", "--help"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "tailsnip: unknown option '--version'; see tailsnip --help\n");
    EXPECT_EQ(names(), std::vector<std::string>{"--help"});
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
            // With options, a refused end is told with what the file's end
            // shows.
            res = snip({"--dry-run", in});
            const int64_t k = d >= 32 && (d - 32) % 10 == 0 ? (d - 32) / 10 : -1;
            const std::string what = k < 0 ? "the file was cut short, or its end is damaged"
                                           : "the directory that ends the file holds " + std::to_string(k) +
                                                 (k == 1 ? " entry" : " entries") + ", and tailsnip takes 2 to 8";
            EXPECT_EQ(res.err, accepted ? "" : in + ": no root-heap end above byte 655360: " + what + "\n") << d;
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
    // A word that begins with a dash and names no file is a mistyped
    // option wherever it stands: nothing is written.
    fs::remove(good + ".clean");
    res = snip({good, "-x"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "tailsnip: unknown option '-x'; see tailsnip --help\n");
    EXPECT_FALSE(fs::exists(good + ".clean"));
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

    // In a folder with a default access list, a copy gets what a
    // redirection would get there; with --preserve, the file's own access
    // list goes along with its permission bits.
    const std::string folder = dir + "acl/", acl = named_user_acl();
    fs::create_directory(folder);
    ASSERT_EQ(give_xattr(folder, "system.posix_acl_default", acl), "");
    write_file(folder + "q.crw", file);
    close(open((folder + "redirected").c_str(), O_WRONLY | O_CREAT, 0666));
    res = snip({folder + "q.crw"});
    EXPECT_EQ(res.status, 0);
    struct stat made, redirected;
    ASSERT_EQ(stat((folder + "q.crw.clean").c_str(), &made), 0);
    ASSERT_EQ(stat((folder + "redirected").c_str(), &redirected), 0);
    EXPECT_EQ(made.st_mode & 07777, redirected.st_mode & 07777);
    EXPECT_EQ(xattr_of(folder + "q.crw.clean", "system.posix_acl_access"),
              xattr_of(folder + "redirected", "system.posix_acl_access"));
    ASSERT_EQ(give_xattr(in, "system.posix_acl_access", acl), "");
    res = run_program(TAILSNIP, {"--preserve", in});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(xattr_of(in + ".clean", "system.posix_acl_access"), acl);
    // A file without a list gives its copy none, where the folder's default
    // list would have given one.
    ASSERT_EQ(removexattr((folder + "q.crw").c_str(), "system.posix_acl_access"), 0) << strerror(errno);
    chmod((folder + "q.crw").c_str(), 0640);
    res = run_program(TAILSNIP, {"--preserve", folder + "q.crw"});
    EXPECT_EQ(res.status, 0) << res.err;
    ASSERT_EQ(stat((folder + "q.crw.clean").c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0640u);
    EXPECT_EQ(xattr_of(folder + "q.crw.clean", "system.posix_acl_access"), "");
    // Nor does a file on a file system that keeps no access lists, where
    // root may mount one.
    const std::string bare = dir + "bare/";
    fs::create_directory(bare);
    if (geteuid() == 0 && mount("none", bare.c_str(), "ramfs", 0, nullptr) == 0) {
        write_file(bare + "r.crw", file);
        chmod((bare + "r.crw").c_str(), 0640);
        res = run_program(TAILSNIP, {"--preserve", "--dest", folder, bare + "r.crw"});
        umount2(bare.c_str(), MNT_DETACH);
        EXPECT_EQ(res.status, 0) << res.err;
        ASSERT_EQ(stat((folder + "r.crw").c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, 0640u);
        EXPECT_EQ(xattr_of(folder + "r.crw", "system.posix_acl_access"), "");
    }

    // A copy gets the file's owner and group where the user may give them,
    // as cp -p gives them, and the set-user and set-group bits only with
    // both: another user's copy of root's program is no program to run as
    // root.
    chmod(in.c_str(), 06755);
    res = run_program(TAILSNIP, {"--preserve", in});
    EXPECT_EQ(res.status, 0) << res.err;
    ASSERT_EQ(stat((in + ".clean").c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 06755u);
    if (geteuid() == 0 && reachable_by_anyone(TAILSNIP)) {
        const std::string others = dir + "others/";
        fs::create_directory(others);
        fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(others, fs::perms::all);
        ASSERT_EQ(chown(in.c_str(), 65534, 65534), 0);
        chmod(in.c_str(), 06755);
        res = run_program(TAILSNIP, {"--preserve", in});
        EXPECT_EQ(res.status, 0) << res.err;
        ASSERT_EQ(stat((in + ".clean").c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, 06755u);
        EXPECT_EQ(made.st_uid, 65534u);
        EXPECT_EQ(made.st_gid, 65534u);
        // A copy in a folder that gives new files its own group, root's,
        // gets the file's group all the same where the user is in it.
        fs::permissions(others, fs::perms::set_gid, fs::perm_options::add);
        ASSERT_EQ(chown(in.c_str(), 0, 65534), 0);
        chmod(in.c_str(), 06755);
        RunOptions as_nobody;
        as_nobody.as_user = 65534;
        res = run_program(TAILSNIP, {"--preserve", "--dest", others, in}, as_nobody);
        EXPECT_EQ(res.status, 0) << res.err;
        ASSERT_EQ(stat((others + "p.crw").c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, 0755u);
        EXPECT_EQ(made.st_uid, 65534u);
        EXPECT_EQ(made.st_gid, 65534u);
    }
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

} // namespace

namespace {

// Descriptors 0 to 2 closed by the caller: no copy takes one of them and
// gets the run's messages, and a record that cannot be written is told
// as for a closed standard output.
TEST_F(Tailsnip, WritesNothingOfItsOwnIntoACopy)
{
    const std::string in = dir + "t.crw", file = crw(700300, 700000);
    write_file(in, file);
    RunOptions closed;
    closed.closed_descriptors = {0, 2};
    RunResult res = snip({in}, closed);
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(read_file(in + ".clean") == file.substr(0, 700000));
    EXPECT_EQ(names(), (std::vector<std::string>{"t.crw", "t.crw.clean"}));
    closed.closed_descriptors = {0, 1};
    res = run_program(TAILSNIP, {"--dry-run", in}, closed);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "tailsnip: standard output: Bad file descriptor\n");
    // By name, too, a closed descriptor is closed.
    closed.closed_descriptors = {0};
    res = run_program(TAILSNIP, {"/dev/stdin"}, closed);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "/dev/stdin: No such file or directory\n");
    // Also through a second mount of the process file system, where root
    // may make one.
    const std::string second_proc = dir + "proc";
    fs::create_directory(second_proc);
    if (geteuid() == 0 && mount("proc", second_proc.c_str(), "proc", 0, nullptr) == 0) {
        res = run_program(TAILSNIP, {second_proc + "/self/fd/0"}, closed);
        umount2(second_proc.c_str(), MNT_DETACH);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, second_proc + "/self/fd/0: No such file or directory\n");
    }
}

} // namespace
