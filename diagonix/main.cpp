// diagonix: turns upright the picture of a camera whose sensor lattice is
// rotated by 45 degrees.
//
// The input, on standard input or in a file named on the command line, is
// the binary PPM ("P6") frame that the raw developer writes for such a
// camera: a near-square frame holding the picture as a turned rectangle
// with black corners.  The output, on standard output, is the upright
// picture: every lattice point copied from the frame, every point between
// them the average of its four neighbours (lattice.hpp).  With -o or
// --dest, each picture goes to a file that appears only once it is whole,
// or into a device or FIFO as a redirection would write it
// (picture_files.hpp).  A turn that fails throws its message to the caller
// (failures.hpp), which tells it: a plain run then ends with status 1.
//
// A frame given as a regular file is mapped and read where it lies: two
// threads each fill the window of middle rows that a group of output rows
// needs, then make and write the group's rows, a chunk at a time, in turn
// with the other, so that the picture flows out in order from the start.
// A frame from a pipe is read in bands of rows, each band remapped into the
// whole middle array while the next one is read, by both threads in pieces;
// the picture is then made from that array, a group by each thread at once,
// and written in order (schedule.hpp).
//
// With --16-bit, frames of two-byte samples (maximum sample value 256 to
// 65535, most significant byte first) are turned the same way: a pixel is
// then six bytes, and the average is taken of whole sample values.

#include "command_line.hpp"
#include "descriptors.hpp"
#include "failures.hpp"
#include "frame_input.hpp"
#include "frame_kinds.hpp"
#include "kernels.hpp"
#include "lattice.hpp"
#include "picture_files.hpp"
#include "picture_output.hpp"
#include "schedule.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Largest upright image accepted, in pixels of the output (R x 2E).  It keeps
// every count that the image header and the arrays use within 32 bits.
constexpr int64_t max_pixels = INT32_MAX;
// How many bytes of input rows are remapped together, and in how many
// pieces each band is remapped.
constexpr int64_t band_bytes = 1 << 20;
constexpr int64_t band_pieces = 8;
// The size asked for the pipes diagonix reads from and writes to.
constexpr int pipe_bytes = 1 << 20;
// Deepest samples the PPM format has: two bytes each.
constexpr int64_t max_depth = 65535;

// The frame's header: width, height, maximum sample value, bytes a pixel.
struct Frame {
    int64_t w, h, v, px;
};

// Where the pixel rows come from: the mapped file, or the parts of the band
// buffer of a stream, the first of them holding the first row.
struct Source {
    const unsigned char *pixels;  // the mapped frame, or null
    int64_t available;            // bytes of pixel data the file holds
    Block bands;
    int64_t band_rows;
    const unsigned char *first_row;
};

// The mapped frame is let go however the turn ends.
struct FrameMapping {
    ~FrameMapping() { let_go_of_frame(); }
};

// Larger pipes on either side: fewer switches between diagonix and the
// programs it reads from and writes to.  Only a wish; a pipe keeps its size
// when the system refuses.
void widen_pipes(int in, int out)
{
    for (int fd : {in, out})
        fcntl(fd, F_SETPIPE_SZ, pipe_bytes);
}

// The header: shape, then depth.
Frame read_header(bool deep)
{
    int64_t w = 0, h = 0, v = 0;
    bool too_big = false;
    HeaderStop stop;
    if (scan_header(&w, &h, &v, &too_big, &stop) < 4)
        reject(header_reason(stop));
    if (too_big)
        fail("Input header holds a number beyond the 32-bit range.\n");
    // A maximum sample value below 1 makes no PPM image.
    if (const std::string why = shape_reason(w, h, v); !why.empty())
        reject(why);
    if (v > 255 && !deep)
        fail(frame_is_named() ? "Input is %d-bit, diagonix is %d-bit; --16-bit takes it\n"
                              : "Input is %d-bit, diagonix is %d-bit\n",
             16, 8);
    if (v > max_depth)
        fail("Input has a maximum sample value of %lld, above %lld.\n", static_cast<long long>(v),
             static_cast<long long>(max_depth));
    return {w, h, v, v > 255 ? 6 : 3};
}

