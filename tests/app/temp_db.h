// A fixture with a scratch directory for one history store (path_), removed with the store's
// journal files after the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class TempDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/powermon-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/h.db";
    }
    void TearDown() override
    {
        for (const char* s : {"", "-wal", "-shm"}) std::remove((path_ + s).c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string path_;
};
