// tailsnip: writes, for each CRW raw file named on the command line, a copy
// that ends where the file's root heap ends, dropping whatever trails behind
// it.  The copy is named after the input with ".clean" appended.
//
// A CRW file (the CIFF container) starts with a 26-byte header, "II" or "MM"
// for the byte order, the header length 26 and "HEAPCCDR"; the root heap
// follows at byte 26.  A heap ends with its directory: a 2-byte count k, k
// entries of 10 bytes, then a 4-byte word w, the directory's offset from the
// start of the heap.  So the root heap ends at end = w + 32 + 10k, and the
// last four bytes of the heap hold w.  The end is searched for from the end
// of the file backwards: the first position end whose preceding word w gives
// end - w = 32 + 10k with k from 2 to 8 is taken.  Positions of 655360 and
// below are never tried.
//
// Only the tail of the file that the search needs is read, a window at a
// time; the copy is made by the kernel where it can, into an unnamed file in
// the output's folder that is given the output's name only once it is
// complete, so that nothing is left behind whatever stops the run.  Where
// the file system has no unnamed files, a named temporary file takes its
// place, and is removed when an interrupt, hang-up or termination ends the
// run.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Root-heap ends at or below this position are not searched for.
constexpr int64_t heap_floor = 655360;
// No end above this can pass the test: the directory offset is a 32-bit word.
constexpr int64_t last_end = (int64_t{1} << 32) + 111;
// Bytes of the file's tail examined at a time, and moved per copy step.
constexpr int64_t window_bytes = 1 << 20;
// The file's header, as the signature test sees it.
constexpr int64_t header_bytes = 14;
const unsigned char little_endian_header[header_bytes] = {'I', 'I', 0x1a, 0, 0, 0, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R'};
const unsigned char big_endian_header[header_bytes] = {'M', 'M', 0, 0, 0, 0x1a, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R'};

const char help[] =
    "Writes, for each CRW raw file named, a copy that ends where the file's\n"
    "root heap ends, as NAME.clean beside it; the input is never changed.\n"
    "\n"
    "  -h, --help  show this help and exit (only as the one argument)\n"
    "  --version   show the version and exit (only as the one argument)\n"
    "\n"
    "Every other argument is a file name, also one that begins with a dash:\n"
    "a file named --help is reached as ./--help.\n";

// The block of the file in hand:
//   [0, 14)                the file's first 14 bytes
//   [14, 14 + window)      a window of the file's tail, when it is searched
//   then                   the output name, then the output's folder, which
//                          becomes the temporary file's name
unsigned char *buffer;

// The named temporary file of the copy in hand, while one exists: removed
// when a signal ends the run.
const char *volatile pending_temp;

// The name of a temporary file in the output's folder, behind the folder.
const char temp_stem[] = "/tailsnip.XXXXXX";

// The signals that end a run and leave a shell to tell why.
const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The 32-bit word at `off` in the block, in the file's byte order: "II"
// files are little-endian, every other file big-endian.
uint32_t get4(int64_t off)
{
    const unsigned char *p = buffer + off;
    const uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    if (buffer[0] == 'I')
        return b0 | b1 << 8 | b2 << 16 | b3 << 24;
    return b0 << 24 | b1 << 16 | b2 << 8 | b3;
}

// The system's error report for a file; an error of 0 is a file that ended
// before the size it had when it was opened.
void report(const char *name, int err)
{
    fprintf(stderr, "%s: %s\n", name, err ? strerror(err) : "file changed size while being read");
}

// Reads n bytes at offset off into dst; returns false on an error, with errno
// set, or when the file ends first, with errno 0.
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

bool is_heap_end(int64_t end, uint32_t w)
{
    const int64_t d = end - w;  // 32 + 10k for a directory of k entries
    return d >= 52 && d <= 112 && (d - 52) % 10 == 0;
}

// The largest accepted end of the root heap, 0 when there is none, or -1
// when the file could not be read.  The window of the block holds
// window_bytes + 4 bytes.
int64_t find_heap_end(int fd, int64_t size)
{
    for (int64_t hi = std::min(size, last_end); hi > heap_floor;) {
        // Try the ends from hi down to lo; they need bytes lo - 4 to hi - 1.
        const int64_t lo = std::max(hi - window_bytes + 1, heap_floor + 1);
        const int64_t first = lo - 4;
        if (!read_at(fd, buffer + header_bytes, hi - first, first))
            return -1;
        for (int64_t end = hi; end >= lo; end--)
            if (is_heap_end(end, get4(header_bytes + end - 4 - first)))
                return end;
        hi = lo - 1;
    }
    return 0;
}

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
// files allow it, else a window at a time through the block.  On failure,
// tells whether the input or the output failed, with errno set (0 for an
// input that ended early).
bool copy_head(int in, int out, int64_t n, bool *input_failed)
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
        if (!read_at(in, buffer + header_bytes, step, done)) {
            *input_failed = true;
            return false;
        }
        if (!write_all(out, buffer + header_bytes, step)) {
            *input_failed = false;
            return false;
        }
        done += step;
    }
    return true;
}

