// diagonix end to end: bytes on standard input, and what comes out.

#include "frames.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <random>
#include <unistd.h>

namespace {

const std::string rejection = "Input is not a Fuji image processed by morvi.\n";
const std::vector<std::string> deep = {"--16-bit"};

// Every image written must be as long as its header says; with the other
// readers, netpbm must read it with that size and depth and convert it.
void check_image(const std::string &out)
{
    long long n[3];
    size_t pos = 3;
    ASSERT_EQ(out.substr(0, 3), "P6\n");
    for (long long &value : n) {
        const size_t stop = out.find_first_of(" \n", pos);
        ASSERT_NE(stop, std::string::npos);
        value = std::stoll(out.substr(pos, stop - pos));
        pos = stop + 1;
    }
    const int sample_bytes = n[2] > 255 ? 2 : 1;
    ASSERT_EQ(out.size(), pos + static_cast<size_t>(3 * sample_bytes * n[0] * n[1])) << "header " << out.substr(0, pos);
    // netpbm takes images of one pixel or more, with a depth of 1 or more.
    if (!check_with_other_readers() || n[0] < 1 || n[1] < 1 || n[2] < 1)
        return;
    const std::string path = temp_path("diagonix-out") + ".ppm";
    write_file(path, out);
    RunResult info = run_program("pamfile", {path});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, path + ":\tPPM raw, " + std::to_string(n[0]) + " by " + std::to_string(n[1]) +
                            "  maxval " + std::to_string(n[2]) + "\n");
    // Samples above the depth make the image invalid; diagonix writes them
    // back as it found them.
    const std::string pixels = out.substr(pos);
    int top = 0;
    for (int64_t i = 0; i < n[0] * n[1]; i++)
        for (int j = 0; j < 3; j++)
            top = std::max(top, sample_at(pixels, i, j, sample_bytes));
    if (top <= n[2]) {
        RunResult png = run_program("pnmtopng", {path});
        EXPECT_EQ(png.status, 0) << png.err;
        EXPECT_EQ(png.out.substr(0, 4), "\x89PNG");
    }
    remove(path.c_str());
}

// Runs diagonix on the input given through a pipe, and again from a file,
// which it reads in another way: both must give the same.
RunResult turn(const std::string &input, const RunOptions &extra = {},
               const std::vector<std::string> &args = {})
{
    RunOptions options = extra;
    options.input = input;
    RunResult res = run_program(DIAGONIX, args, options);
    if (!extra.stdin_tty) {
        RunOptions from_file = extra;
        from_file.stdin_path = temp_path("diagonix-in");
        write_file(from_file.stdin_path, input);
        const RunResult again = run_program(DIAGONIX, args, from_file);
        EXPECT_EQ(again.status, res.status) << "from a file";
        EXPECT_EQ(again.err, res.err) << "from a file";
        EXPECT_TRUE(again.out == res.out) << "from a file, the output differs";
        // The same file named on the command line.
        RunOptions named = extra;
        std::vector<std::string> with_name = args;
        with_name.push_back(from_file.stdin_path);
        const RunResult by_name = run_program(DIAGONIX, with_name, named);
        remove(from_file.stdin_path.c_str());
        EXPECT_EQ(by_name.status, res.status) << "from a named file";
        EXPECT_EQ(by_name.err, res.err) << "from a named file";
        EXPECT_TRUE(by_name.out == res.out) << "from a named file, the output differs";
    }
    if (res.status == 0 && options.stdout_path.empty())
        check_image(res.out);
    return res;
}

std::string grey(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.append(3, static_cast<char>(v));
    return s;
}

// A 6 x 6 frame of grey pixels: first row 0 0 13 14 15 16, then row r holds
// 10 * (r + 1) + col + 1.
std::string example_pixels()
{
    std::string s = grey({0, 0, 13, 14, 15, 16});
    for (int r = 1; r < 6; r++)
        for (int col = 0; col < 6; col++)
            s += grey({10 * (r + 1) + col + 1});
    return s;
}

