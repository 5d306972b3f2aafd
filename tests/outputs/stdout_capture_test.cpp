// The plug-in's standard output while powermon runs: every line reaches the log whole, in the
// order written, however much is written and whoever flushes it.
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "app/outputs/stdout_capture.h"

namespace {

// The log's lines, without the "plug-in: " in front.
std::vector<std::string> plugin_lines(const std::string& log)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        const std::string tag = "plug-in: ";
        if (l.rfind(tag, 0) == 0) lines.push_back(l.substr(tag.size()));
    }
    return lines;
}

TEST(StdoutCapture, EveryLineReachesTheLogWholeAndInOrder)
{
    std::ostringstream log;
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_st>(log));
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::debug);  // the plug-in's lines are debug lines (--verbose)
    std::vector<std::string> written;
    {
        powermon::StdoutCapture capture;
        std::printf("before the start\n");
        written.emplace_back("before the start");
        capture.Start(logger);
        // Many passes' worth, past the point where the file starts again, in pieces that end
        // mid-line; some lines another thread flushed itself.
        for (int i = 0; i < 3000; ++i) {
            std::printf("line %d of a pass, ", i);
            if (i % 7 == 0) capture.Flush();
            std::printf("its end\n");
            written.push_back("line " + std::to_string(i) + " of a pass, its end");
            if (i % 500 == 0) {
                std::thread([&written, i] {
                    std::printf("from another thread %d\n", i);
                    std::fflush(stdout);
                }).join();
                written.push_back("from another thread " + std::to_string(i));
            }
            if (i % 3 == 0) capture.Flush();
        }
        // A line longer than the longest the log takes whole comes in pieces.
        const std::string longest(5000, 'x');
        std::printf("%s\n", longest.c_str());
        written.push_back(longest.substr(0, 4096));
        written.push_back(longest.substr(4096));
        std::printf("no newline at the end");
        written.emplace_back("no newline at the end");
    }
    EXPECT_EQ(plugin_lines(log.str()), written);
}

// The plug-in writes through std::cout (ending lines with std::endl) and through stdio, in one
// order; a log that drops debug lines gets none of them.
TEST(StdoutCapture, StreamAndStdioLinesKeepTheirOrderAndFollowTheLevel)
{
    for (const bool verbose : {true, false}) {
        std::ostringstream log;
        auto logger =
            std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_st>(log));
        logger->set_pattern("%v");
        logger->set_level(verbose ? spdlog::level::debug : spdlog::level::info);
        {
            powermon::StdoutCapture capture;
            capture.Start(logger);
            std::cout << "kavex cmd_result:" << 3 << std::endl;
            std::printf("parse 42 41: %x %x\n", 0x70, 0x55);
            std::cout << "rc data_len:" << 12 << " vs " << 53 << '\n' << std::flush;
            capture.Flush();
            std::printf("a:219.36 ");
            std::cout << "b:219.66" << std::endl;
            capture.Flush();
        }
        const std::vector<std::string> expected = {"kavex cmd_result:3", "parse 42 41: 70 55", "rc data_len:12 vs 53",
                                                   "a:219.36 b:219.66"};
        EXPECT_EQ(plugin_lines(log.str()), verbose ? expected : std::vector<std::string>{}) << verbose;
    }
}

}  // namespace
