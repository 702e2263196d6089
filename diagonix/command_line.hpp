// diagonix's command line: the frames named and where their pictures go,
// the options, the testing aids in the environment, and the terminals.
#pragma once

#include "kernels.hpp"

#include <vector>

struct Options {
    std::vector<const char *> frames;  // the frame files named; none for standard input
    const char *output = nullptr;      // -o FILE: the picture goes to FILE
    const char *dest = nullptr;        // --dest DIR: each picture goes to DIR under its frame's name
    bool overwrite = false;            // --dest may replace a file already there
    bool deep = false;                 // two-byte samples are taken
    bool edge = false;                 // --fill=edge: the gaps take the edge fill, not the average
    int threads = 1;                   // 1, or 2 where a second thread can be started
    Kernels kernels;                   // the inner loops for this processor
};

// Help, the version, and a refused command line end the run here.
Options read_arguments(int argc, char **argv);
