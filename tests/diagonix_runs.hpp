// Running diagonix on a frame, and the frames most tests use.
#pragma once

#include "run_program.hpp"

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

extern const std::string rejection;  // the message for input that is no diagonal frame
extern const std::vector<std::string> deep;  // the option for two-byte samples

// Every image written must be as long as its header says; with the other
// readers, netpbm must read it with that size and depth and convert it.
void check_image(const std::string &out);

// What diagonix says of the frame named `frame` where it says `err` of a
// frame on standard input: the same, behind "diagonix: FRAME: ", and for a
// frame of two-byte samples refused, what takes it.
std::string named_message(const std::string &frame, const std::string &err);

// Expects `said` of the frame named `frame` where a frame on standard input
// got `err`: named_message(), or for input that is no frame, the rejection
// behind the name with a reason after it, all in one line.
void expect_named_message(const std::string &said, const std::string &frame, const std::string &err);

// Runs diagonix on the input given through a pipe, and again from a file on
// standard input, from the same file named, which it reads in another way,
// and from that file into a file of its own with -o: all must give the
// same.
RunResult turn(const std::string &input, const RunOptions &extra = {}, const std::vector<std::string> &args = {});

// Grey pixels of one-byte samples, one value each.
std::string grey(std::initializer_list<int> values);

// A 6 x 6 frame of grey pixels: first row 0 0 13 14 15 16, then row r holds
// 10 * (r + 1) + col + 1.
std::string example_pixels();

// The pixels of a w x w frame of random bytes whose first row is black
// but for pixels s to last, both of them lit.
std::string random_frame(std::mt19937 &rng, int64_t w, int64_t s, int64_t last, int sample_bytes);
