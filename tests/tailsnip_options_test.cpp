// tailsnip's options for an archive: what each mode does to each kind of
// file, what it says, and that a stopped cut in place loses nothing.

#include "crw_files.hpp"
#include "run_program.hpp"
#include "work_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Every built file with a trailer is 700300 bytes with its root heap ending at byte 700000, which
// gives the "300 bytes" and "byte 700000" in the expected messages.
constexpr int64_t heap_end = 700000, trailer_bytes = 300;

// Each test builds its files under the inherited dir, which ends in a slash, so names are formed
// as dir + "name".
class TailsnipOptions : public WorkFolder {
protected:
    // A folder that no one may add a file to: not writable, and where
    // permissions do not bind (as root), immutable.
    static void set_read_only(const std::string &folder, bool on)
    {
        // On turning on, the write bits go before the immutable flag is set, because an immutable
        // folder's permissions cannot be changed afterwards.
        const auto write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        if (on)
            fs::permissions(folder, write, fs::perm_options::remove);
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        int flags = 0;
        // When the file system answers no flag query, the flag step is skipped and only the
        // missing write bits guard the folder.
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            const int set = ioctl(fd, FS_IOC_SETFLAGS, &flags);
            // The flag is checked only for root: without that privilege setting it may fail, and
            // for other users the missing write bits already refuse new files.
            if (on && geteuid() == 0) {
                EXPECT_EQ(set, 0) << "cannot make " << folder << " read-only for root";
            }
        }
        close(fd);
        // The write bit comes back only after the immutable flag is cleared, since a permission
        // change on an immutable folder fails.
        if (!on)
            fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
    }
};

// lstat does not follow a final symlink, and on failure the check fails while a zeroed struct is
// returned, so later comparisons still run.
struct stat stat_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Each kind picks the bytes written and how the file is reached: directly, through a symlink,
// beside a second hard link, or inside a folder made read-only.
enum class Kind { trailer, clean, not_crw, too_small, hard_linked, clean_hard_linked, symlink, read_only_folder };

// One row of the table below: a kind of file, the words passed before its name, and everything the
// run must leave behind.
struct ModeCase {
    const char *name;
    Kind kind;
    std::vector<std::string> options;
    // The exit status expected; the rows use 0 or 1.
    int status;
    std::string out, err;  // what each says, with NAME for the file's name as given
    bool cut;              // the file is cut to its heap's end in place
    std::string copy;      // where a copy lands: "" none, else a path with NAME as the file's base name
    // Defaults to false, so only the rows for clean files that are copied whole set it.
    bool whole_copy = false;  // the copy is the whole file
};

// The text with each NAME, BASE and DEST replaced.
std::string fill(std::string text, const std::string &name, const std::string &base, const std::string &dest)
{
    // Every placeholder is four letters, which is why each match is replaced over exactly 4
    // characters; each word is replaced wherever it occurs before the next word is handled.
    for (const auto &[word, value] : {std::pair{"NAME", name}, std::pair{"BASE", base}, std::pair{"DEST", dest}})
        for (size_t at; (at = text.find(word)) != std::string::npos;)
            text.replace(at, 4, value);
    return text;
}

