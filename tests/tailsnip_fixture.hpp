// The fixture of tailsnip's end-to-end tests: a folder of its own, and a
// run that checks every copy written.
#pragma once

#include "run_program.hpp"
#include "work_folder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr int64_t floor_size = 655360;

class Tailsnip : public WorkFolder {
protected:
    // The names in the work folder, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> list;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            list.push_back(entry.path().filename().string());
        std::sort(list.begin(), list.end());
        return list;
    }
    // Runs tailsnip, then checks every copy it wrote.
    RunResult snip(const std::vector<std::string> &args, const RunOptions &options = {})
    {
        RunResult res = run_program(TAILSNIP, args, options);
        for (const std::string &name : args) {
            const std::string copy = name + ".clean";
            if (res.err.find("Writing " + copy + "\n") != std::string::npos &&
                res.err.find(copy + ": ") == std::string::npos)
                check_copy(name, copy, copies_end_at_heap_end);
        }
        return res;
    }
    // A copy is the start of its input; with the other readers, exiftool and
    // exiv2 read a copy that ends at its root heap's end without a warning.
    static void check_copy(const std::string &input, const std::string &copy, bool whole_crw)
    {
        const std::string in = read_file(input), out = read_file(copy);
        EXPECT_LE(out.size(), in.size()) << copy;
        EXPECT_TRUE(in.compare(0, out.size(), out) == 0) << copy << " is not the start of " << input;
        if (!check_with_other_readers() || !whole_crw)
            return;
        // A name that begins with a dash would be an option to the readers.
        const std::string path = copy[0] == '-' ? "./" + copy : copy;
        RunResult exif = run_program("exiftool", {"-validate", "-warning", "-a", path});
        EXPECT_EQ(exif.status, 0) << exif.err;
        EXPECT_EQ(exif.out, "Validate                        : OK\n") << copy;
        RunResult exiv = run_program("exiv2", {"-pa", path});
        EXPECT_EQ(exiv.status, 0) << copy << ": " << exiv.err;
    }
    bool copies_end_at_heap_end = true;  // false where a test makes a word behind the heap pass
};