// The pixels of a w x w frame of random bytes whose first row is black
// but for pixels s to last, both of them lit.
std::string random_frame(std::mt19937 &rng, int64_t w, int64_t s, int64_t last, int sample_bytes)
{
    const int64_t px_bytes = 3 * sample_bytes;
    std::string px(static_cast<size_t>(px_bytes * w * w), '\0');
    for (char &b : px)
        b = static_cast<char>(rng());
    std::fill_n(px.begin(), px_bytes * s, '\0');
    std::fill(px.begin() + px_bytes * (last + 1), px.begin() + px_bytes * w, '\0');
    px[static_cast<size_t>(px_bytes * s)] = 1;
    px[static_cast<size_t>(px_bytes * last)] = 1;
    return px;
}

TEST(Diagonix, TurnsTheWorkedExample)
{
    RunResult res = turn(ppm(6, 6, 255, example_pixels()));
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
    const std::string expected = "P6\n10 4\n255\n" +
                                 grey({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) +
                                 grey({0, 0, 13, 21, 10, 0, 3, 0, 0, 0}) +
                                 grey({0, 18, 31, 26, 22, 14, 13, 6, 0, 0}) +
                                 grey({0, 41, 31, 32, 22, 23, 13, 14, 0, 0});
    EXPECT_EQ(res.out, expected);
}

TEST(Diagonix, RefusesTruncatedPixelData)
{
    for (size_t keep : {0u, 17u, 45u, 107u}) {
        RunResult res = turn(ppm(6, 6, 255, example_pixels().substr(0, keep)));
        EXPECT_EQ(res.status, 1) << keep;
        EXPECT_EQ(res.out, "") << keep;
        EXPECT_NE(res.err.find("Input is truncated"), std::string::npos) << res.err;
        EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
    }
    // Bytes after the last row are ignored.
    RunResult res = turn(ppm(6, 6, 255, example_pixels() + "trailing"));
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out.size(), 12 + 120u);
}

struct HeaderCase {
    const char *name;
    std::string header;
    int status;
    std::string err;
    std::string out_header;  // the output header, when the frame is turned
};

TEST(Diagonix, ReadsAndTestsTheHeader)
{
    const std::string px = example_pixels();
    const std::string depth = "Input is 16-bit, diagonix is 8-bit\n";
    const std::string range = "Input header holds a number beyond the 32-bit range.\n";
    const HeaderCase cases[] = {
        {"width one more than height", "P6 6 5 255\n", 0, "", "P6\n10 4\n255\n"},
        {"width two more than height", "P6 6 4 255\n", 1, rejection, ""},
        {"height two more than width", "P6 6 8 255\n", 1, rejection, ""},
        {"blank before P6", " P6 6 6 255\n", 1, rejection, ""},
        {"lower-case p6", "p6 6 6 255\n", 1, rejection, ""},
        {"P3 text image", "P3 6 6 255\n", 1, rejection, ""},
        {"comment line", "P6\n# made by hand\n6 6 255\n", 1, rejection, ""},
        {"digits right after P6", "P66 6 255\n", 0, "", "P6\n10 4\n255\n"},
        {"white space of every kind", "P6\t\v\f\r\n 6\n\n+6 \t255 ", 0, "", "P6\n10 4\n255\n"},
        {"a sign with no digits", "P6 6 - 6 255\n", 1, rejection, ""},
        {"depth 256", "P6 6 6 256\n", 1, depth, ""},
        {"depth 65535", "P6 6 6 65535\n", 1, depth, ""},
        {"depth 0 passes", "P6 6 6 0\n", 0, "", "P6\n10 4\n0\n"},
        {"negative depth passes", "P6 6 6 -3\n", 0, "", "P6\n10 4\n-3\n"},
        {"shape is tested before depth", "P6 6 9 256\n", 1, rejection, ""},
        {"zero width", "P6 0 0 255\n", 1, rejection, ""},
        {"negative width", "P6 -4 -3 255\n", 1, "Not enough memory for input array\n", ""},
        {"width beyond 32 bits", "P6 4294967302 4294967302 255\n", 1, range, ""},
        {"depth beyond 32 bits", "P6 6 6 2147483648\n", 1, range, ""},
        {"width far beyond 64 bits", "P6 99999999999999999999999 6 255\n", 1, range, ""},
        {"smallest 32-bit width", "P6 -2147483648 -2147483647 255\n", 1,
         "Not enough memory for input array\n", ""},
    };
    for (const HeaderCase &c : cases) {
        RunResult res = turn(c.header + px);
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.err, c.err) << c.name;
        EXPECT_EQ(res.out.substr(0, c.out_header.size()), c.out_header) << c.name;
        if (c.status != 0) {
            EXPECT_EQ(res.out, "") << c.name;
        }
    }
}

