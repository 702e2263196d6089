/*
 * Turns the command line into Options, ending the run early for help, version or usage, and for
 * any refused word or combination. Words are read in order: recognised options set flags, and
 * every later word after "--" is a name. A dash word that names no path is refused. Combination
 * and --dest checks run only when some option was given. named_files turns the names into device
 * and inode pairs, and check_standard_output ends the run when printed lines could not be written.
 */
#include "command_line.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

namespace {

const char help[] =
    "Writes, for each CRW raw file named, a copy that ends where the file's\n"
    "root heap ends, as NAME.clean beside it; without --in-place the input\n"
    "is never changed.\n"
    "\n"
    "Options, anywhere before --:\n"
    "  --dry-run     write nothing: tell for each file what would be removed,\n"
    "                or why the other options given would leave it alone\n"
    "  --in-place    cut each file with a trailer to its root heap's end,\n"
    "                keeping its permissions, owner and times\n"
    "  --dest DIR    write each copy to DIR under the file's own name; a file\n"
    "                already there is left as it is\n"
    "  --overwrite   with --dest, replace a file already there, unless it is\n"
    "                named on this command line or is a copy this run made\n"
    "  --preserve    give copies the file's permissions, access list and\n"
    "                times, and its owner and group where the user may\n"
    "  --            end the options: every word after it is a file name\n"
    "With any of them, each file's outcome is a line, and the exit status is\n"
    "1 when any file failed.\n"
    "\n"
    "  -h, --help    show this help and exit (only as the one argument)\n"
    "  --version     show the version and exit (only as the one argument)\n"
    "\n"
    "A word that begins with a dash, is no option and names no file is\n"
    "refused before anything is written; other file names may begin with a\n"
    "dash: a file named --help is reached as ./--help, or after --.\n"
    "\n"
    "An archive: see first, then clean in place:\n"
    "  find /media/card -iname '*.crw' -exec tailsnip --dry-run {} +\n"
    "  find /media/card -iname '*.crw' -exec tailsnip --in-place {} +\n";

// The format takes the word first and then strerror(errno), so errno must already hold the error;
// exits with status 1.
[[noreturn]] void refuse(const char *fmt, const char *word = "")
{
    fprintf(stderr, fmt, word, strerror(errno));
    exit(1);
}


// Whether a word before "--" is an option that was mistyped: it looks like
// one and names no file.  A lone dash is a name.
bool unknown_option(const char *word)
{
    struct stat st;
    // lstat does not follow links, so a dangling link named "-x" still counts as a file; "-" alone
    // is never an option.
    return word[0] == '-' && word[1] != '\0' && lstat(word, &st) != 0;
}

} // namespace

Options read_command_line(int argc, char **argv)
{
    // With no command-line words at all, Linux starts the program with one
    // empty word.
    if (argc < 1 || (argc == 1 && argv[0][0] == '\0'))
        exit(1);
    // Only the program's own name was given.
    if (argc == 1) {
        fprintf(stderr, "Usage:  %s crw_0001.crw crw_0002.crw ...\n", argv[0]);
        exit(1);
    }
    // Help and version only as the one word.
    const std::string_view one = argv[1];
    // With more words, "--help" is only an ordinary word: "tailsnip --help a.crw" refuses it as
    // unknown unless a file named --help exists.
    if (argc == 2 && (one == "--help" || one == "-h" || one == "--version")) {
        if (one == "--version")
            printf("tailsnip %s\n", TAILSNIP_VERSION);
        else
            printf("Usage:  %s [OPTIONS] crw_0001.crw crw_0002.crw ...\n%s", argv[0], help);
        // A failed write of the help or version exits with 1 here instead of 0.
        check_standard_output();
        exit(0);
    }

    Options o;
    bool names_only = false;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (names_only) {
            o.names.push_back(argv[i]);
            continue;
        }
        if (arg == "--dry-run") {
            o.dry_run = true;
        } else if (arg == "--in-place") {
            o.in_place = true;
        } else if (arg == "--preserve") {
            o.preserve = true;
        } else if (arg == "--overwrite") {
            o.overwrite = true;
        } else if (arg == "--dest" && i + 1 < argc) {
            o.dest = argv[++i];
        } else if (arg.starts_with("--dest=")) {
            // Skips the 7 characters of "--dest="; an empty folder then fails stat below and is
            // refused.
            o.dest = argv[i] + 7;
        } else if (arg == "--dest") {
            fprintf(stderr, "tailsnip: --dest needs a folder after it; see tailsnip --help\n");
            exit(1);
        } else if (arg == "--") {
            names_only = true;
        } else if (unknown_option(argv[i])) {
            fprintf(stderr, "tailsnip: unknown option '%s'; see tailsnip --help\n", argv[i]);
            exit(1);
        } else {
            o.names.push_back(argv[i]);
            continue;
        }
        // Every recognised option, and "--", reaches this line; names skip it through continue.
        o.any = true;
    }
    // Without options no combination can be wrong, and argc of at least 2 guarantees a name.
    if (!o.any)
        return o;
    if (o.in_place && o.dest) {
        fprintf(stderr, "tailsnip: --in-place and --dest exclude each other\n");
        exit(1);
    }
    if (o.overwrite && !o.dest) {
        fprintf(stderr, "tailsnip: --overwrite goes with --dest\n");
        exit(1);
    }
    struct stat st;
    // stat follows links, so a link to a folder is accepted as --dest.
    if (o.dest && stat(o.dest, &st) != 0)
        refuse("tailsnip: --dest %s: %s\n", o.dest);
    if (o.dest && !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        refuse("tailsnip: --dest %s: %s\n", o.dest);
    }
    // For example, "tailsnip --dry-run" alone ends here.
    if (o.names.empty()) {
        fprintf(stderr, "tailsnip: no file names after the options\n");
        exit(1);
    }
    return o;
}

std::vector<FileId> named_files(const std::vector<const char *> &names)
{
    std::vector<FileId> files;
    struct stat st;
    // Names that cannot be stat'ed are skipped, so the result need not line up with names by
    // index.
    for (const char *name : names)
        if (stat(name, &st) == 0)
            files.push_back({st.st_dev, st.st_ino});
    return files;
}

void check_standard_output()
{
    if (fflush(stdout) == 0 && !ferror(stdout))
        return;
    // errno is taken before fprintf can change it; a stream error with errno 0 is reported as EIO.
    const int err = errno;
    fprintf(stderr, "tailsnip: standard output: %s\n", strerror(err ? err : EIO));
    exit(1);
}