TEST_F(TailsnipOptions, EachModeOnEachKindOfFile)
{
    // Message tails: each row puts NAME in front and adds the suffix its mode prints, such as ";
    // copy in DEST/BASE".
    const std::string removed = ": 300 bytes removed behind the root heap's end at byte 700000";
    const std::string would = ": 300 bytes would be removed behind the root heap's end at byte 700000\n";
    const std::string nothing = ": nothing trails the root heap's end at byte 700000";
    const std::string not_crw = "NAME: not a CRW file: its first bytes are no CRW header\n";
    const std::string too_small = "NAME: no root-heap end above byte 655360: the file is too small\n";
    // These vectors are also compared by value at the copy check, so only rows whose options are
    // exactly {"--preserve"} are held to the kept mode and time.
    const std::vector<std::string> dry = {"--dry-run"}, in_place = {"--in-place"}, dest = {"--dest", "DEST"},
                                   preserve = {"--preserve"}, dry_in_place = {"--dry-run", "--in-place"},
                                   dry_dest = {"--dry-run", "--dest", "DEST"}, dry_preserve = {"--dry-run", "--preserve"};
    // Rows are grouped by mode. An err of "ERROR" stands for any single line on standard error
    // that names the file, where the exact wording is not checked.
    const ModeCase cases[] = {
        {"trailer, dry run", Kind::trailer, dry, 0, "NAME" + would, "", false, ""},
        {"clean, dry run", Kind::clean, dry, 0, "NAME" + nothing + "\n", "", false, ""},
        {"not CRW, dry run", Kind::not_crw, dry, 1, "", not_crw, false, ""},
        {"too small, dry run", Kind::too_small, dry, 1, "", too_small, false, ""},
        {"hard-linked, dry run in place", Kind::hard_linked, dry_in_place, 1, "",
         "NAME: has other hard links; left as it is\n", false, ""},
        {"symlink, dry run", Kind::symlink, dry, 0, "NAME" + would, "", false, ""},
        {"read-only folder, dry run", Kind::read_only_folder, dry, 0, "NAME" + would, "", false, ""},

        {"trailer, in place", Kind::trailer, in_place, 0, "NAME" + removed + "\n", "", true, ""},
        {"clean, in place", Kind::clean, in_place, 0, "NAME" + nothing + "; left as it is\n", "", false, ""},
        {"not CRW, in place", Kind::not_crw, in_place, 1, "", not_crw, false, ""},
        {"too small, in place", Kind::too_small, in_place, 1, "", too_small, false, ""},
        {"hard-linked, in place", Kind::hard_linked, in_place, 1, "", "NAME: has other hard links; left as it is\n",
         false, ""},
        {"clean and hard-linked, in place", Kind::clean_hard_linked, in_place, 0,
         "NAME" + nothing + "; left as it is\n", "", false, ""},
        {"symlink, in place", Kind::symlink, in_place, 0, "NAME" + removed + "\n", "", true, ""},
        {"read-only folder, in place", Kind::read_only_folder, in_place, 0, "NAME" + removed + "\n", "", true, ""},

        {"trailer, dest", Kind::trailer, dest, 0, "NAME" + removed + "; copy in DEST/BASE\n", "", false, "DEST/BASE"},
        {"clean, dest", Kind::clean, dest, 0, "NAME" + nothing + "; copied whole to DEST/BASE\n", "", false,
         "DEST/BASE", true},
        {"not CRW, dest", Kind::not_crw, dest, 1, "", not_crw, false, ""},
        {"too small, dest", Kind::too_small, dest, 1, "", too_small, false, ""},
        {"hard-linked, dest", Kind::hard_linked, dest, 0, "NAME" + removed + "; copy in DEST/BASE\n", "", false,
         "DEST/BASE"},
        {"symlink, dest", Kind::symlink, dest, 0, "NAME" + removed + "; copy in DEST/BASE\n", "", false, "DEST/BASE"},
        {"read-only folder, dest", Kind::read_only_folder, dest, 0, "NAME" + removed + "; copy in DEST/BASE\n", "",
         false, "DEST/BASE"},

        {"trailer, preserve", Kind::trailer, preserve, 0, "NAME" + removed + "; copy in NAME.clean\n", "", false,
         "NAME.clean"},
        {"clean, preserve", Kind::clean, preserve, 0, "NAME" + nothing + "; copied whole to NAME.clean\n", "", false,
         "NAME.clean", true},
        {"not CRW, preserve", Kind::not_crw, preserve, 1, "", not_crw, false, ""},
        {"read-only folder, preserve", Kind::read_only_folder, preserve, 1, "", "ERROR", false, ""},

        // A dry run tells what the run with the same options would do.
        {"clean, dry run in place", Kind::clean, dry_in_place, 0, "NAME" + nothing + "; left as it is\n", "", false,
         ""},
        {"clean and hard-linked, dry run in place", Kind::clean_hard_linked, dry_in_place, 0,
         "NAME" + nothing + "; left as it is\n", "", false, ""},
        {"symlink, dry run in place", Kind::symlink, dry_in_place, 0, "NAME" + would, "", false, ""},
        {"read-only folder, dry run in place", Kind::read_only_folder, dry_in_place, 0, "NAME" + would, "", false, ""},
        {"trailer, dry run dest", Kind::trailer, dry_dest, 0, "NAME" + would, "", false, ""},
        {"clean, dry run dest", Kind::clean, dry_dest, 0, "NAME" + nothing + "\n", "", false, ""},
        {"hard-linked, dry run dest", Kind::hard_linked, dry_dest, 0, "NAME" + would, "", false, ""},
        {"not CRW, dry run dest", Kind::not_crw, dry_dest, 1, "", not_crw, false, ""},
        {"trailer, dry run preserve", Kind::trailer, dry_preserve, 0, "NAME" + would, "", false, ""},
        {"read-only folder, dry run preserve", Kind::read_only_folder, dry_preserve, 1, "", "ERROR", false, ""},
    };
    // The running number gives each case a fresh folder, dir + "0/", dir + "1/" and so on, so
    // leftovers from one case cannot show up in another's listing.
    int number = 0;
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a folder of its own: the file, and what it may need.
        const std::string root = dir + std::to_string(number++) + "/";
        const std::string dest_dir = root + "out";
        fs::create_directories(dest_dir);
        // A non-CRW file gets the same 700300-byte size as a trailed one; too_small puts its heap
        // end below the 655360 floor named in its message; clean files end exactly at the heap
        // end.
        const std::string bytes = c.kind == Kind::not_crw     ? std::string(700300, 'x')
                                  : c.kind == Kind::too_small ? crw(600000, 500000)
                                  : c.kind == Kind::clean || c.kind == Kind::clean_hard_linked
                                      ? crw(heap_end, heap_end)
                                      : crw(heap_end + trailer_bytes, heap_end);
        // name is what is passed to tailsnip and target is the real file. The symlink is relative,
        // "store/t.crw", resolved from root.
        std::string name = root + "in.crw", target = name;
        if (c.kind == Kind::symlink) {
            fs::create_directories(root + "store");
            target = root + "store/t.crw";
            fs::create_symlink("store/t.crw", name);
        } else if (c.kind == Kind::read_only_folder) {
            fs::create_directories(root + "ro");
            name = target = root + "ro/in.crw";
        }
        // A known mode and an old modification time let the checks tell kept attributes, with
        // --preserve or a cut in place, from fresh ones on a plain copy.
        write_file(target, bytes);
        chmod(target.c_str(), 0640);
        const timespec old_times[2] = {{1577934245, 0}, {1577934245, 0}};  // 2020-01-02
        utimensat(AT_FDCWD, target.c_str(), old_times, 0);
        const bool hard_linked = c.kind == Kind::hard_linked || c.kind == Kind::clean_hard_linked;
        if (hard_linked)
            fs::create_hard_link(target, root + "other.crw");
        // Taken before the folder is locked and before the run, as the reference for mode, time
        // and inode.
        const struct stat before = stat_of(target);
        if (c.kind == Kind::read_only_folder)
            set_read_only(root + "ro", true);
        // A sorted recursive listing of the case's folder, taken before the run and compared with
        // one taken after it.
        const auto names_before = [&] {
            std::vector<std::string> list;
            for (const auto &e : fs::recursive_directory_iterator(root))
                list.push_back(e.path().string());
            std::sort(list.begin(), list.end());
            return list;
        };
        const std::vector<std::string> listing = names_before();

        std::vector<std::string> args;
        // The placeholder word "DEST" in an option list becomes this case's own out folder.
        for (const std::string &o : c.options)
            args.push_back(o == "DEST" ? dest_dir : o);
        args.push_back(name);
        const RunResult res = run_program(TAILSNIP, args);
        // Unlocked right after the run so the later reads and the teardown of the work folder can
        // reach it.
        if (c.kind == Kind::read_only_folder)
            set_read_only(root + "ro", false);
        // base is always "in.crw". For example, DEST/BASE becomes root + "out/in.crw", and
        // NAME.clean for the symlink case lands beside the link, not beside its target.
        const std::string base = fs::path(name).filename().string();
        auto expand = [&](const std::string &text) { return fill(text, name, base, dest_dir); };

        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.out, expand(c.out));
        if (c.err == "ERROR") {
            // Exactly one newline means a single line of error, and it must name the real file.
            EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
            EXPECT_NE(res.err.find(target), std::string::npos) << res.err;
        } else {
            EXPECT_EQ(res.err, expand(c.err));
        }
        // The file: cut in place, keeping its bits, time and kind of name,
        // or not touched at all.
        const struct stat after = stat_of(target);
        // A cut keeps the first 700000 bytes; every other row must leave the bytes unchanged.
        EXPECT_TRUE(read_file(target) == (c.cut ? bytes.substr(0, heap_end) : bytes));
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        // An unchanged inode shows the file was shortened where it lies rather than replaced by a
        // new file under its name.
        EXPECT_EQ(after.st_ino, before.st_ino) << "a file is cut where it lies";
        if (c.kind == Kind::symlink) {
            EXPECT_TRUE(fs::is_symlink(name));
        }
        if (hard_linked) {
            // The second link must still hold the original bytes, which also proves no hard-linked
            // file was cut.
            EXPECT_TRUE(read_file(root + "other.crw") == bytes);
        }
        // A copy where one was asked for, and nothing else new.
        std::vector<std::string> expected = listing;
        if (!c.copy.empty()) {
            const std::string copy = expand(c.copy);
            expected.push_back(copy);
            // A copy holds the first 700000 bytes, or all bytes when whole_copy is set.
            EXPECT_TRUE(read_file(copy) == bytes.substr(0, c.whole_copy ? bytes.size() : heap_end)) << copy;
            const struct stat kept = stat_of(copy);
            // --preserve copies keep mode 0640 and the old time; copies made with --dest must
            // carry a new time.
            if (c.options == preserve) {
                EXPECT_EQ(kept.st_mode & 07777, 0640u);
                EXPECT_EQ(kept.st_mtim.tv_sec, 1577934245);
            } else {
                EXPECT_NE(kept.st_mtim.tv_sec, 1577934245);
            }
        }
        std::sort(expected.begin(), expected.end());
        // The listing after the run must equal the one before plus the expected copy, so no
        // temporary or stray file may remain.
        EXPECT_EQ(names_before(), expected);
    }
}