// The pixel data the header promises, in bytes; beyond what any file holds,
// it is held at that.
int64_t frame_bytes(const Frame &f)
{
    int64_t n;
    return __builtin_mul_overflow(f.h, f.px * f.w, &n) ? INT64_MAX : n;
}

// The mapped file, or the band buffer with the first row read.  A
// frame one pixel wide holds no picture, whatever its first row.
Source open_source(const Frame &f)
{
    if (f.w < 0)
        beyond_memory("input array", "Its width is negative.");
    if (f.w == 1)
        no_picture();
    const int64_t row_bytes = f.px * f.w;
    Source s{};
    s.band_rows = std::clamp<int64_t>(band_bytes / row_bytes, 1, f.h);
    s.pixels = map_pixels(frame_bytes(f), &s.available, f.h, row_bytes);
    if (s.pixels) {
        if (s.available < row_bytes)
            truncated(1, f.h);
        s.first_row = s.pixels;
        return s;
    }
    s.bands = zeroed(band_parts * s.band_rows * row_bytes);
    merror(s.bands.get(), "input array");
    read_rows(s.bands.get(), 0, 1, row_bytes, f.h);
    s.first_row = s.bands.get();
    return s;
}

// The turned picture as the first row shows it: s black pixels lead in,
// pixel e is the last one lit.  They fix the output: rr rows of 2e pixels.
// A picture without a row or a column is no picture.
Geometry measure_picture(const Frame &f, const Source &s)
{
    const auto [black, e, rr] = measure_first_row(s.first_row, f.w, f.px);
    (void)black;
    if (rr < 0 && e > 0)
        beyond_memory("middle array", "Its first row's only lit pixel is its last, which leaves no room for a picture.");
    if (rr <= 0 || e == 0)
        no_picture();
    if (rr > INT32_MAX || 2 * e > INT32_MAX || rr * 2 * e > max_pixels)
        fail("Output image would be too large: %lld x %lld pixels.\n", static_cast<long long>(2 * e),
             static_cast<long long>(rr));
    return {f.w, f.h, e, rr, f.px};
}

// From a mapped file, the middle rows are filled a window at a time as the
// output needs them, once the file is known to hold every row.  From a
// stream, every row is remapped into the whole middle array first, a band
// at a time, while the next band is read.
Block fill_middle(Source &s, const Frame &f, const Geometry &g, const Options &o)
{
    const int64_t row_bytes = f.px * f.w;
    if (s.pixels) {
        if (s.available < frame_bytes(f))
            truncated(s.available / row_bytes + 1, f.h);
        return nullptr;
    }
    // The middle array keeps the system's small pages: it is written once,
    // in runs of a row each, and on a virtual machine that hands free
    // memory back to its host, clearing fresh huge pages for it took longer
    // than the remapping itself.
    Block mid = zeroed(g.rr * f.px * g.e + slack);
    merror(mid.get(), "middle array");
    // Band b holds rows b * band_rows on, in part b % band_parts of the bands.
    auto part = [&](int64_t b) { return s.bands.get() + b % band_parts * s.band_rows * row_bytes; };
    read_rows(s.bands.get() + row_bytes, 1, std::min(f.h, s.band_rows) - 1, row_bytes, f.h);
    auto rows_of = [&](int64_t b) { return std::min(f.h, (b + 1) * s.band_rows) - b * s.band_rows; };
    const BandJobs jobs{
        (f.h + s.band_rows - 1) / s.band_rows, band_pieces,
        [&](int64_t b) { read_rows(part(b), b * s.band_rows, rows_of(b), row_bytes, f.h); },
        [&](int64_t b, int64_t piece) {
            remap_band(part(b), b * s.band_rows, b * s.band_rows + rows_of(b), g, mid.get(), piece,
                       band_pieces);
        }};
    read_and_remap(jobs, o.threads);
    s.bands.reset();
    return mid;
}

