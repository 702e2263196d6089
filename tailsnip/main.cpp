// tailsnip: writes, for each CRW raw file named on the command line, a copy
// that ends where the file's root heap ends, dropping whatever trails behind
// it.  The copy is named after the input with ".clean" appended.
//
// Options at the head of the command line choose another way for a whole
// archive: see first what would be removed (--dry-run), cut the files
// themselves (--in-place), write the copies to another folder (--dest), and
// give copies the input's permission bits and times (--preserve).
//
// Only the tail of the file that the search needs is read, a window at a
// time (crw.hpp); the copy appears whole or not at all (copy.hpp).

#include "copy.hpp"
#include "crw.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char help[] =
    "Writes, for each CRW raw file named, a copy that ends where the file's\n"
    "root heap ends, as NAME.clean beside it; the input is never changed.\n"
    "\n"
    "Options, before the first name:\n"
    "  --dry-run     write nothing: tell for each file what would be removed\n"
    "  --in-place    cut each file with a trailer to its root heap's end,\n"
    "                keeping its permissions, owner and times\n"
    "  --dest DIR    write each copy to DIR under the file's own name\n"
    "  --preserve    give copies the file's permission bits and time\n"
    "  --            end the options\n"
    "With any of them, each file's outcome is a line, and the exit status is\n"
    "1 when any file failed.\n"
    "\n"
    "  -h, --help    show this help and exit (only as the one argument)\n"
    "  --version     show the version and exit (only as the one argument)\n"
    "\n"
    "Every other argument is a file name, also one that begins with a dash:\n"
    "a file named --help is reached as ./--help.\n"
    "\n"
    "An archive: see first, then clean in place:\n"
    "  find /media/card -iname '*.crw' -exec tailsnip --dry-run {} +\n"
    "  find /media/card -iname '*.crw' -exec tailsnip --in-place {} +\n";

struct Options {
    bool dry_run = false, in_place = false, preserve = false;
    const char *dest = nullptr;
    bool any = false;  // an option was given: outcomes are told file by file
    int first_name = 1;
};

// The options at the head of the command line, up to the first other word
// or "--".  Ends the run on a refused combination.
Options read_options(int argc, char **argv)
{
    Options o;
    int i = 1;
    for (; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (arg == "--dry-run") {
            o.dry_run = true;
        } else if (arg == "--in-place") {
            o.in_place = true;
        } else if (arg == "--preserve") {
            o.preserve = true;
        } else if (arg == "--dest" && i + 1 < argc) {
            o.dest = argv[++i];
        } else if (arg.starts_with("--dest=")) {
            o.dest = argv[i] + 7;
        } else if (arg == "--") {
            i++;
            o.any = true;
            break;
        } else {
            break;
        }
        o.any = true;
    }
    o.first_name = i;
    if (!o.any)
        return o;
    if (o.in_place && o.dest) {
        fprintf(stderr, "tailsnip: --in-place and --dest exclude each other\n");
        exit(1);
    }
    struct stat st;
    if (o.dest && stat(o.dest, &st) != 0) {
        fprintf(stderr, "tailsnip: --dest %s: %s\n", o.dest, strerror(errno));
        exit(1);
    }
    if (o.dest && !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "tailsnip: --dest %s: %s\n", o.dest, strerror(ENOTDIR));
        exit(1);
    }
    if (o.first_name == argc) {
        fprintf(stderr, "tailsnip: no file names after the options\n");
        exit(1);
    }
    return o;
}

// The file in hand: its name, what it is, and the block that holds its
// header, the window of its tail, the output's name and the temporary name.
struct Input {
    const char *name;
    int fd = -1;
    struct stat st;
    int64_t size = -1;
    unsigned char *block = nullptr;
    char *out_name = nullptr, *temp_name = nullptr;
};

// The largest accepted end of the root heap, 0 when there is none, or -1
// when the file could not be read.
int64_t find_heap_end(const Input &f)
{
    unsigned char *tail = f.block + header_bytes;
    for (int64_t hi = std::min(f.size, last_end); hi > heap_floor;) {
        // Try the ends from hi down to lo; they need bytes lo - 4 to hi - 1.
        const int64_t lo = std::max(hi - window_bytes + 1, heap_floor + 1);
        if (!read_at(f.fd, tail, hi - (lo - 4), lo - 4))
            return -1;
        if (const int64_t end = heap_end_in(tail, lo, hi, f.block[0]))
            return end;
        hi = lo - 1;
    }
    return 0;
}

// Writes where the copy of `name` goes, NAME.clean or DIR/BASENAME, into
// the room of `out` (none for a file cut in place, which has no copy);
// returns its length.
int64_t output_name(char *out, size_t room, const char *name, const Options &o)
{
    const char *slash = strrchr(name, '/');
    if (o.in_place)
        return snprintf(out, room, "%s", "");
    if (o.dest)
        return snprintf(out, room, "%s/%s", o.dest, slash ? slash + 1 : name);
    return snprintf(out, room, "%s.clean", name);
}