TEST(Diagonix, RefusesAHeaderThatEndsEarly)
{
    for (const char *header : {"", "P", "P6", "P6 6", "P6 6 6", "P6 6 6 255"}) {
        RunResult res = turn(header);
        EXPECT_EQ(res.status, 1) << header;
        EXPECT_EQ(res.err, rejection) << header;
        EXPECT_EQ(res.out, "") << header;
    }
}

TEST(Diagonix, TakesExactlyOneByteAfterTheHeader)
{
    // After CR LF the line feed is the first byte of the pixel data.
    const std::string px = "\n" + example_pixels();
    RunResult res = turn("P6 6 6 255\r" + px);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, plain_turn(px, 6, 6, 255));
}

struct FirstRowCase {
    const char *name;
    int w;
    std::vector<int> lit;  // lit pixels of the first row
    int status;
    std::string out;  // whole output, when it succeeds
    std::string err;
};

TEST(Diagonix, HandlesDegenerateFirstRows)
{
    const std::string no_picture = "Input shows no turned picture on its first row.\n";
    const FirstRowCase cases[] = {
        {"only the last pixel lit", 5, {4}, 1, "", "Not enough memory for middle array\n"},
        {"picture of no rows", 6, {4, 5}, 0, "P6\n10 0\n255\n", ""},
        {"picture of no columns", 3, {0}, 0, "P6\n0 2\n255\n", ""},
        {"black first row", 6, {}, 1, "", no_picture},
        {"one pixel wide, lit", 1, {0}, 1, "", no_picture},
        {"one pixel wide, black", 1, {}, 1, "", no_picture},
        {"too large a picture", 40000, {0, 39999}, 1, "",
         "Output image would be too large: 79998 x 79996 pixels.\n"},
    };
    for (const FirstRowCase &c : cases) {
        // Wide frames are refused on their first row: give only that.
        const int rows = c.w <= 64 ? c.w : 1;
        std::string px(static_cast<size_t>(3 * c.w * rows), '\x07');
        std::fill_n(px.begin(), 3 * c.w, '\0');
        for (int i : c.lit)
            px[static_cast<size_t>(3 * i + 1)] = 9;
        RunResult res = turn(ppm(c.w, c.w, 255, px));
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.out, c.out) << c.name;
        EXPECT_EQ(res.err, c.err) << c.name;
    }
    // A frame one pixel wide is refused before its rows are read.
    RunResult res = turn("P6 1 0 255\n");
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, no_picture);
}

TEST(Diagonix, ReportsAFailedWrite)
{
    RunOptions options;
    options.stdout_path = "/dev/full";
    RunResult res = turn(ppm(6, 6, 255, example_pixels()), options);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "Cannot write output: No space left on device\n");
}

