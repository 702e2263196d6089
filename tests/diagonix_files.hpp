// The fixture of diagonix's tests of pictures written to files: a folder
// of its own, the names in a folder, and the picture standard output gets;
// and a reader for a FIFO that a picture is written into.
#pragma once

#include "run_program.hpp"
#include "work_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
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

// Reads all that comes through the FIFO `path` while diagonix writes into
// it; what came, once diagonix is done.  The FIFO is opened here at once,
// for reading and, so that the reader waits for diagonix's bytes instead
// of an end, for writing as well: whether or not diagonix ever opens it,
// finish() never waits for ever.
class FifoReader {
public:
    explicit FifoReader(const std::string &path)
        : in_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), held_(open(path.c_str(), O_WRONLY | O_CLOEXEC)),
          thread_([this] { read_all(); })
    {
    }
    std::string finish()
    {
        if (held_ >= 0)
            close(held_);
        held_ = -1;
        if (thread_.joinable())
            thread_.join();
        return got_;
    }
    // A test that stops early still ends the reader.
    ~FifoReader() { finish(); }
    FifoReader(const FifoReader &) = delete;
    FifoReader &operator=(const FifoReader &) = delete;

private:
    void read_all()
    {
        fcntl(in_, F_SETFL, 0);
        char buf[65536];
        for (ssize_t n; in_ >= 0 && (n = read(in_, buf, sizeof buf)) > 0;)
            got_.append(buf, static_cast<size_t>(n));
        if (in_ >= 0)
            close(in_);
    }
    int in_, held_;
    std::string got_;
    std::thread thread_;
};