// Opens the file and takes its size; one block for its header, the tail
// window and the two names.  Returns false after telling why not.
bool open_input(Input &f, const Options &o)
{
    f.fd = open(f.name, O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        report(f.name, errno);
        return false;
    }
    if (fstat(f.fd, &f.st) == 0) {
        if (S_ISDIR(f.st.st_mode))
            errno = EISDIR;
        else
            f.size = lseek(f.fd, 0, SEEK_END);
    }
    if (f.size < 0) {
        report(f.name, errno);
        return false;
    }
    const int64_t len = output_name(nullptr, 0, f.name, o);
    const int64_t window = f.size > heap_floor ? window_bytes + 4 : 0;
    f.block = static_cast<unsigned char *>(
        malloc(static_cast<size_t>(header_bytes + window + 2 * (len + 1) + int64_t{sizeof temp_stem})));
    if (!f.block) {
        fprintf(stderr, "Cannot allocate memory!\n");
        exit(2);
    }
    f.out_name = reinterpret_cast<char *>(f.block + header_bytes + window);
    f.temp_name = f.out_name + len + 1;
    output_name(f.out_name, static_cast<size_t>(len + 1), f.name, o);
    return true;
}

// Why a file is refused: it has other names, which a cut in place would cut
// too (as gzip, tailsnip leaves such a file alone), or the destination is
// the file itself.
const char *refusal(const Input &f, const Options &o)
{
    struct stat dest;
    if (o.in_place && f.st.st_nlink > 1)
        return "has other hard links; left as it is";
    if (o.dest && stat(f.out_name, &dest) == 0 && dest.st_dev == f.st.st_dev && dest.st_ino == f.st.st_ino)
        return "the destination is the file itself; left as it is";
    return nullptr;
}

// Tells what was, or would be, removed from a file whose root heap ends at
// `end`, and where its copy is: a line on standard output.
void tell(const Input &f, const Options &o, int64_t end)
{
    const long long removed = f.size - end, at = end;
    if (removed == 0)
        printf("%s: nothing trails the root heap's end at byte %lld", f.name, at);
    else
        printf("%s: %lld bytes %sremoved behind the root heap's end at byte %lld", f.name, removed,
               o.dry_run ? "would be " : "", at);
    if (o.in_place && removed == 0)
        printf("; left as it is");
    else if (!o.in_place && !o.dry_run)
        printf(removed == 0 ? "; copied whole to %s" : "; copy in %s", f.out_name);
    printf("\n");
}

// Handles one named file; returns its exit status.
int clean(const char *name, const Options &o, mode_t mask)
{
    Input f;
    f.name = name;
    int status = 1;
    int64_t end = 0;
    if (!open_input(f, o)) {
        // told
    } else if (f.size >= header_bytes && !read_at(f.fd, f.block, header_bytes, 0)) {
        report(name, errno);
    } else if (f.size < header_bytes || !is_crw_header(f.block)) {
        fprintf(stderr, o.any ? "%s: not a CRW file: its first bytes are no CRW header\n" : "%s is not a CRW file!\n",
                name);
    } else if ((end = find_heap_end(f)) < 0) {
        report(name, errno);
    } else if (end == 0) {
        fprintf(stderr,
                o.any ? "%s: no root-heap end above byte 655360: the file is too small or was cut short\n"
                      : "Failed to clean %s\n",
                name);
    } else if (const char *why = refusal(f, o)) {
        fprintf(stderr, "%s: %s\n", name, why);
    } else if (o.dry_run || (o.in_place && end == f.size)) {
        tell(f, o, end);
        status = 0;
    } else if (o.in_place) {
        status = cut_in_place(name, f.st, f.size, end);
        if (status == 0)
            tell(f, o, end);
    } else {
        const CopyRequest r{f.fd, name, f.out_name, f.temp_name, f.block + header_bytes, end, mask,
                            o.preserve ? &f.st : nullptr, !o.any};
        status = write_copy(r);
        if (status == 0 && o.any)
            tell(f, o, end);
    }
    free(f.block);
    if (f.fd >= 0)
        close(f.fd);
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
    // Help and version only as the one word.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage:  %s [OPTIONS] crw_0001.crw crw_0002.crw ...\n%s", argv[0], help);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("tailsnip %s\n", TAILSNIP_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    const Options options = read_options(argc, argv);
    // Copies get the permissions a plain create would give them.
    const mode_t mask = umask(0);
    umask(mask);

    // Without options the status is the last file's; with them, 1 when any
    // file failed.
    int status = 1, failed = 0;
    for (int i = options.first_name; i < argc; i++) {
        status = clean(argv[i], options, mask);
        failed |= status;
    }
    if (options.any && fflush(stdout) != 0)
        return 1;
    return options.any ? failed : status;
}
