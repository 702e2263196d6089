// diagonix's pictures written into what is already at a target's name: as
// a shell's redirection would write it, or more safely, and named only once
// whole and closed.

#include "access_lists.hpp"
#include "diagonix_files.hpp"
#include "diagonix_runs.hpp"
#include "frames.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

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
    // A file of `owner` (-1: the user the run is for) and of the group
    // `group` (-1: the owner's number) with `mode`.
    auto file = [&](const std::string &path, mode_t mode, int owner, int group = -1) {
        write_file(path, old);
        if (owner >= 0 && root) {
            EXPECT_EQ(chown(path.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(group >= 0 ? group : owner)), 0);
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
        bool others_files = false;  // makes a file of root's or of another group, as root alone can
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
    const std::string acl = named_user_acl();
    // A folder, acl, whose default access list is `acl`.
    auto acl_folder = [&] {
        fs::create_directory(dir + "acl");
        fs::permissions(dir + "acl", fs::perms::all);
        ASSERT_EQ(give_xattr(dir + "acl", "system.posix_acl_default", acl), "");
    };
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
         [&](int user) { kept(user >= 0 || !root ? 0755 : 04755)(user); }},
        // The group of a file the user may write but whose group is not
        // theirs: what that group might do goes to no other group, neither
        // by the group bits nor by the access list's group entry, and its
        // members, now among the others, may do no more than before.
        {"a file of a group not the user's",
         [&](int) {
             file(t, 0634, nobody, 0);
         },
         t, frame, true, true, "",
         [&](int user) {
             EXPECT_EQ(mode_of(t).st_mode & 07777, user >= 0 ? 0600u : 0634u);
             EXPECT_EQ(mode_of(t).st_gid, user >= 0 ? static_cast<gid_t>(nobody) : 0u);
         },
         true},
        {"a file with an access list, of a group not the user's",
         [&](int) {
             file(t, 0660, nobody, 0);
             // The group may write, but the mask lets it read only.
             ASSERT_EQ(give_xattr(t, "system.posix_acl_access", named_user_acl(6, 6, 4)), "");
         },
         t, frame, true, true, "",
         [&](int user) {
             EXPECT_EQ(xattr_of(t, "system.posix_acl_access"),
                       user >= 0 ? named_user_acl(0, 4, 4) : named_user_acl(6, 6, 4));
             EXPECT_EQ(mode_of(t).st_mode & 0777, user >= 0 ? 0644u : 0646u);
         },
         true},
        // The owner of a file the user may write but not own, who could do
        // less with it than its group: now among the group, no more.
        {"another user's file, whose owner may do less than its group",
         [&](int) {
             file(t, 0460, 4000, nobody);
         },
         t, frame, true, true, "",
         [&](int user) {
             EXPECT_EQ(mode_of(t).st_mode & 07777, user >= 0 ? 0440u : 0460u);
             EXPECT_EQ(mode_of(t).st_uid, user >= 0 ? static_cast<uid_t>(nobody) : 4000u);
         },
         true},
        // The same with an access list: the mask, which bounds the group
        // and the named entries, goes down to what the owner had.
        {"another user's file with an access list, whose owner may do less than its group",
         [&](int) {
             file(t, 0460, 4000, nobody);
             ASSERT_EQ(give_xattr(t, "system.posix_acl_access", named_user_acl(6, 0, 6, 4)), "");
         },
         t, frame, true, true, "",
         [&](int user) {
             EXPECT_EQ(xattr_of(t, "system.posix_acl_access"),
                       user >= 0 ? named_user_acl(6, 0, 4, 4) : named_user_acl(6, 0, 6, 4));
             EXPECT_EQ(mode_of(t).st_mode & 07777, user >= 0 ? 0440u : 0460u);
         },
         true},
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
         },
         true},
        {"a file the user may not write", [&](int) { file(t, 0644, 0); }, t, frame, true, false,
         t + ": Permission denied\n", untouched, true},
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
        // A file's access list goes with its mode; a folder's default one
        // makes the new picture's mode as it makes a redirection's.
        {"a file with an access list",
         [&](int) {
             file(t, 0660, nobody);
             ASSERT_EQ(give_xattr(t, "system.posix_acl_access", acl), "");
         },
         t, frame, true, true, "",
         [&](int) {
             EXPECT_EQ(mode_of(t).st_mode & 0777, 0660u);
             EXPECT_EQ(xattr_of(t, "system.posix_acl_access"), acl);
         }},
        {"nothing there, in a folder with a default access list",
         [&](int) {
             acl_folder();
         },
         dir + "acl/t.ppm", frame, true, true, "",
         [&](int) {
             // What a redirection makes there.
             const std::string made = dir + "acl/redirected";
             close(open(made.c_str(), O_WRONLY | O_CREAT, 0666));
             EXPECT_EQ(mode_of(dir + "acl/t.ppm").st_mode & 07777, mode_of(made).st_mode & 07777);
             EXPECT_EQ(xattr_of(dir + "acl/t.ppm", "system.posix_acl_access"), xattr_of(made, "system.posix_acl_access"));
             fs::remove_all(dir + "acl");
         }},
        // A replaced file without an access list gets none, not the one the
        // folder's default list would give a new file.
        {"a file without an access list, in a folder with a default one",
         [&](int) {
             acl_folder();
             file(dir + "acl/t.ppm", 0640, nobody);
             ASSERT_EQ(removexattr((dir + "acl/t.ppm").c_str(), "system.posix_acl_access"), 0) << strerror(errno);
             chmod((dir + "acl/t.ppm").c_str(), 0640);
         },
         dir + "acl/t.ppm", frame, true, true, "",
         [&](int) {
             EXPECT_EQ(mode_of(dir + "acl/t.ppm").st_mode & 07777, 0640u);
             EXPECT_EQ(xattr_of(dir + "acl/t.ppm", "system.posix_acl_access"), "");
             EXPECT_TRUE(read_file(dir + "acl/t.ppm") == picture);
             fs::remove_all(dir + "acl");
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
            if ((user >= 0 ? !c.as_user : root ? !c.as_root : !c.as_user) || (c.others_files && !root))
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
    // A name of the caller's own descriptor, open for writing on a file,
    // is written through that descriptor: the file stays the one the
    // caller holds (held open here, so that its number cannot come back
    // for a new file).  Where that file is the frame, it is refused.
    const std::string held_file = dir + "held.ppm";
    write_file(held_file, "");
    const int holding = open(held_file.c_str(), O_RDONLY | O_CLOEXEC);
    const ino_t held_inode = mode_of(held_file).st_ino;
    std::vector<std::string> held_names = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "/proc/thread-self/fd/1"};
    // Also on a second mount of the process file system, where root may make one.
    const std::string second_proc = dir + "proc";
    fs::create_directory(second_proc);
    const bool mounted = root && mount("proc", second_proc.c_str(), "proc", 0, nullptr) == 0;
    if (mounted)
        held_names.push_back(second_proc + "/self/fd/1");
    for (const std::string &name : held_names) {
        RunOptions to_held;
        to_held.stdout_path = held_file;
        res = run_program(DIAGONIX, {"-o", name, frame}, to_held);
        EXPECT_EQ(res.status, 0) << name << ": " << res.err;
        EXPECT_TRUE(read_file(held_file) == picture) << name;
        EXPECT_EQ(mode_of(held_file).st_ino, held_inode) << name << " was replaced";
        RunOptions to_frame;
        to_frame.stdout_path = frame;
        to_frame.stdout_append = true;
        res = run_program(DIAGONIX, {"-o", name, frame}, to_frame);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, "diagonix: " + frame + ": " + name + " is the frame itself; left as it is\n");
        EXPECT_TRUE(read_file(frame) == frame_bytes) << "the frame changed";
    }
    close(holding);
    if (mounted)
        umount2(second_proc.c_str(), MNT_DETACH);
    // A FIFO under --dest whose reader goes away fails that frame, and the
    // next one is turned.
    std::mt19937 rng(28);
    fs::create_directory(dir + "frames");
    fs::create_directory(dir + "out");
    write_file(dir + "frames/big.ppm", ppm(2000, 2000, 255, random_frame(rng, 2000, 10, 1990, 1)));
    write_file(dir + "frames/small.ppm", frame_bytes);
    ASSERT_EQ(mkfifo((dir + "out/big.ppm").c_str(), 0666), 0);
    // The reader takes some bytes, waiting for them 30 s at most, and goes;
    // a writer held here meanwhile keeps the wait from ending before
    // diagonix comes.
    const int leaving_fd = open((dir + "out/big.ppm").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int held = open((dir + "out/big.ppm").c_str(), O_WRONLY | O_CLOEXEC);
    std::thread leaving([&] {
        pollfd ready{leaving_fd, POLLIN, 0};
        char some[100];
        EXPECT_TRUE(poll(&ready, 1, 30000) == 1 && read(leaving_fd, some, sizeof some) > 0);
        close(leaving_fd);
    });
    RunOptions options;
    options.timeout_seconds = 60;
    res = run_program(DIAGONIX, {"--dest", dir + "out", "--overwrite", dir + "frames/big.ppm", dir + "frames/small.ppm"},
                      options);
    leaving.join();
    close(held);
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