// The picture comes back: each lattice position holds its picture pixel,
// each inside gap the average of its four neighbours, each border gap the
// pixel above it (black on the first row).  With two-byte samples whose high
// and low bytes differ, a slip of byte order or width shows.
TEST(Diagonix, TurnsAFrameBackIntoItsPicture)
{
    const int64_t e = 150, rows = 222;
    for (int sample_bytes : {1, 2}) {
        const bool wide = sample_bytes == 2;
        auto picture = [wide](int64_t x, int64_t y) {
            if (wide)
                return Rgb{static_cast<uint16_t>(300 + (x * 263 + y * 911) % 65000),
                           static_cast<uint16_t>(1 + (x * 40503 ^ y * 7) % 65535),
                           static_cast<uint16_t>(257 + (x * y * 31) % 60000)};
            return Rgb{static_cast<uint16_t>(1 + (x * 7 + y) % 250), static_cast<uint16_t>(1 + (x ^ y) % 200),
                       static_cast<uint16_t>(1 + (x * y) % 251)};
        };
        int64_t w;
        const std::string frame = frame_of(e, rows, picture, &w, sample_bytes);
        const int v = wide ? 65535 : 255;
        RunResult res = turn(ppm(w, w, v, frame), {}, deep);
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_TRUE(turn(ppm(w, w, v, frame), {}, deep).out == res.out) << "a second run gives other bytes";
        const std::string header = "P6\n300 222\n" + std::to_string(v) + "\n";
        ASSERT_EQ(res.out.size(), header.size() + static_cast<size_t>(3 * sample_bytes * 2 * e * rows));
        ASSERT_EQ(res.out.substr(0, header.size()), header);
        const std::string image = res.out.substr(header.size());
        auto at = [&](int64_t x, int64_t y, int j) { return sample_at(image, y * 2 * e + x, j, sample_bytes); };
        int64_t held = 0;
        for (int64_t y = 0; y < rows; y++)
            for (int64_t x = 0; x < 2 * e; x++) {
                const Rgb p = picture(x, y);
                const int want_lattice[3] = {p.r, p.g, p.b};
                int64_t r, col;
                for (int j = 0; j < 3; j++) {
                    int expected;
                    if ((x + y) % 2 == 0)
                        expected = frame_source(e, rows, x, y, &r, &col) ? want_lattice[j] : 0;
                    else if (y == 0)
                        expected = 0;
                    else if (y == rows - 1 || x == 0 || x == 2 * e - 1)
                        expected = at(x, y - 1, j);
                    else
                        expected = (at(x, y - 1, j) + at(x - 1, y, j) + at(x, y + 1, j) + at(x + 1, y, j)) / 4;
                    ASSERT_EQ(at(x, y, j), expected) << "x " << x << " y " << y << " sample " << j
                                                     << " bytes " << sample_bytes;
                }
                held += (x + y) % 2 == 0 && frame_source(e, rows, x, y, &r, &col);
            }
        // All but twelve corner positions come from the frame: four top left, six
        // top right beyond the frame's first row, and the two of the first row
        // left of the picture's top corner.
        EXPECT_EQ(held, e * rows - 12);
    }
}

// Against the plain turner on many random frames of one- and two-byte
// samples: narrow and wide, bands of rows and batches of output rows of every
// alignment.
TEST(Diagonix, AgreesWithThePlainTurner)
{
    std::mt19937 rng(20261212);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    int compared = 0;
    // Rounds 240 on take two-byte samples; the first four of each kind are wide.
    for (int round = 0; round < 400; round++) {
        const bool wide = round >= 240;
        const int sample_bytes = wide ? 2 : 1;
        const int64_t w = round % 240 < 4 ? pick(500, 800) : pick(2, 60);
        const int64_t h = w + pick(-1, 1);
        const int64_t v = wide ? pick(256, 65535) : pick(-5, 255);
        const int64_t px_bytes = 3 * sample_bytes;
        std::string px(static_cast<size_t>(px_bytes * w * h), '\0');
        for (char &c : px)
            c = static_cast<char>(pick(0, 9) < 2 ? 0 : pick(0, 255));
        // First row: black up to s, black again after the last lit pixel.  A
        // lit pixel may hold its only set bit in any byte.
        const int64_t s = pick(0, w - 1), last = pick(s, w - 1);
        for (int64_t col = 0; col < w; col++) {
            char *p = &px[static_cast<size_t>(px_bytes * col)];
            if (col < s || col > last)
                std::fill_n(p, px_bytes, 0);
            else if (col == s || col == last || pick(0, 1))
                p[pick(0, px_bytes - 1)] = 1;
        }
        RunResult res = turn(ppm(w, h, v, px), {}, wide ? deep : std::vector<std::string>{});
        if (2 * (w - s) - 4 < 0) {
            EXPECT_EQ(res.status, 1);
            continue;
        }
        ASSERT_EQ(res.status, 0) << res.err << " w " << w << " h " << h;
        ASSERT_EQ(res.out, plain_turn(px, w, h, v, sample_bytes))
            << "w " << w << " h " << h << " s " << s << " bytes " << sample_bytes;
        compared++;
    }
    EXPECT_GT(compared, 250);
}