TEST_F(TailsnipOptions, ReadsItsOptionsAnywhereBeforeTheEnd)
{
    // Names relative to the folder, so that one may begin with a dash.
    const fs::path back = fs::current_path();
    // Working inside dir lets "-x.crw" be passed as a bare relative name that begins with a dash;
    // the old folder is restored at the end.
    fs::current_path(dir);
    const std::string in = "in.crw", dashed = "-x.crw";
    write_file(in, crw(heap_end + trailer_bytes, heap_end));
    write_file(dashed, crw(heap_end + trailer_bytes, heap_end));
    struct ArgsCase {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::string would = ": 300 bytes would be removed behind the root heap's end at byte 700000\n";
    // The whole-run refusal text for a word that looks like an option but names no file.
    auto refused = [&](const std::string &word) { return "tailsnip: unknown option '" + word + "'; see tailsnip --help\n"; };
    // Each row gives the exact words, exit status and both outputs. The rows cover: options after
    // names, "--" ending the options, the --dest checks, and the status rules with and without
    // options.
    const ArgsCase cases[] = {
        // An option after a name is an option; after "--" every word is a
        // name.
        {{in, "--dry-run"}, 0, in + would, ""},
        {{"--dry-run", in, "--in-place"}, 0, in + would, ""},
        {{"--dry-run", "--", "--in-place"}, 1, "", "--in-place: No such file or directory\n"},
        {{"--dry-run", in, "--", "-n"}, 1, in + would, "-n: No such file or directory\n"},
        {{"--dest=" + dir, "--dry-run", in}, 1, "", in + ": the destination is the file itself; left as it is\n"},
        {{"--in-place", "--dest", dir, in}, 1, "", "tailsnip: --in-place and --dest exclude each other\n"},
        {{in, "--dest", dir + "none"}, 1, "", "tailsnip: --dest " + dir + "none: No such file or directory\n"},
        {{"--dest", in, in}, 1, "", "tailsnip: --dest " + in + ": Not a directory\n"},
        {{in, "--dest"}, 1, "", "tailsnip: --dest needs a folder after it; see tailsnip --help\n"},
        {{"--dry-run"}, 1, "", "tailsnip: no file names after the options\n"},
        // A word like an option that names no file is a slip, wherever it
        // stands: refused before anything is written.
        {{"--dryrun", in}, 1, "", refused("--dryrun")},
        {{in, "--dryrun"}, 1, "", refused("--dryrun")},
        {{"--dry-run", "--inplace", in}, 1, "", refused("--inplace")},
        {{in, "-n"}, 1, "", refused("-n")},
        // One that names a file is that file.
        {{dashed, "--dry-run"}, 0, dashed + would, ""},
        {{in, dashed}, 0, "", "Writing in.crw.clean\nWriting -x.crw.clean\n"},
        // Without options, as ever: the status of the last name.
        {{"missing.crw", in}, 0, "", "missing.crw: No such file or directory\nWriting " + in + ".clean\n"},
        // With them, 1 when any name failed.
        {{"--dry-run", "missing.crw", in}, 1, in + would, "missing.crw: No such file or directory\n"},
    };
    for (const ArgsCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult res = run_program(TAILSNIP, c.args);
        // A run refused as a whole writes nothing.
        if (c.err.starts_with("tailsnip: ")) {
            EXPECT_FALSE(fs::exists(in + ".clean"));
        }
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.out, c.out);
        EXPECT_EQ(res.err, c.err);
        // Copies are removed after each row so the next one starts without them.
        fs::remove(in + ".clean");
        fs::remove(dashed + ".clean");
    }
    fs::current_path(back);
}

