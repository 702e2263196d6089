// A fresh folder for each test, removed with all it holds afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class WorkFolder : public testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = testing::TempDir() + "tailsnip-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ + "/";
    }
    void TearDown() override
    {
        namespace fs = std::filesystem;
        for (const auto &entry : fs::recursive_directory_iterator(dir))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir);
    }
    std::string dir;  // ends in a slash
};