// Where no second thread can be started, diagonix does all the work on one:
// from a file and from a pipe, frames of several bands and groups of rows give
// the same bytes as with two threads, and a frame cut short in its second
// band the same message.
TEST(Diagonix, WorksOnOneThreadWhereNoSecondStarts)
{
    RunOptions alone, two_threads, one_processor;
    alone.no_threads = true;
    // Two threads that have a single processor to share give the same bytes.
    one_processor.one_processor = true;
    // A stalled run fails, not hangs.
    alone.timeout_seconds = two_threads.timeout_seconds = one_processor.timeout_seconds = 60;
    // The leak checker of a sanitized build needs a thread of its own at the end.
    const char *sanitizer = getenv("ASAN_OPTIONS");
    alone.env.push_back(std::string("ASAN_OPTIONS=") + (sanitizer ? std::string(sanitizer) + ":" : "") +
                        "detect_leaks=0");
    // The filter does stop threads: where Python is at hand, it cannot start one.
    const RunResult probe =
        run_program("/usr/bin/python3", {"-c", "import threading; threading.Thread(target=print).start()"}, alone);
    if (probe.status != 127) {
        EXPECT_NE(probe.status, 0);
        EXPECT_NE(probe.err.find("can't start new thread"), std::string::npos) << probe.err;
    }
    std::mt19937 rng(1212);
    struct Case {
        int64_t w, s, last, v, keep_rows;  // keep_rows: rows left of h; 0 keeps all
    };
    // The last frame is turned in groups as large as they come, and in
    // many more of them than there are batches for them to wait in.
    for (const Case &c : {Case{900, 100, 700, 255, 0}, Case{600, 50, 500, 60000, 0}, Case{900, 100, 700, 255, 500},
                          Case{2000, 100, 1900, 255, 0}}) {
        const int sample_bytes = c.v > 255 ? 2 : 1;
        const int64_t px_bytes = 3 * sample_bytes;
        const std::string px = random_frame(rng, c.w, c.s, c.last, sample_bytes);
        const std::string input =
            ppm(c.w, c.w, c.v, c.keep_rows ? px.substr(0, static_cast<size_t>(px_bytes * c.w * c.keep_rows)) : px);
        const std::vector<std::string> args = sample_bytes == 2 ? deep : std::vector<std::string>{};
        const RunResult one = turn(input, alone, args);
        const RunResult two = turn(input, two_threads, args);
        const RunResult shared = turn(input, one_processor, args);
        EXPECT_EQ(one.status, two.status) << "w " << c.w;
        EXPECT_EQ(one.err, two.err) << "w " << c.w;
        EXPECT_TRUE(one.out == two.out) << "w " << c.w << ": one thread gives other bytes";
        EXPECT_EQ(shared.status, two.status) << "w " << c.w;
        EXPECT_EQ(shared.err, two.err) << "w " << c.w;
        EXPECT_TRUE(shared.out == two.out) << "w " << c.w << ": one processor gives other bytes";
        if (c.keep_rows) {
            EXPECT_EQ(one.err, "Input is truncated: it ends in row 501 of 900.\n");
        } else {
            ASSERT_EQ(one.status, 0) << one.err;
            EXPECT_TRUE(one.out == plain_turn(px, c.w, c.w, c.v, sample_bytes)) << "w " << c.w;
        }
    }
}

