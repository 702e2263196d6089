// What diagonix_runs.hpp declares; each says what it does there.

#include "diagonix_runs.hpp"

#include "frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

// Expected after a name only with a reason following it, so expect_named_message checks just its
// start.
const std::string rejection = "Input is not a Fuji image processed by morvi.\n";
const std::vector<std::string> deep = {"--16-bit"};

// Reads width, height and depth after "P6\n", each ended by a space or newline; e.g. "P6\n6 6
// 255\n" leaves pos at 11 and needs 11 + 3 * 1 * 36 = 119 bytes in all.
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
    // A depth above 255 means two bytes per sample.
    const int sample_bytes = n[2] > 255 ? 2 : 1;
    ASSERT_EQ(out.size(), pos + static_cast<size_t>(3 * sample_bytes * n[0] * n[1])) << "header " << out.substr(0, pos);
    // netpbm takes images of one pixel or more, with a depth of 1 or more.
    if (!check_with_other_readers() || n[0] < 1 || n[1] < 1 || n[2] < 1)
        return;
    // The image must be on disk for pamfile and pnmtopng to read it.
    const std::string path = temp_path("diagonix-out") + ".ppm";
    write_file(path, out);
    RunResult info = run_program("pamfile", {path});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, path + ":\tPPM raw, " + std::to_string(n[0]) + " by " + std::to_string(n[1]) +
                            "  maxval " + std::to_string(n[2]) + "\n");
    // Samples above the depth make the image invalid; diagonix writes them
    // back as it found them.
    const std::string pixels = out.substr(pos);
    // The largest sample in any pixel, read through sample_at at the width found above.
    int top = 0;
    for (int64_t i = 0; i < n[0] * n[1]; i++)
        for (int j = 0; j < 3; j++)
            top = std::max(top, sample_at(pixels, i, j, sample_bytes));
    // Conversion is tried only when no sample exceeds the depth, since such an image is invalid.
    if (top <= n[2]) {
        RunResult png = run_program("pnmtopng", {path});
        EXPECT_EQ(png.status, 0) << png.err;
        EXPECT_EQ(png.out.substr(0, 4), "\x89PNG");
    }
    remove(path.c_str());
}

// Text that is empty or already begins with "diagonix: " comes back as it is; otherwise the
// frame's name goes in front, and the bare 16-bit refusal gains "; --16-bit takes it".
std::string named_message(const std::string &frame, const std::string &err)
{
    if (err.empty() || err.starts_with("diagonix: "))
        return err;
    const std::string depth = "Input is 16-bit, diagonix is 8-bit\n";
    return "diagonix: " + frame + ": " +
           (err == depth ? "Input is 16-bit, diagonix is 8-bit; --16-bit takes it\n" : err);
}

void expect_named_message(const std::string &said, const std::string &frame, const std::string &err)
{
    // The messages that a named frame gets with a reason after them.
    static const std::string with_reasons[] = {rejection, "Not enough memory for input array\n",
                                               "Not enough memory for middle array\n"};
    // Any message outside the list must match named_message() in full.
    if (std::find(std::begin(with_reasons), std::end(with_reasons), err) == std::end(with_reasons)) {
        EXPECT_EQ(said, named_message(frame, err));
        return;
    }
    // Without its newline the rejection ends in ".", so the head is "diagonix: FRAME: Input is not
    // a Fuji image processed by morvi. ", and the reason follows the space.
    const std::string words = err.substr(0, err.size() - 1);
    const std::string head = "diagonix: " + frame + ": " + words + (words.ends_with(".") ? " " : ". ");
    EXPECT_EQ(said.substr(0, head.size()), head);
    // Beyond the head there must be a reason and a newline, and the only newline must be the last
    // byte.
    EXPECT_GT(said.size(), head.size() + 1) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
}

// The piped run is the reference; every later run must match its status, message and output.
RunResult turn(const std::string &input, const RunOptions &extra, const std::vector<std::string> &args)
{
    RunOptions options = extra;
    options.input = input;
    RunResult res = run_program(DIAGONIX, args, options);
    // With a terminal as standard input the file runs are skipped, and only the piped result is
    // checked.
    if (!extra.stdin_tty) {
        RunOptions from_file = extra;
        // One temporary file serves as redirected input, as the named frame and as the -o frame,
        // and is removed at the end.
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
        EXPECT_EQ(by_name.status, res.status) << "from a named file";
        {
            SCOPED_TRACE("from a named file");
            expect_named_message(by_name.err, from_file.stdin_path, res.err);
        }
        EXPECT_TRUE(by_name.out == res.out) << "from a named file, the output differs";
        // The same file turned into a file of its own with -o: the picture,
        // or for a refused frame no file at all.
        if (extra.stdout_path.empty() && !extra.stdout_tty) {
            const std::string target = temp_path("diagonix-picture");
            std::vector<std::string> to_file = {"-o", target};
            to_file.insert(to_file.end(), with_name.begin(), with_name.end());
            const RunResult into = run_program(DIAGONIX, to_file, named);
            EXPECT_EQ(into.status, res.status) << "with -o";
            {
                SCOPED_TRACE("with -o");
                expect_named_message(into.err, from_file.stdin_path, res.err);
            }
            EXPECT_EQ(into.out, "") << "with -o";
            // The picture file exists exactly when the piped run succeeded.
            EXPECT_EQ(access(target.c_str(), F_OK) == 0, res.status == 0) << "with -o";
            if (res.status == 0) {
                EXPECT_TRUE(read_file(target) == res.out) << "with -o, the picture differs";
                remove(target.c_str());
            }
        }
        remove(from_file.stdin_path.c_str());
    }
    // Only output that was captured and succeeded is parsed as an image.
    if (res.status == 0 && options.stdout_path.empty())
        check_image(res.out);
    return res;
}

// Each value fills all three samples of a pixel, so grey({13}) gives three bytes of 13.
std::string grey(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.append(3, static_cast<char>(v));
    return s;
}

std::string example_pixels()
{
    std::string s = grey({0, 0, 13, 14, 15, 16});
    for (int r = 1; r < 6; r++)
        for (int col = 0; col < 6; col++)
            s += grey({10 * (r + 1) + col + 1});
    return s;
}

// Bytes are random; in the first row, pixels before s and after last are zeroed, and pixels s and
// last get 1 in their first byte. For w = 2000, s = 10, last = 1990 with one-byte samples: bytes 0
// to 29 and 5973 to 5999 are zero, and bytes 30 and 5970 are 1.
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