TEST_F(TailsnipOptions, AStoppedCutInPlaceLosesNothing)
{
    // A 1.3 GB file whose heap ends at 1 GB, so the cut removes 300 MB.
    const int64_t size = 1300000000, end = 1000000000;
    const std::string in = dir + "big.crw";
    int stopped = 0;
    // Two signals times five delays makes ten runs. SIGKILL cannot be handled, while SIGINT can
    // be.
    for (int sig : {SIGKILL, SIGINT})
        for (int delay_ms : {1, 5, 20, 80, 5000}) {
            SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delay_ms) + " ms");
            // Rewritten before each run so every run starts from the full size and the old
            // modification time.
            write_sparse_crw(in, size, end, 1577934245);
            const struct stat before = stat_of(in);
            RunOptions options;
            options.signal_sent = sig;
            options.signal_after_ms = delay_ms;
            options.timeout_seconds = 60;
            const RunResult res = run_program(TAILSNIP, {"--in-place", in}, options);
            const struct stat after = stat_of(in);
            EXPECT_EQ(after.st_ino, before.st_ino);
            // Status 0 means the run finished before the signal took effect, so the cut must be
            // complete.
            if (res.status == 0) {
                EXPECT_EQ(after.st_size, end);
            } else {
                // A stopped run must report the signal as 128 plus its number and leave the file
                // either untouched or fully cut, never in between.
                EXPECT_EQ(res.status, 128 + sig) << res.err;
                EXPECT_TRUE(after.st_size == size || after.st_size == end) << after.st_size;
                stopped++;
            }
            // The time must be kept whenever the cut finished, and always under SIGINT. It is left
            // unchecked only for a SIGKILL run that left the file at full size.
            if (after.st_size == end || sig == SIGINT) {
                EXPECT_EQ(after.st_mtim.tv_sec, 1577934245);
            }
            // The folder must hold only the file itself, so no temporary file survives a stopped
            // run.
            std::vector<std::string> names;
            for (const auto &e : fs::directory_iterator(dir))
                names.push_back(e.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"big.crw"});
        }
    // If no run out of the ten was stopped, the test would prove nothing about interruption.
    EXPECT_GT(stopped, 0) << "no run was stopped";
}

} // namespace
