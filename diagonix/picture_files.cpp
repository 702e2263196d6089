#include "picture_files.hpp"

#include "failures.hpp"
#include "frame_input.hpp"
#include "new_files.hpp"
#include "signals.hpp"
#include "targets.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The name shown for a frame.
const char *shown(const char *frame)
{
    return std::string_view(frame) == "-" ? "standard input" : frame;
}

// The picture of the frame open as `in` (`frame_st`, as fstat gave it) to
// `name`, replacing a file there when `replace` is set.  Fails with the
// reason.
void write_to(int in, const struct stat &frame_st, const char *name, bool replace, const TurnFrame &turn)
{
    const Target t = find_target(name, frame_st);
    if (t.stream >= 0) {
        try {
            turn(in, t.stream, name);
        } catch (const Failure &) {
            close(t.stream);
            throw;
        }
        if (close(t.stream) != 0)
            fail("%s: %s\n", name, strerror(errno));
        return;
    }
    // A new picture gets the mode a redirection would give it; one that
    // replaces a file is its owner's alone until it takes that file's.
    NewFile f = open_new_file(t.path, t.exists ? 0600 : 0666);
    if (f.fd < 0 && (errno == EACCES || errno == EPERM))
        fail("%s: cannot make a file in its folder: %s\n", name, strerror(errno));
    if (f.fd < 0)
        fail("%s: %s\n", name, strerror(errno));
    try {
        turn(in, f.fd, name);
    } catch (const Failure &) {
        drop_new_file(f);
        throw;
    }
    if (t.exists && !keep_owner_and_mode(f.fd, t.path, t.st)) {
        const int err = errno;
        drop_new_file(f);
        fail("%s: its mode cannot be kept: %s; left as it is\n", name, strerror(err));
    }
    if (name_new_file(f, t.path, replace))
        return;
    if (errno == EEXIST && !replace)
        fail("%s exists; left as it is\n", name);
    if (errno == EPERM || errno == EACCES)
        fail("%s: cannot be %s in its folder: %s\n", name, t.exists ? "replaced" : "named", strerror(errno));
    fail("%s: %s\n", name, strerror(errno));
}

// The picture of `frame` to `target`; returns the exit status, after
// telling why not.
int turn_one(const char *frame, const char *target, bool replace, const TurnFrame &turn)
{
    name_the_frame(shown(frame));
    int in = -1;
    try {
        in = open_frame(frame);
        struct stat frame_st;
        if (fstat(in, &frame_st) != 0)
            fail("%s\n", strerror(errno));
        write_to(in, frame_st, target, replace, turn);
    } catch (const Failure &f) {
        tell(f);
        if (in > 0)
            close(in);
        return 1;
    }
    if (in > 0)
        close(in);
    return 0;
}

struct Id {
    dev_t dev;
    ino_t ino;
    bool operator==(const Id &) const = default;
};

} // namespace

int turn_to_file(const char *frame, const char *target, const TurnFrame &turn)
{
    clean_up_on_ending_signals();
    return turn_one(frame, target, true, turn);
}

int turn_into_folder(const std::vector<const char *> &frames, const char *dir, bool overwrite,
                     const TurnFrame &turn)
{
    clean_up_on_ending_signals();
    std::vector<Id> named, made;
    std::vector<std::string> made_names;
    struct stat st;
    for (const char *frame : frames)
        if (stat(frame, &st) == 0)
            named.push_back({st.st_dev, st.st_ino});
    int failed = 0;
    for (const char *frame : frames) {
        // A frame that cannot be looked at, or is a folder, has no picture
        // to look for in `dir`.
        const int err = stat(frame, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (err) {
            fprintf(stderr, "diagonix: %s: %s\n", frame, strerror(err));
            failed = 1;
            continue;
        }
        const char *slash = strrchr(frame, '/');
        const std::string target = std::string(dir) + "/" + (slash ? slash + 1 : frame);
        const bool exists = lstat(target.c_str(), &st) == 0;
        const bool reached = exists && stat(target.c_str(), &st) == 0;
        const Id id{st.st_dev, st.st_ino};
        const char *why = nullptr;
        if (reached && stat(frame, &st) == 0 && Id{st.st_dev, st.st_ino} == id)
            why = "is the frame itself";
        else if (reached && std::find(named.begin(), named.end(), id) != named.end())
            why = "is a frame named in this run";
        else if ((reached && std::find(made.begin(), made.end(), id) != made.end()) ||
                 std::find(made_names.begin(), made_names.end(), target) != made_names.end())
            why = "is the picture of another frame in this run";
        else if (exists && !overwrite)
            why = "exists";
        if (why) {
            fprintf(stderr, "diagonix: %s: %s %s; left as it is\n", frame, target.c_str(), why);
            failed = 1;
            continue;
        }
        if (turn_one(frame, target.c_str(), overwrite, turn) != 0) {
            failed = 1;
            continue;
        }
        made_names.push_back(target);
        if (stat(target.c_str(), &st) == 0)
            made.push_back({st.st_dev, st.st_ino});
    }
    return failed;
}
