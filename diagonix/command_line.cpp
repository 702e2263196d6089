/*
 * Walks the words of the command line once, in order, filling an Options: frame names, option
 * values and flags, with help and the version ending the run at once through end_after_text and
 * any unknown option failing. Only after the walk, once every word is known, does check refuse
 * words that go together badly, a missing or wrong --dest folder, and a terminal on either side.
 * The environment is read last, for the thread count and the inner loops.
 */
#include "command_line.hpp"

#include "failures.hpp"
#include "lattice.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shown for an unknown argument and for standard input at a terminal; synopsis_named is shown when
// more than one frame is named without --dest.
const char synopsis[] = "diagonix [--16-bit] < frame.ppm > upright.ppm";
const char synopsis_named[] = "diagonix [--16-bit] FRAME > upright.ppm";
const char help[] =
    "Usage: diagonix [--16-bit] [--fill=FILL] < frame.ppm > upright.ppm\n"
    "       diagonix [--16-bit] [--fill=FILL] FRAME > upright.ppm\n"
    "       diagonix [--16-bit] [--fill=FILL] -o UPRIGHT [FRAME]\n"
    "       diagonix [--16-bit] [--fill=FILL] --dest DIR [--overwrite] FRAME...\n"
    "Turns upright the picture of a sensor lattice rotated by 45 degrees.\n"
    "Reads the binary PPM (P6) frame FRAME, or standard input when no FRAME\n"
    "or - is named, and writes the upright P6 image on standard output.\n"
    "\n"
    "  --16-bit         also take frames of two-byte samples (maximum sample\n"
    "                   value 256 to 65535)\n"
    "  --fill=FILL      how each point between lattice points is filled:\n"
    "                   average (the default), the average of its four\n"
    "                   neighbours; edge, guessed along the direction in which\n"
    "                   the picture changes least, for a sharper picture\n"
    "  -o, --output UPRIGHT\n"
    "                   write the picture to the file UPRIGHT, which appears\n"
    "                   only once the whole picture is written\n"
    "  --dest DIR       turn every FRAME named, each to DIR under the frame's\n"
    "                   own name, written the same way; a failed frame is told\n"
    "                   and the next one turned\n"
    "                   (a link, device or FIFO is written into as by a\n"
    "                   redirection; a file is replaced keeping its mode)\n"
    "  --overwrite      with --dest, replace a file already there, but never a\n"
    "                   frame of the run or a picture the run made\n"
    "  -h, --help       show this help and exit\n"
    "  --version        show the version and exit\n"
    "  --               end the options: a FRAME named after it may begin with -\n"
    "\n"
    "A folder of frames, one at a time, or with GNU parallel on every processor:\n"
    "  mkdir -p upright && diagonix --dest upright *.ppm\n"
    "  parallel diagonix -o upright/{/} {} ::: frames/*.ppm\n";

// Ends a run that only showed a text on standard output: status 0, or 1
// with the reason when the text could not be written.
[[noreturn]] void end_after_text()
{
    // Where the failure left errno at zero, EIO gives the reason instead.
    if (fflush(stdout) != 0 || ferror(stdout))
        fail("diagonix: standard output: %s\n", strerror(errno ? errno : EIO));
    exit(0);
}

// The refusals of words that go together badly, and the terminals.
void check(const Options &o)
{
    if (o.output && o.dest)
        fail("diagonix: -o and --dest exclude each other; see diagonix --help\n");
    if (o.overwrite && !o.dest)
        fail("diagonix: --overwrite goes with --dest; see diagonix --help\n");
    // Both frames[0] and frames[1] exist here, as the size is above one.
    if (!o.dest && o.frames.size() > 1)
        fail("diagonix: more than one frame named ('%s', '%s'); usage: %s\n", o.frames[0], o.frames[1],
             synopsis_named);
    if (o.dest) {
        struct stat st;
        // stat follows links, so a link to a folder passes as --dest.
        if (stat(o.dest, &st) != 0)
            fail("diagonix: --dest %s: %s\n", o.dest, strerror(errno));
        if (!S_ISDIR(st.st_mode))
            fail("diagonix: --dest %s: %s\n", o.dest, strerror(ENOTDIR));
        if (o.frames.empty())
            fail("diagonix: --dest takes the frames' file names; see diagonix --help\n");
        // A lone "-" reaches this loop only with --dest, as the walk clears it otherwise.
        for (const std::string_view frame : o.frames)
            if (frame == "-")
                fail("diagonix: --dest takes frame files, not standard input; see diagonix --help\n");
    }
    // A frame typed at a terminal is no frame, and an image shown on one is
    // only noise.
    if (o.frames.empty() && isatty(0))
        fail("Usage: %s\n", synopsis);
    // Only checked when the picture goes to standard output, that is without -o or --dest.
    if (!o.output && !o.dest && isatty(1))
        fail("diagonix: standard output is a terminal; redirect it to a file or a pipe.\n");
}

} // namespace

Options read_arguments(int argc, char **argv)
{
    Options o;
    bool names_only = false;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        // The word after an option that takes one.
        auto value = [&]() -> const char * {
            // When the option is the last word, argv[i] is still the option itself, which the
            // message names.
            if (i + 1 == argc)
                fail("diagonix: %s needs a name after it; see diagonix --help\n", argv[i]);
            // Advancing i here makes the loop skip the word taken as the value.
            return argv[++i];
        };
        // After "--" every word is a frame; a lone "-" is standard input, kept as a name.
        if (names_only || arg == "-" || !arg.starts_with("-")) {
            o.frames.push_back(argv[i]);
        } else if (arg == "--") {
            names_only = true;
        } else if (arg == "--16-bit") {
            o.deep = true;
        } else if (arg == "--fill" || arg.starts_with("--fill=")) {
            // substr(7) drops "--fill=": "--fill=edge" gives "edge", while "--fill=" gives an
            // empty fill, which is refused below.
            const std::string_view fill = arg == "--fill" ? value() : arg.substr(7);
            if (fill != "average" && fill != "edge")
                fail("diagonix: unknown fill '%.*s'; the fills are average and edge\n", static_cast<int>(fill.size()),
                     fill.data());
            // A later --fill overrides an earlier one, as a later -o or --dest does.
            o.edge = fill == "edge";
        } else if (arg == "-o" || arg == "--output") {
            o.output = value();
        } else if (arg.starts_with("--output=")) {
            // The 9 bytes of "--output=" are skipped; "--dest=" below skips 7.
            o.output = argv[i] + 9;
        } else if (arg == "--dest") {
            o.dest = value();
        } else if (arg.starts_with("--dest=")) {
            o.dest = argv[i] + 7;
        } else if (arg == "--overwrite") {
            o.overwrite = true;
        } else if (arg == "-h" || arg == "--help") {
            fputs(help, stdout);
            end_after_text();
        } else if (arg == "--version") {
            printf("diagonix %s\n", DIAGONIX_VERSION);
            end_after_text();
        } else {
            fail("diagonix: unknown argument '%s'; usage: %s\n", argv[i], synopsis);
        }
    }
    // Standard input named alone is standard input unnamed.
    if (o.frames.size() == 1 && std::string_view(o.frames[0]) == "-" && !o.dest)
        o.frames.clear();
    check(o);
    const char *threads = getenv("DIAGONIX_THREADS");
    // Only the exact value "1" forces one thread; unset or any other value takes builders.
    o.threads = threads && std::string_view(threads) == "1" ? 1 : static_cast<int>(builders);
    // getenv gives null when DIAGONIX_SIMD is unset.
    o.kernels = pick_kernels(getenv("DIAGONIX_SIMD"));
    return o;
}