// One thread is the reference: two threads, and the plain kernels, give the
// same bytes from a file and through a pipe, on frames cut into few and
// many groups of output rows, and read in one band of rows or many.
TEST(Diagonix, GivesTheSameBytesOnEveryScheduleAndKernel)
{
    struct Case {
        const char *name;
        int64_t w, s, last, v;
    };
    const Case cases[] = {
        {"two rows, two groups", 40, 37, 39, 255},
        {"sixteen rows, a group each", 40, 30, 38, 255},
        {"sixteen groups, one band", 400, 0, 399, 255},
        {"two bands", 700, 60, 650, 255},
        {"many groups and bands, two-byte samples", 1500, 100, 1400, 65535},
    };
    const std::vector<std::vector<std::string>> settings = {
        {"DIAGONIX_THREADS=1"}, {}, {"DIAGONIX_SIMD=none"}, {"DIAGONIX_SIMD=none", "DIAGONIX_THREADS=1"},
        {"DIAGONIX_SIMD=sse2"}};
    std::mt19937 rng(77);
    for (const Case &c : cases) {
        const int sample_bytes = c.v > 255 ? 2 : 1;
        const std::string px = random_frame(rng, c.w, c.s, c.last, sample_bytes);
        const std::string input = ppm(c.w, c.w, c.v, px);
        const std::vector<std::string> args = sample_bytes == 2 ? deep : std::vector<std::string>{};
        std::string reference;
        for (const std::vector<std::string> &env : settings) {
            RunOptions options;
            options.env = env;
            options.timeout_seconds = 60;
            const RunResult res = turn(input, options, args);
            ASSERT_EQ(res.status, 0) << c.name << ": " << res.err;
            if (reference.empty()) {
                reference = res.out;
                EXPECT_TRUE(reference == plain_turn(px, c.w, c.w, c.v, sample_bytes)) << c.name;
            } else {
                EXPECT_TRUE(res.out == reference) << c.name << " with " << (env.empty() ? "defaults" : env[0]);
            }
        }
    }
}

