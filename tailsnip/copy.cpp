#include "copy.hpp"

#include "naming.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

bool write_all(int fd, const unsigned char *src, int64_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, src, static_cast<size_t>(n));
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return false;
        src += w;
        n -= w;
    }
    return true;
}

// Errors of a kernel copy that mean only that these two files cannot be
// copied that way.
bool needs_plain_copy(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EBADF || err == EOPNOTSUPP ||
           err == ETXTBSY || err == EPERM;
}

// Copies the first n bytes of `in` to `out`: in the kernel where the two
// files allow it, else a window at a time.  On failure, tells whether the
// input or the output failed, with errno set (0 for an input that ended
// early).
bool copy_head(int in, int out, int64_t n, unsigned char *window, bool *input_failed)
{
    loff_t done = 0;
    bool by_kernel = true;
    while (done < n) {
        if (by_kernel) {
            const ssize_t r = copy_file_range(in, &done, out, nullptr,
                                              static_cast<size_t>(std::min<int64_t>(n - done, 1 << 30)), 0);
            if (r > 0 || (r < 0 && errno == EINTR))
                continue;
            if (r < 0 && done == 0 && needs_plain_copy(errno)) {
                by_kernel = false;
                continue;
            }
            // The input ended early, or an error on either side: the
            // output's own are no space and too large a file.
            if (r == 0)
                errno = 0;
            *input_failed = r == 0 || !(errno == ENOSPC || errno == EFBIG || errno == EDQUOT);
            return false;
        }
        const int64_t step = std::min(n - done, window_bytes);
        if (!read_at(in, window, step, done)) {
            *input_failed = true;
            return false;
        }
        if (!write_all(out, window, step)) {
            *input_failed = false;
            return false;
        }
        done += step;
    }
    return true;
}

// Whether the file system of `fd` takes the last part of `path` as a name.
// The copy is named only once it is complete; a name that cannot be is
// refused before, as creating a file under it would be.
bool name_fits(int fd, const char *path)
{
    const char *slash = strrchr(path, '/');
    const long name_max = fpathconf(fd, _PC_NAME_MAX);
    return name_max <= 0 || strlen(slash ? slash + 1 : path) <= static_cast<size_t>(name_max);
}

// Gives the file `fd` the owner and group, where the process may give
// them, the permission bits, the access list and the access and
// modification times of the file `in`, `st`: the list, or none where
// the file has none or its file system keeps none (not the one the
// folder's default list gave the copy), and the set-user and set-group
// bits only where the copy has the file's owner and group.  With an
// access list, the group bits are its mask, as the file has it.
bool keep_attributes(int fd, int in, const struct stat &st)
{
    static const char access_list[] = "system.posix_acl_access";
    // A user may give a file a group of theirs, but another owner only as
    // root.
    if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // the owner and group the process gave it stay
    }
    char list[65536];
    const ssize_t n = fgetxattr(in, access_list, list, sizeof list);
    if (n >= 0 ? fsetxattr(fd, access_list, list, static_cast<size_t>(n), 0) != 0
               : (errno != ENOTSUP && errno != ENODATA) ||
                     (fremovexattr(fd, access_list) != 0 && errno != ENODATA && errno != ENOTSUP))
        return false;
    struct stat now;
    const bool same_owner = fstat(fd, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return fchmod(fd, st.st_mode & (same_owner ? 07777 : 01777)) == 0 && futimens(fd, times) == 0;
}

} // namespace

void report(const char *name, int err)
{
    fprintf(stderr, "%s: %s\n", name, err ? strerror(err) : "file changed size while being read");
}

bool read_at(int fd, unsigned char *dst, int64_t n, int64_t off)
{
    while (n > 0) {
        ssize_t r = pread(fd, dst, static_cast<size_t>(n), off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = 0;
            return false;
        }
        dst += r;
        off += r;
        n -= r;
    }
    return true;
}

int write_copy(const CopyRequest &r)
{
    struct stat st;
    if (stat(r.out_name, &st) == 0 && S_ISDIR(st.st_mode)) {
        report(r.out_name, EISDIR);
        return 1;
    }
    // A copy that keeps the file's permissions is its owner's alone until
    // it has them; any other gets the permissions a new file gets.
    NewFile out = open_new_file(r.out_name, r.keep ? 0600 : 0666);
    if (out.fd < 0) {
        report(r.out_name, errno);
        return 1;
    }
    if (!name_fits(out.fd, r.out_name)) {
        discard_new_file(out);
        report(r.out_name, ENAMETOOLONG);
        return 1;
    }
    if (r.announce)
        fprintf(stderr, "Writing %s\n", r.out_name);
    bool input_failed = false;
    if (!copy_head(r.in, out.fd, r.end, r.window, &input_failed) ||
        (r.keep && !keep_attributes(out.fd, r.in, *r.keep))) {
        const int err = errno;
        discard_new_file(out);
        report(input_failed ? r.name : r.out_name, err);
        return 1;
    }
    if (!name_new_file(out, r.out_name, r.replace)) {
        if (errno == EEXIST && !r.replace)
            fprintf(stderr, "%s: %s exists; left as it is\n", r.name, r.out_name);
        else
            report(r.out_name, errno);
        return 1;
    }
    return 0;
}
