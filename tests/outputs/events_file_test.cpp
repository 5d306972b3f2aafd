// The events file as a service keeps it: rotated by size, reopened under its name after
// logrotate moved it, and added to across restarts.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/outputs/event_writer.h"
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

}  // namespace