// The worked example with two-byte samples: grey value g of the example
// becomes 300g + 1, so that every average below rounds, and every lit sample
// has both bytes set.
TEST(Diagonix, TurnsTheWorkedExampleWithTwoByteSamples)
{
    auto deep_grey = [](std::initializer_list<int> values) {
        std::string s;
        for (int v : values)
            s += pixel_bytes(Rgb{static_cast<uint16_t>(v), static_cast<uint16_t>(v), static_cast<uint16_t>(v)}, 2);
        return s;
    };
    std::string px;
    const std::string example = example_pixels();
    for (size_t i = 0; i < example.size(); i += 3) {
        const int g = static_cast<uint8_t>(example[i]);
        px += deep_grey({g ? 300 * g + 1 : 0});
    }
    RunResult res = turn(ppm(6, 6, 40000, px), {}, deep);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
    // (2, 1) = (0 + 0 + 9301 + 6301) / 4 = 3900.5, (3, 2) = (6301 + 9301 + 9601 + 6601) / 4 = 7951,
    // (6, 1) = 3901 / 4 = 975.25.
    const std::string expected = "P6\n10 4\n40000\n" +
        deep_grey({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) +
        deep_grey({0, 0, 3900, 6301, 3225, 0, 975, 0, 0, 0}) +
        deep_grey({0, 5400, 9301, 7951, 6601, 4350, 3901, 2025, 0, 0}) +
        deep_grey({0, 12301, 9301, 9601, 6601, 6901, 3901, 4201, 0, 0});
    EXPECT_TRUE(res.out == expected);
}

TEST(Diagonix, TakesTwoByteSamplesOnlyWhenAsked)
{
    const std::string depth = "Input is 16-bit, diagonix is 8-bit\n";
    // With one-byte samples the option changes nothing.
    for (const char *v : {"255", "0", "-3"}) {
        const std::string frame = std::string("P6 6 6 ") + v + "\n" + example_pixels();
        RunResult plain = turn(frame), with = turn(frame, {}, deep);
        EXPECT_EQ(with.status, 0) << v;
        EXPECT_TRUE(with.out == plain.out) << v;
    }
    struct Case {
        const char *name;
        std::string header;
        bool option;
        int status;
        std::string err;
        size_t pixels = 36;  // pixels of six bytes given after the header
    };
    const std::string deep_px(6 * 36, '\x01');
    const Case cases[] = {
        {"depth 256", "P6 6 6 256\n", true, 0, ""},
        {"depth 65535", "P6 6 6 65535\n", true, 0, ""},
        {"depth 65536", "P6 6 6 65536\n", true, 1, "Input has a maximum sample value of 65536, above 65535.\n"},
        {"depth 65536 without the option", "P6 6 6 65536\n", false, 1, depth},
        {"shape is tested first", "P6 6 9 70000\n", true, 1, rejection},
        {"truncated", "P6 6 6 256\n", true, 1, "Input is truncated: it ends in row 6 of 6.\n", 31},
    };
    for (const Case &c : cases) {
        const std::string px = deep_px.substr(0, 6 * c.pixels);
        RunResult res = turn(c.header + px, {}, c.option ? deep : std::vector<std::string>{});
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.err, c.err) << c.name;
        if (c.status == 0) {
            const std::string out_header = "P6\n10 8\n" + c.header.substr(7);
            EXPECT_EQ(res.out.substr(0, out_header.size()), out_header) << c.name;
        } else {
            EXPECT_EQ(res.out, "") << c.name;
        }
    }
    // A first-row pixel whose only set bit is in the low byte of its last
    // sample is lit: S = E = 4 gives a picture 8 wide and 0 high.
    std::string first(6 * 6, '\0');
    first[6 * 4 + 5] = 1;
    RunResult res = turn(ppm(6, 6, 65535, first + std::string(6 * 30, '\x02')), {}, deep);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "P6\n8 0\n65535\n");
    RunOptions full;
    full.stdout_path = "/dev/full";
    res = turn(ppm(6, 6, 256, deep_px), full, deep);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "Cannot write output: No space left on device\n");
}

// A frame file that shrinks while it is read ends the run with the
// truncation message, whenever it shrinks; never with a crash.
TEST(Diagonix, ReportsAFrameFileThatShrinks)
{
    const int64_t w = 3000;
    std::string px(static_cast<size_t>(3 * w * w), '\x35');
    std::fill_n(px.begin(), 3 * 1790, '\0');
    std::fill(px.begin() + 3 * 1801, px.begin() + 3 * w, '\0');
    const std::string header = "P6 3000 3000 255\n";
    const std::string path = temp_path("diagonix-shrinks");
    int truncated = 0;
    for (int delay_ms : {0, 2, 5, 10, 20, 40}) {
        write_file(path, header + px);
        RunOptions options;
        options.stdin_path = path;
        options.stdout_path = "/dev/null";
        options.timeout_seconds = 120;
        options.while_running = [&] {
            usleep(static_cast<useconds_t>(delay_ms * 1000));
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(header.size() + 3 * w * 5)), 0);
        };
        RunResult res = run_program(DIAGONIX, {}, options);
        ASSERT_TRUE(res.status == 0 || res.status == 1) << "delay " << delay_ms << ": status " << res.status;
        if (res.status == 1) {
            EXPECT_EQ(res.err, "Input is truncated: it ends in row 6 of 3000.\n") << "delay " << delay_ms;
            truncated++;
        }
    }
    remove(path.c_str());
    EXPECT_GT(truncated, 0);
}

