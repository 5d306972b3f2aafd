// The log file in batches: the serial loop's and the worker's lines wait for the flush at the end
// of their piece of work and then go out whole and in order; warnings, and every other thread's
// lines, are not kept waiting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/outputs/logging.h"
#include "temp_db.h"

namespace {

// The log's texts, without the time and the level in front.
std::vector<std::string> texts_in(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        // "2027-01-03 10:45:01.123 info TEXT"
        const auto level_end = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
        out.push_back(level_end == std::string::npos ? "(torn) " + line : line.substr(level_end + 1));
    }
    return out;
}

using LogFile = TempDb;

TEST_F(LogFile, BatchedLinesWaitForTheFlushOthersGoAtOnceAndNoneIsReordered)
{
    const std::string path = dir_ + "/pm.log";
    powermon::Logging logging = powermon::make_logging(path, false, 0);
    logging.Begin();
    auto& log = *logging.logger;
    {
        const powermon::LogLinesBatched batched;
        log.info("line 1");
        log.info("line 2");
        EXPECT_TRUE(texts_in(path).empty()) << "written before the flush";
        log.flush();
        EXPECT_EQ(texts_in(path), (std::vector<std::string>{"line 1", "line 2"}));

        // A warning is not kept waiting, nor is what waits before it.
        log.info("line 3");
        log.warn("a warning");
        EXPECT_EQ(texts_in(path).size(), 4U);

        // Another thread's line takes this one's waiting lines with it, in order.
        log.info("line 4");
        std::thread([&log] { log.info("from another thread"); }).join();
        log.info("line 5");
        const auto texts = texts_in(path);
        ASSERT_EQ(texts.size(), 6U);
        EXPECT_EQ(texts[4], "line 4");
        EXPECT_EQ(texts[5], "from another thread");
    }
    // Past the scope each line goes at once; what still waits goes first.
    log.info("line 6");
    EXPECT_EQ(texts_in(path),
              (std::vector<std::string>{"line 1", "line 2", "line 3", "a warning", "line 4", "from another thread",
                                        "line 5", "line 6"}));
}

TEST_F(LogFile, WhatWaitsIsWrittenWhenTheLogGoesAndBeforeAReopening)
{
    const std::string path = dir_ + "/pm.log";
    const std::string moved = dir_ + "/pm.log.1";
    {
        powermon::Logging logging = powermon::make_logging(path, false, 0);
        logging.Begin();
        const powermon::LogLinesBatched batched;
        logging.logger->info("into the old file");
        std::filesystem::rename(path, moved);
        std::string error;
        ASSERT_TRUE(logging.Reopen(error)) << error;
        logging.logger->info("into the new file");
    }
    EXPECT_EQ(texts_in(moved), std::vector<std::string>{"into the old file"});
    EXPECT_EQ(texts_in(path), std::vector<std::string>{"into the new file"});
}

}  // namespace