// Fills the gaps and writes the upright image, a group of rows at a time:
// from a mapped frame, each group's window is filled first and its rows
// made and written a chunk at a time; from the middle array, each group is
// made whole and then written.  Nothing made from a frame that shrank in
// the meantime is written.
void write_picture(const Source &s, const Geometry &g, const unsigned char *mid, int64_t v, const Options &o)
{
    const GroupPlan plan = plan_groups(g, s.pixels != nullptr, o.edge);
    Block block;
    unsigned char *out = output_arrays(plan.out_bytes, plan.align, &block);
    merror(out, "output array");
    write_header(2 * g.e, g.rr, v);
    const int64_t row_bytes = 2 * g.px * g.e;  // of an output row
    auto share = [&](int thread) { return out + thread * plan.share; };
    auto first = [&](int64_t j) { return group_start(plan, g, j); };
    // Makes rows c0 to c1 - 1 of group j in the thread's chunk.
    auto make = [&](int64_t j, int thread, int64_t c0, int64_t c1) {
        build_group_rows(o.kernels, plan, share(thread), share(thread) + plan.gaps_at, share(thread) + plan.window_at,
                         mid, first(j), c0, c1, g);
    };
    const GroupJobs jobs{
        plan.groups,
        [&](int thread, int threads) {
            if (s.pixels)
                map_in(thread, threads);
        },
        [&](int64_t j, int thread) {
            if (s.pixels)
                fill_group_window(o.kernels, plan, share(thread) + plan.window_at, s.pixels, first(j), first(j + 1),
                                  g);
            else
                make(j, thread, first(j), first(j + 1));
        },
        [&](int64_t j, int thread) {
            if (!s.pixels) {
                write_all(share(thread), (first(j + 1) - first(j)) * row_bytes);
                return;
            }
            check_still_whole();
            for (int64_t c0 = first(j); c0 < first(j + 1); c0 += plan.chunk_rows) {
                const int64_t c1 = std::min(first(j + 1), c0 + plan.chunk_rows);
                make(j, thread, c0, c1);
                write_all(share(thread), (c1 - c0) * row_bytes);
            }
        },
        [&] {
            if (s.pixels)
                unmap_frame();
        }};
    prepare_and_emit(jobs, o.threads);
}

// The upright picture of the frame open as `in`, written to `out` (the
// file `out_name`, or standard output for null); fails with the reason,
// having let go all it held.
void turn(int in, int out, const char *out_name, const Options &options)
{
    begin_input(in);
    begin_output(out, out_name);
    widen_pipes(in, out);
    const FrameMapping mapping;
    const Frame header = read_header(options.deep);
    Source source = open_source(header);
    const Geometry geometry = measure_picture(header, source);
    const Block mid = fill_middle(source, header, geometry, options);
    write_picture(source, geometry, mid.get(), header.v, options);
}

// The frame `name`, a file or standard input ("-"), turned onto standard
// output.
void turn_to_standard_output(const char *name, const Options &options)
{
    if (strcmp(name, "-") != 0)
        name_the_frame(name);
    turn(open_frame(name), 1, nullptr, options);
}

} // namespace

int main(int argc, char **argv)
{
    hold_closed_descriptors();
    try {
        const Options options = read_arguments(argc, argv);
        const TurnFrame turn_one = [&](int in, int out, const char *out_name) { turn(in, out, out_name, options); };
        if (options.dest)
            return turn_into_folder(options.frames, options.dest, options.overwrite, turn_one);
        if (options.output)
            return turn_to_file(options.frames.empty() ? "-" : options.frames[0], options.output, turn_one);
        turn_to_standard_output(options.frames.empty() ? "-" : options.frames[0], options);
        return 0;
    } catch (const Failure &f) {
        tell(f);
        return 1;
    }
}
