// tailsnip: writes, for each CRW raw file named on the command line, a copy
// that ends where the file's root heap ends, dropping whatever trails behind
// it.  The copy is named after the input with ".clean" appended.
//
// Options anywhere before "--" choose another way for a whole
// archive (command_line.hpp): see first what would be removed (--dry-run),
// cut the files themselves (--in-place), write the copies to another folder
// (--dest, --overwrite), and give copies the input's permission bits and
// times (--preserve).  What each leaves alone, and why, is told the same
// way by a dry run (refusals.hpp).
//
// Only the tail of the file that the search needs is read, a window at a
// time (crw.hpp); a copy appears whole or not at all (copy.hpp), and a cut
// in place is one step (cut.hpp).

#include "command_line.hpp"
#include "copy.hpp"
#include "crw.hpp"
#include "cut.hpp"
#include "descriptors.hpp"
#include "refusals.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file in hand: its name, what it is, and the block that holds its
// header, the window of its tail and the output's name.
struct Input {
    const char *name;
    int fd = -1;
    struct stat st;
    int64_t size = -1;
    unsigned char *block = nullptr;
    char *out_name = nullptr;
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

// What the file's end shows where no end of its root heap was found: a
// file too small to be searched, a directory of a size not taken, or an
// end that points nowhere.
std::string why_no_end(const Input &f)
{
    if (f.size <= heap_floor)
        return "the file is too small";
    unsigned char word[4];
    const int64_t k = read_at(f.fd, word, 4, f.size - 4) ? directory_entries(f.size, get4(word, f.block[0])) : -1;
    if (k >= 0)
        return "the directory that ends the file holds " + std::to_string(k) + (k == 1 ? " entry" : " entries") +
               ", and tailsnip takes 2 to 8";
    return "the file was cut short, or its end is damaged";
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
// window and the output's name.  Returns false after telling why not.  A
// file that is no regular file is never read: a FIFO would wait for a
// writer, a device may never end.
bool open_input(Input &f, const Options &o)
{
    // Looked at before it is opened, since a socket cannot be opened; and
    // again once open, in case another file took the name between.
    auto refused_kind = [&] {
        const bool refused = !S_ISREG(f.st.st_mode) && !S_ISDIR(f.st.st_mode);
        if (refused)
            fprintf(stderr, "%s: not a regular file\n", f.name);
        return refused;
    };
    if (names_a_closed_descriptor(f.name)) {
        report(f.name, ENOENT);
        return false;
    }
    if (stat(f.name, &f.st) == 0 && refused_kind())
        return false;
    f.fd = open(f.name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (f.fd < 0 || fstat(f.fd, &f.st) != 0) {
        report(f.name, errno);
        return false;
    }
    if (refused_kind())
        return false;
    if (S_ISDIR(f.st.st_mode)) {
        report(f.name, EISDIR);
        return false;
    }
    f.size = lseek(f.fd, 0, SEEK_END);
    if (f.size < 0) {
        report(f.name, errno);
        return false;
    }
    const int64_t len = output_name(nullptr, 0, f.name, o);
    const int64_t window = f.size > heap_floor ? window_bytes + 4 : 0;
    f.block = static_cast<unsigned char *>(malloc(static_cast<size_t>(header_bytes + window + len + 1)));
    if (!f.block) {
        fprintf(stderr, "Cannot allocate memory!\n");
        exit(2);
    }
    f.out_name = reinterpret_cast<char *>(f.block + header_bytes + window);
    output_name(f.out_name, static_cast<size_t>(len + 1), f.name, o);
    return true;
}

// Tells what was, or would be, removed from a file whose root heap ends at
// `end`, and where its copy is: a line on standard output, out at once, so
// that the lines stand for every file already changed.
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
    check_standard_output();
}

// Handles one named file; returns its exit status.
int clean(const char *name, const Options &o, RunRecord &run)
{
    Input f;
    f.name = name;
    int status = 1;
    int64_t end = 0;
    std::string why;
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
        if (o.any)
            fprintf(stderr, "%s: no root-heap end above byte 655360: %s\n", name, why_no_end(f).c_str());
        else
            fprintf(stderr, "Failed to clean %s\n", name);
    } else if (o.in_place && end == f.size) {
        // Nothing to cut: told before any refusal that only a cut needs.
        tell(f, o, end);
        status = 0;
    } else if (!(why = refusal(name, f.st, f.out_name, o, run)).empty()) {
        fprintf(stderr, "%s\n", why.c_str());
    } else if (o.dry_run) {
        if (!o.in_place)
            record_copy(run, f.out_name, false);
        tell(f, o, end);
        status = 0;
    } else if (o.in_place) {
        status = cut_in_place(name, f.st, f.size, end);
        if (status == 0)
            tell(f, o, end);
    } else {
        const CopyRequest r{f.fd, name, f.out_name, f.block + header_bytes, end, o.preserve ? &f.st : nullptr,
                            !o.any, !o.dest || o.overwrite};
        status = write_copy(r);
        if (status == 0 && o.any) {
            record_copy(run, f.out_name, true);
            tell(f, o, end);
        }
    }
    free(f.block);
    if (f.fd >= 0)
        close(f.fd);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    hold_closed_descriptors();
    // A copy beyond the file-size limit fails its write ("File too large")
    // and the run goes on, instead of ending at once.
    signal(SIGXFSZ, SIG_IGN);
    const Options options = read_command_line(argc, argv);
    RunRecord run;
    run.named = named_files(options.names);

    // Without options the status is the last file's; with them, 1 when any
    // file failed.
    int status = 1, failed = 0;
    for (const char *name : options.names) {
        status = clean(name, options, run);
        failed |= status;
    }
    return options.any ? failed : status;
}
