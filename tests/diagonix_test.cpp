// diagonix end to end: bytes on standard input, and what comes out.

#include "diagonix_runs.hpp"
#include "frames.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <random>
#include <unistd.h>

namespace {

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
    // From a pipe that stays open, the picture comes without waiting for an
    // end.
    RunOptions open_pipe;
    open_pipe.input = ppm(6, 6, 255, example_pixels()) + "trailing";
    open_pipe.keep_input_open = true;
    open_pipe.timeout_seconds = 30;
    res = run_program(DIAGONIX, {}, open_pipe);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, turn(ppm(6, 6, 255, example_pixels())).out);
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
        {"depth 1 passes", "P6 6 6 1\n", 0, "", "P6\n10 4\n1\n"},
        {"depth 0 is no PPM", "P6 6 6 0\n", 1, rejection, ""},
        {"negative depth is no PPM", "P6 6 6 -3\n", 1, rejection, ""},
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
        // Headers of an empty picture, which no reader takes.
        {"picture of no rows", 6, {4, 5}, 1, "", no_picture},
        {"picture of no columns", 3, {0}, 1, "", no_picture},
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
    // Help and the version, too, tell when they could not be shown.
    for (const char *word : {"--help", "--version"}) {
        res = run_program(DIAGONIX, {word}, options);
        EXPECT_EQ(res.status, 1) << word;
        EXPECT_EQ(res.err, "diagonix: standard output: No space left on device\n") << word;
    }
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
// samples: narrow and wide, bands of rows and groups and chunks of output
// rows of every alignment.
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
        if (v < 1) {
            EXPECT_EQ(res.err, "Input is not a Fuji image processed by morvi.\n") << v;
            continue;
        }
        // A first row that gives no rows or no columns shows no picture.
        if (2 * (w - s) - 4 <= 0 || last == 0) {
            EXPECT_EQ(res.status, 1);
            EXPECT_EQ(res.err, 2 * (w - s) - 4 < 0 && last > 0 ? "Not enough memory for middle array\n"
                                                               : "Input shows no turned picture on its first row.\n")
                << "w " << w << " s " << s << " last " << last;
            continue;
        }
        ASSERT_EQ(res.status, 0) << res.err << " w " << w << " h " << h;
        ASSERT_EQ(res.out, plain_turn(px, w, h, v, sample_bytes))
            << "w " << w << " h " << h << " s " << s << " bytes " << sample_bytes;
        compared++;
    }
    EXPECT_GT(compared, 250);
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
    for (const std::string v : {"255", "1", "0", "-3"}) {
        const std::string frame = "P6 6 6 " + v + "\n" + example_pixels();
        RunResult plain = turn(frame), with = turn(frame, {}, deep);
        EXPECT_EQ(plain.status, v == "0" || v == "-3" ? 1 : 0) << v;
        EXPECT_EQ(with.status, plain.status) << v;
        EXPECT_EQ(with.err, plain.err) << v;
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
    // sample is lit: S = 2 and E = 7 give a picture 14 wide and 8 high,
    // where an unlit pixel 2 would give S = 7 and no room for the rows.
    std::string first(6 * 8, '\0');
    first[6 * 2 + 5] = 1;
    first[6 * 7] = 1;
    RunResult res = turn(ppm(8, 8, 65535, first + std::string(6 * 8 * 7, '\x02')), {}, deep);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out.substr(0, 14), "P6\n14 8\n65535\n");
    RunOptions full;
    full.stdout_path = "/dev/full";
    res = turn(ppm(6, 6, 256, deep_px), full, deep);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "Cannot write output: No space left on device\n");
}

} // namespace
