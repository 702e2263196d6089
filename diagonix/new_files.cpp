#include "new_files.hpp"

#include "signals.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The last part of a temporary name, whose X's are chosen at random.
constexpr char temp_stem[] = "/diagonix.XXXXXX";

// The access list of a file, beside its permission bits, as the system
// keeps it.
constexpr char access_list[] = "system.posix_acl_access";

// Chooses the six last characters of the name `temp` afresh; false when
// the system gives no random bytes.
bool choose_temp_name(std::string &temp)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != sizeof random)
        return false;
    char *x = temp.data() + temp.size() - 6;
    for (int i = 0; i < 6; i++)
        x[i] = letters[random[i] % (sizeof letters - 1)];
    return true;
}

// The most names tried before a free one is given up on.
constexpr int most_attempts = 100;

// The path by which an open file `fd` is reached through /proc.
std::string proc_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Errors by which a folder tells that it cannot hold unnamed files.
bool no_unnamed_files(int err)
{
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// A fresh temporary name beside `path`, in f.temp, with the file made under
// it open as f.fd, made as a redirection makes a file with `mode`; the name
// is one the signals remove.  Keeps errno.
void make_named(NewFile &f, const std::string &path, mode_t mode)
{
    f.temp = folder_of(path) + temp_stem;
    if (f.temp.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return;
    }
    hold_ending_signals(true);
    for (int attempt = 0; attempt < most_attempts && f.fd < 0; attempt++) {
        if (!choose_temp_name(f.temp))
            break;
        f.fd = open(f.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (f.fd < 0 && errno != EEXIST)
            break;
    }
    f.named = f.fd >= 0;
    if (f.named)
        set_pending_temp(f.temp.c_str());
    const int err = errno;
    hold_ending_signals(false);
    errno = err;
}

// Removes the temporary name, keeping errno.
void remove_temp(NewFile &f)
{
    const int err = errno;
    unlink(f.temp.c_str());
    set_pending_temp(nullptr);
    f.named = false;
    errno = err;
}

// Gives the unnamed file reached as `proc` the name `path`: a plain link
// where the name is free, else, to replace, a link under a temporary name
// chosen here until it is free, then renamed over it in one step.
bool link_unnamed(const std::string &proc, NewFile &f, const std::string &path, bool replace)
{
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != EEXIST || !replace)
        return false;
    f.temp = folder_of(path) + temp_stem;
    for (int attempt = 0; attempt < most_attempts; attempt++) {
        if (!choose_temp_name(f.temp))
            return false;
        set_pending_temp(f.temp.c_str());
        if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, f.temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            f.named = true;
            if (rename(f.temp.c_str(), path.c_str()) != 0) {
                remove_temp(f);
                return false;
            }
            set_pending_temp(nullptr);
            f.named = false;
            return true;
        }
        set_pending_temp(nullptr);
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Puts the closed file under its temporary name in the place of `path`.
bool put_named_in_place(NewFile &f, const std::string &path, bool replace)
{
    if (replace)
        return rename(f.temp.c_str(), path.c_str()) == 0;
    if (renameat2(AT_FDCWD, f.temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a second link fails on a name that
    // is taken.
    if (link(f.temp.c_str(), path.c_str()) != 0)
        return false;
    unlink(f.temp.c_str());
    return true;
}

// An access list as the system stores it: a version word, then entries
// of a tag, permissions and an id, little-endian, of these sizes.
constexpr size_t list_head = 4, list_entry = 8;
constexpr unsigned group_tag = 0x04, mask_tag = 0x10, others_tag = 0x20;

unsigned entry_tag(const char *entry)
{
    return static_cast<unsigned char>(entry[0]) | static_cast<unsigned>(static_cast<unsigned char>(entry[1])) << 8;
}

unsigned entry_permissions(const char *entry)
{
    return static_cast<unsigned char>(entry[2]) & 7u;
}

// What the file's group might do: its group bits in `mode`, or with the
// stored access list `list` of `size` bytes (none where `size` < 0), its
// group entry as the mask limits it.
unsigned group_could(const char *list, ssize_t size, mode_t mode)
{
    if (size < 0)
        return (mode >> 3) & 7u;
    unsigned group = 0, mask = 7;
    for (size_t at = list_head; at + list_entry <= static_cast<size_t>(size); at += list_entry) {
        if (entry_tag(list + at) == group_tag)
            group = entry_permissions(list + at);
        if (entry_tag(list + at) == mask_tag)
            mask = entry_permissions(list + at);
    }
    return group & mask;
}

// What the classes of a picture that replaces a file may do at most,
// where it cannot have that file's owner or group: the old owner, now
// among the group or the others, and the old group's members, now among
// the others, gain nothing, and the user's own group gets nothing of the
// old group's.
struct Narrowing {
    bool no_group = false;  // the owning group gets nothing
    unsigned group = 7;     // the group class (group bits, or the list's mask) at most
    unsigned others = 7;    // the others at most
};

Narrowing narrowing(const struct stat &was, const struct stat &now, const char *list, ssize_t size)
{
    Narrowing n;
    if (now.st_uid != was.st_uid)
        n.group = n.others = (was.st_mode >> 6) & 7u;
    if (now.st_gid != was.st_gid) {
        n.no_group = true;
        n.others &= group_could(list, size, was.st_mode);
    }
    return n;
}

// Narrows the stored list `list` as `n` says, and gives back the group and
// others bits of the mode that go with it.
mode_t narrow_list(char *list, size_t size, const Narrowing &n)
{
    bool has_mask = false;
    for (size_t at = list_head; at + list_entry <= size; at += list_entry)
        has_mask |= entry_tag(list + at) == mask_tag;
    unsigned group_bits = 0, others_bits = 0;
    for (size_t at = list_head; at + list_entry <= size; at += list_entry) {
        const unsigned tag = entry_tag(list + at);
        // The entry the mode's group bits stand for: the mask, or without
        // one the group entry.
        const bool group_class = tag == mask_tag || (tag == group_tag && !has_mask);
        if (!group_class && tag != group_tag && tag != others_tag)
            continue;
        unsigned perm = entry_permissions(list + at);
        if (tag == group_tag && n.no_group)
            perm = 0;
        perm &= group_class ? n.group : tag == others_tag ? n.others : 7u;
        list[at + 2] = static_cast<char>(perm);
        list[at + 3] = 0;
        if (group_class)
            group_bits = perm;
        if (tag == others_tag)
            others_bits = perm;
    }
    return static_cast<mode_t>(group_bits << 3 | others_bits);
}

} // namespace

NewFile open_new_file(const std::string &path, mode_t mode)
{
    NewFile f;
    f.fd = open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (f.fd >= 0) {
        struct stat st;
        if (fstatat(AT_FDCWD, proc_path(f.fd).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return f;
        close(f.fd);
        f.fd = -1;
    } else if (!no_unnamed_files(errno)) {
        return f;
    }
    make_named(f, path, mode);
    return f;
}

bool keep_owner_and_mode(int fd, const std::string &path, const struct stat &st)
{
    // A user may give a file a group of theirs, but another owner only as
    // root.
    if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // the owner and group the process gave it stay
    }
    struct stat now;
    if (fstat(fd, &now) != 0)
        return false;
    // The access list goes along, or none where the file had none: not
    // the one the folder's default list gave the new file.
    char list[65536];
    const ssize_t n = getxattr(path.c_str(), access_list, list, sizeof list);
    if (n < 0 && errno != ENOTSUP && errno != ENODATA)
        return false;
    // As a write by anyone but root clears them, the set-user and
    // set-group bits stay only for root, and only with the owner and group
    // they were given by.  With an access list, the group bits are its
    // mask, as the file had it.
    const bool kept = now.st_uid == st.st_uid && now.st_gid == st.st_gid;
    mode_t mode = st.st_mode & (kept && geteuid() == 0 ? 07777 : 01777);
    if (!kept) {
        const Narrowing narrow = narrowing(st, now, list, n);
        const mode_t group_and_others =
            n >= 0 ? narrow_list(list, static_cast<size_t>(n), narrow)
                   : static_cast<mode_t>((narrow.no_group ? 0 : (st.st_mode >> 3) & narrow.group) << 3 |
                                         (st.st_mode & narrow.others));
        mode = (mode & ~static_cast<mode_t>(S_IRWXG | S_IRWXO)) | group_and_others;
    }
    if (n >= 0 ? fsetxattr(fd, access_list, list, static_cast<size_t>(n), 0) != 0
               : fremovexattr(fd, access_list) != 0 && errno != ENODATA && errno != ENOTSUP)
        return false;
    return fchmod(fd, mode) == 0;
}

bool name_new_file(NewFile &f, const std::string &path, bool replace)
{
    hold_ending_signals(true);
    bool ok;
    if (f.named) {
        ok = close(f.fd) == 0 && put_named_in_place(f, path, replace);
        f.fd = -1;
        if (!ok) {
            remove_temp(f);
        } else {
            set_pending_temp(nullptr);
            f.named = false;
        }
    } else {
        // The unnamed file is named through a second handle on it, which
        // needs no permission to read or write it, once the first is
        // closed.
        const int handle = open(proc_path(f.fd).c_str(), O_PATH | O_CLOEXEC);
        const bool closed = close(f.fd) == 0;
        f.fd = -1;
        ok = handle >= 0 && closed && link_unnamed(proc_path(handle), f, path, replace);
        const int err = errno;
        if (handle >= 0)
            close(handle);
        errno = err;
    }
    const int err = errno;
    hold_ending_signals(false);
    errno = err;
    return ok;
}

void drop_new_file(NewFile &f)
{
    hold_ending_signals(true);
    if (f.fd >= 0)
        close(f.fd);
    f.fd = -1;
    if (f.named)
        remove_temp(f);
    hold_ending_signals(false);
}
