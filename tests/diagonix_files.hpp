// The fixture of diagonix's tests of pictures written to files: a folder
// of its own, the names in a folder, and the picture standard output gets.
#pragma once

#include "run_program.hpp"
#include "work_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

class DiagonixFiles : public WorkFolder {
protected:
    // The names in a folder, sorted.
    static std::vector<std::string> names(const std::string &folder)
    {
        std::vector<std::string> list;
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            list.push_back(entry.path().filename().string());
        std::sort(list.begin(), list.end());
        return list;
    }
    // The upright picture of a frame file, turned onto standard output.
    static std::string upright(const std::string &frame, const std::vector<std::string> &options = {})
    {
        std::vector<std::string> args = options;
        args.push_back(frame);
        const RunResult res = run_program(DIAGONIX, args);
        EXPECT_EQ(res.status, 0) << res.err;
        return res.out;
    }
};
