// The events file as a service keeps it: rotated by size, reopened under its name after
// logrotate moved it, and added to across restarts.
#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include "app/outputs/event_writer.h"
#include "host/clock.h"
#include "temp_db.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The "n" of each line, every line checked to be whole JSON.
std::vector<int> numbers_in(const std::string& path)
{
    std::vector<int> out;
    for (const auto& line : lines_of(path)) {
        Json::Value v;
        EXPECT_TRUE(Json::Reader().parse(line, v)) << path << ": " << line;
        out.push_back(v["n"].asInt());
    }
    return out;
}

using EventsFile = TempDb;

TEST_F(EventsFile, RotatedBySizeAtLineEndsAndTheNewestEventsAreAllThere)
{
    const std::string path = dir_ + "/e.jsonl";
    constexpr std::uint64_t kMax = 4096;
    constexpr int kEvents = 400;
    {
        powermon::EventWriter w;
        w.Open(path);
        w.RotateAt(kMax);
        w.Begin();
        for (int n = 0; n < kEvents; ++n) {
            w.Write(w.Make("test").Number("n", n).Text("pad", std::string(40, 'x')));
            if (n % 3 == 2) w.Flush();  // a few lines at a time, as the serial loop flushes
        }
    }
    ASSERT_TRUE(fs::exists(path + ".1"));
    EXPECT_FALSE(fs::exists(path + ".2")) << "one older file is kept";
    // A file is moved aside once it has reached the size, at the end of a write of whole lines.
    EXPECT_GE(fs::file_size(path + ".1"), kMax);
    EXPECT_LT(fs::file_size(path + ".1"), kMax + 1024);
    EXPECT_LT(fs::file_size(path), kMax + 1024);
    // The older file and the newer one hold the last events without a gap, each line whole.
    std::vector<int> got = numbers_in(path + ".1");
    const std::vector<int> newer = numbers_in(path);
    got.insert(got.end(), newer.begin(), newer.end());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kEvents - 1);
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], got[i - 1] + 1) << "a gap at " << i;
}

TEST_F(EventsFile, ReopenedUnderItsNameAfterAMoveWithNothingLostAndAddedToWhenKept)
{
    const std::string path = dir_ + "/e.jsonl";
    powermon::EventWriter w;
    w.Open(path);
    w.Begin();
    w.Write(w.Make("test").Number("n", 0));
    w.Flush();
    w.Write(w.Make("test").Number("n", 1));  // waiting when the file is moved
    fs::rename(path, path + ".1");
    std::string error;
    ASSERT_TRUE(w.Reopen(error)) << error;
    w.Write(w.Make("test").Number("n", 2));
    w.Flush();
    EXPECT_EQ(numbers_in(path + ".1"), (std::vector<int>{0, 1}));
    EXPECT_EQ(numbers_in(path), (std::vector<int>{2}));

    // The directory gone: the reason is given, and the events go on where they were.
    fs::remove(path);
    fs::rename(dir_, dir_ + ".gone");
    EXPECT_FALSE(w.Reopen(error));
    EXPECT_NE(error.find("cannot open events file " + path), std::string::npos) << error;
    w.Write(w.Make("test").Number("n", 3));
    w.Flush();
    fs::rename(dir_ + ".gone", dir_);
    EXPECT_EQ(numbers_in(path + ".1"), (std::vector<int>{0, 1})) << "the moved file is not written again";

    // Kept across a restart: the next run adds its events.
    {
        powermon::EventWriter again;
        again.Open(path + ".1");
        again.KeepWhatIsThere();
        again.Begin();
        again.Write(again.Make("test").Number("n", 4));
    }
    EXPECT_EQ(numbers_in(path + ".1"), (std::vector<int>{0, 1, 4}));
}

// How long writing failed is said in the time of the program's clock, as the log's times are,
// also when that clock runs fast.
TEST_F(EventsFile, AnOutageIsSaidInTheProgramsTime)
{
    struct Restore {
        rlimit was{};
        void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
        Restore() { ::getrlimit(RLIMIT_FSIZE, &was); }
        ~Restore()
        {
            ::setrlimit(RLIMIT_FSIZE, &was);
            std::signal(SIGXFSZ, handler);
            host::clock::SetSpeed(1);
        }
    } restore;
    ASSERT_TRUE(host::clock::SetSpeed(1000));
    const std::string path = dir_ + "/e.jsonl";
    // What it says is kept in memory: a file would be held to the size too.
    std::ostringstream said_to;
    powermon::EventWriter w;
    w.SetLog(std::make_shared<spdlog::logger>("events", std::make_shared<spdlog::sinks::ostream_sink_st>(said_to)));
    w.Open(path);
    w.Begin();
    w.Write(w.Make("test").Number("n", 0));
    w.Flush();
    // The file may not grow: the next line cannot be written.
    rlimit at_size = restore.was;
    at_size.rlim_cur = fs::file_size(path);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &at_size), 0);
    w.Write(w.Make("test").Number("n", 1));
    w.Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // 30 s of the clock
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &restore.was), 0);
    w.Write(w.Make("test").Number("n", 2));
    w.Flush();
    const std::string said = said_to.str();
    EXPECT_NE(said.find("writing failed: File too large"), std::string::npos) << said;
    const auto at = said.find(" written again: 1 event dropped in ");
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_GE(std::stoi(said.substr(at + std::strlen(" written again: 1 event dropped in "))), 30) << said;
    EXPECT_EQ(numbers_in(path), (std::vector<int>{0, 2}));
}

}  // namespace
