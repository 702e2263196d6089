#include "refusals.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool holds(const std::vector<FileId> &files, const struct stat &st)
{
    return std::find(files.begin(), files.end(), FileId{st.st_dev, st.st_ino}) != files.end();
}

// The folder a path lies in, as a path.
std::string folder_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return !slash ? "." : slash == path ? "/" : std::string(path, slash);
}

// Why a copy could not be made at `out_name`: its folder takes no new file,
// or the name is a folder.  What a dry run foresees.
std::string copy_blocked(const char *out_name)
{
    struct stat st;
    int err = 0;
    if (stat(out_name, &st) == 0 && S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (faccessat(AT_FDCWD, folder_of(out_name).c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        err = errno;
    return err ? std::string(out_name) + ": " + strerror(err) : std::string();
}

} // namespace

bool may_set_times(const struct stat &st)
{
    return geteuid() == 0 || geteuid() == st.st_uid;
}

std::string refusal(const char *name, const struct stat &st, const char *out_name, const Options &o,
                    const RunRecord &run)
{
    const std::string head = std::string(name) + ": ";
    if (o.in_place) {
        if (st.st_nlink > 1)
            return head + "has other hard links; left as it is";
        if (o.dry_run && faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0)
            return head + strerror(errno);
        if (o.dry_run && !may_set_times(st))
            return head + "its times cannot be kept: " + strerror(EPERM) + "; left as it is";
    }
    // A copy beside its file takes the place of what is under its name: never
    // a file named in the run, which would be lost, or read after it was
    // replaced.  Another name of the file itself loses nothing.
    if (!o.in_place && !o.dest) {
        struct stat there;
        if (lstat(out_name, &there) == 0 && holds(run.named, there) &&
            !(there.st_dev == st.st_dev && there.st_ino == st.st_ino))
            return head + out_name + " is a file named in this run; left as it is";
    }
    if (o.dest) {
        struct stat there;
        const bool exists = lstat(out_name, &there) == 0;
        const bool reached = exists && stat(out_name, &there) == 0;
        const std::string out = out_name;
        if (reached && there.st_dev == st.st_dev && there.st_ino == st.st_ino)
            return head + "the destination is the file itself; left as it is";
        if (reached && holds(run.named, there))
            return head + out + " is a file named in this run; left as it is";
        if ((reached && holds(run.copies, there)) ||
            std::find(run.copy_names.begin(), run.copy_names.end(), out) != run.copy_names.end())
            return head + out + " is the copy of another file in this run; left as it is";
        if (exists && !o.overwrite)
            return head + out + " exists; left as it is";
    }
    if (o.dry_run && (o.dest || o.preserve))
        return copy_blocked(out_name);
    return {};
}

void record_copy(RunRecord &run, const char *out_name, bool made)
{
    run.copy_names.emplace_back(out_name);
    struct stat st;
    if (made && stat(out_name, &st) == 0)
        run.copies.push_back({st.st_dev, st.st_ino});
}