TEST(Diagonix, AnswersItsCommandLine)
{
    const std::string frame = ppm(6, 6, 255, example_pixels());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_start, err;
    };
    const std::string usage = "diagonix [--16-bit] < frame.ppm > upright.ppm";
    const std::string two = "diagonix: more than one frame named ('a.ppm', 'b.ppm'); usage: diagonix [--16-bit] FRAME > upright.ppm\n";
    const std::string missing = "diagonix: no-such-frame.ppm: No such file or directory\n";
    const Case cases[] = {
        {{"--help"}, 0, "Usage: " + usage + "\n       diagonix [--16-bit] FRAME > upright.ppm\n", ""},
        {{"-h"}, 0, "Usage: " + usage + "\n", ""},
        {{"--16-bit", "--help"}, 0, "Usage: diagonix", ""},
        {{"--version"}, 0, std::string("diagonix ") + PROJECT_VERSION + "\n", ""},
        {{"no-such-frame.ppm"}, 1, "", missing},
        {{"--16-bit", "no-such-frame.ppm"}, 1, "", missing},
        {{"/"}, 1, "", "diagonix: /: Is a directory\n"},
        {{"a.ppm", "b.ppm"}, 1, "", two},
        {{"a.ppm", "--help"}, 0, "Usage: diagonix", ""},
        {{"--frob"}, 1, "", "diagonix: unknown argument '--frob'; usage: " + usage + "\n"},
        {{"--", "--frob"}, 1, "", "diagonix: --frob: No such file or directory\n"},
        // Standard input, by name.
        {{"-"}, 0, "P6\n10 4\n255\n", ""},
        {{"--16-bit", "-"}, 0, "P6\n10 4\n255\n", ""},
    };
    for (const Case &c : cases) {
        // A refused command line reads nothing and writes nothing.
        RunOptions options;
        options.input = frame;
        RunResult res = run_program(DIAGONIX, c.args, options);
        EXPECT_EQ(res.status, c.status) << c.args[0];
        EXPECT_EQ(res.err, c.err) << c.args[0];
        EXPECT_EQ(res.out.substr(0, c.out_start.size()), c.out_start) << c.args[0];
        if (c.status != 0) {
            EXPECT_EQ(res.out, "") << c.args[0];
        }
    }
    EXPECT_NE(run_program(DIAGONIX, {"--help"}).out.find("--16-bit"), std::string::npos);
}

TEST(Diagonix, NeitherWaitsOnNorWritesToATerminal)
{
    // Typed alone at a terminal: the usage, at once.
    RunOptions typed;
    typed.stdin_tty = true;
    typed.stdout_tty = true;
    typed.timeout_seconds = 20;
    RunResult res = turn("", typed);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "Usage: diagonix [--16-bit] < frame.ppm > upright.ppm\n");
    EXPECT_EQ(res.out, "");
    // A frame on standard input, standard output a terminal: refused before
    // anything is read or shown.
    RunOptions shown;
    shown.stdout_tty = true;
    shown.timeout_seconds = 20;
    res = turn(ppm(6, 6, 255, example_pixels()), shown);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "diagonix: standard output is a terminal; redirect it to a file or a pipe.\n");
    EXPECT_EQ(res.out, "");
    // A frame named on the command line is read whatever standard input is.
    RunOptions named = typed;
    named.stdout_tty = false;
    const std::string path = temp_path("diagonix-named");
    write_file(path, ppm(6, 6, 255, example_pixels()));
    res = run_program(DIAGONIX, {path}, named);
    remove(path.c_str());
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out.substr(0, 12), "P6\n10 4\n255\n");
    // Help is text, and may be shown there.
    res = run_program(DIAGONIX, {"--help"}, typed);
    EXPECT_EQ(res.status, 0);
    EXPECT_NE(res.out.find("Usage: diagonix"), std::string::npos);
}

} // namespace