// Removes the named temporary file, then ends the run by the same signal.
extern "C" void remove_temp_and_end(int sig)
{
    if (const char *temp = pending_temp)
        unlink(temp);
    signal(sig, SIG_DFL);
    raise(sig);
}

// From here on, the signals that end a run first remove the named
// temporary file; signals ignored from the start stay ignored.
void remove_temp_on_signals()
{
    static bool installed;
    if (installed)
        return;
    installed = true;
    for (int sig : ending_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction act = {};
        act.sa_handler = remove_temp_and_end;
        sigemptyset(&act.sa_mask);
        sigaction(sig, &act, nullptr);
    }
}

// Holds back, or lets through again, the signals that end a run, so that the
// names are not left half changed.
void hold_ending_signals(bool hold)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals)
        sigaddset(&set, sig);
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Writes into `folder` the folder of `path`, its text up to the last slash;
// returns the length of the last part of the path.
size_t split_folder(const char *path, char *folder)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        strcpy(folder, ".");
    else if (slash == path)
        strcpy(folder, "/");
    else
        *std::copy(path, slash, folder) = '\0';
    return strlen(slash ? slash + 1 : path);
}

// Whether the file system of `fd` takes `path`, whose last part is
// last_part bytes long, as a name.  The copy is named only once it is
// complete; a name that cannot be is refused before, as creating a file
// under it would be.
bool name_fits(int fd, const char *path, size_t last_part)
{
    const long name_max = fpathconf(fd, _PC_NAME_MAX);
    return (name_max <= 0 || last_part <= static_cast<size_t>(name_max)) && strlen(path) < PATH_MAX;
}

// Errors by which a folder tells that it cannot hold unnamed files.
bool no_unnamed_files(int err)
{
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// Gives the unnamed file reached as `proc` the name `temp`, a template
// ending in XXXXXX whose last six characters are chosen here until the name
// is new.
bool link_under_temp_name(const char *proc, char *temp)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char *x = temp + strlen(temp) - 6;
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != sizeof random)
            return false;
        for (int i = 0; i < 6; i++)
            x[i] = letters[random[i] % (sizeof letters - 1)];
        if (linkat(AT_FDCWD, proc, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Puts the complete copy, named `temp`, in the place of `out_name`.  An
// earlier copy is swapped out, then removed: unlike a rename over it, the
// swap does not make the file system write the new copy out at once.
bool put_in_place(const char *temp, const char *out_name)
{
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, out_name, RENAME_EXCHANGE) == 0) {
        unlink(temp);  // now the earlier copy
        return true;
    }
    return rename(temp, out_name) == 0;
}

// Gives the complete unnamed copy `fd` the output name: at once when the
// name is free, else by way of a temporary name.
bool name_unnamed(int fd, char *temp, const char *out_name)
{
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, out_name, AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != EEXIST || !link_under_temp_name(proc, temp))
        return false;
    if (put_in_place(temp, out_name))
        return true;
    const int err = errno;
    unlink(temp);
    errno = err;
    return false;
}

// An earlier copy about to be replaced gives up its pages in the page cache
// first, so that the new copy's pages come from memory just freed, as when a
// file is copied over: taking them while the old ones are still held can
// cost the kernel far more.  Only a hint; the file itself is not touched,
// and a name that leads to the input `in` is left alone.
void let_go_of_cached(const char *path, int in)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st, input;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fstat(in, &input) == 0 &&
        (st.st_dev != input.st_dev || st.st_ino != input.st_ino))
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// Drops a copy that is not to be kept: closes `fd` (unless -1) and removes
// the named temporary file `temp` (unless null).  Ending signals may be held
// back on entry; they are let through on return.
void discard(int fd, const char *temp)
{
    hold_ending_signals(true);
    if (fd >= 0)
        close(fd);
    if (temp)
        unlink(temp);
    pending_temp = nullptr;
    hold_ending_signals(false);
}

// Writes the first `end` bytes of the input to the output name, by way of an
// unnamed file, or where there is none a named temporary file, beside it.
// Returns the exit status for the file.
int write_copy(int in, const char *name, const char *out_name, char *temp_name, int64_t end, mode_t mask)
{
    struct stat st;
    if (stat(out_name, &st) == 0 && S_ISDIR(st.st_mode)) {
        report(out_name, EISDIR);
        return 1;
    }
    const size_t last_part = split_folder(out_name, temp_name);
    int out = open(temp_name, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666 & ~mask);
    const bool named = out < 0 && no_unnamed_files(errno);
    strcat(temp_name, temp_stem);
    if (named) {
        remove_temp_on_signals();
        hold_ending_signals(true);
        out = mkostemp(temp_name, O_CLOEXEC);
        if (out >= 0)
            pending_temp = temp_name;
        hold_ending_signals(false);
    }
    if (out < 0) {
        report(out_name, errno);
        return 1;
    }
    if (!name_fits(out, out_name, last_part)) {
        discard(out, named ? temp_name : nullptr);
        report(out_name, ENAMETOOLONG);
        return 1;
    }
    fprintf(stderr, "Writing %s\n", out_name);
    let_go_of_cached(out_name, in);
    bool input_failed = false;
    bool ok = (!named || fchmod(out, 0666 & ~mask) == 0) && copy_head(in, out, end, &input_failed);
    const char *failed = ok ? nullptr : input_failed ? name : out_name;
    int err = errno;
    if (named && close(out) != 0 && ok) {
        ok = false;
        failed = out_name;
        err = errno;
    }
    hold_ending_signals(true);
    if (ok && !(named ? put_in_place(temp_name, out_name) : name_unnamed(out, temp_name, out_name))) {
        ok = false;
        failed = out_name;
        err = errno;
    }
    if (ok) {
        pending_temp = nullptr;
        hold_ending_signals(false);
        if (!named)
            close(out);
        return 0;
    }
    discard(named ? -1 : out, named ? temp_name : nullptr);
    report(failed, err);
    return 1;
}

// Handles one named file; returns its exit status.
int clean(const char *name, mode_t mask)
{
    const int in = open(name, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        report(name, errno);
        return 1;
    }
    struct stat st;
    int64_t size = -1;
    if (fstat(in, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            errno = EISDIR;
        else
            size = lseek(in, 0, SEEK_END);
    }
    if (size < 0) {
        report(name, errno);
        close(in);
        return 1;
    }

    // One block: header, tail window, output name and temporary name.
    const int64_t len = static_cast<int64_t>(strlen(name));
    const int64_t window = size > heap_floor ? window_bytes + 4 : 0;
    buffer = static_cast<unsigned char *>(
        malloc(static_cast<size_t>(header_bytes + window + len + 7 + len + static_cast<int64_t>(sizeof temp_stem))));
    if (!buffer) {
        fprintf(stderr, "Cannot allocate memory!\n");
        exit(2);
    }
    char *out_name = reinterpret_cast<char *>(buffer + header_bytes + window);
    char *temp_name = out_name + len + 7;
    snprintf(out_name, static_cast<size_t>(len + 7), "%s.clean", name);

    int status = 1;
    int64_t end = 0;
    if (size >= header_bytes && !read_at(in, buffer, header_bytes, 0)) {
        report(name, errno);
    } else if (size < header_bytes || (memcmp(buffer, little_endian_header, header_bytes) != 0 &&
                                       memcmp(buffer, big_endian_header, header_bytes) != 0)) {
        fprintf(stderr, "%s is not a CRW file!\n", name);
    } else if ((end = find_heap_end(in, size)) < 0) {
        report(name, errno);
    } else if (end == 0) {
        fprintf(stderr, "Failed to clean %s\n", name);
    } else {
        status = write_copy(in, name, out_name, temp_name, end, mask);
    }
    free(buffer);
    close(in);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    // With no command-line words at all, Linux starts the program with one
    // empty word.
    if (argc < 1 || (argc == 1 && argv[0][0] == '\0'))
        return 1;
    if (argc == 1) {
        fprintf(stderr, "Usage:  %s crw_0001.crw crw_0002.crw ...\n", argv[0]);
        return 1;
    }
    // Help and version only as the one word; any other word is a file name.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage:  %s crw_0001.crw crw_0002.crw ...\n%s", argv[0], help);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("tailsnip %s\n", TAILSNIP_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    // Copies get the permissions a plain create would give them.
    const mode_t mask = umask(0);
    umask(mask);

    int status = 1;
    for (int i = 1; i < argc; i++)
        status = clean(argv[i], mask);
    return status;
}
