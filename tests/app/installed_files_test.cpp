// What an installed powermon takes without --config and --db, and the events file as a service
// keeps it: rotated by size, reopened after logrotate moved it, added to across restarts.
#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/errors.h"
#include "app/event_writer.h"
#include "app/options.h"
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

void touch(const std::string& path)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "{}";
}

using InstalledDefaults = TempDb;

TEST_F(InstalledDefaults, SiteFileAndStoreFollowWhereTheProgramIs)
{
    // The rule alone: a prefix, or the tree above a prefix that ends in /usr.
    struct RootCase {
        const char* exe_dir;
        const char* root;
    };
    for (const RootCase& c :
         {RootCase{"/usr/bin", ""}, RootCase{"/usr/local/bin", "/usr/local"},
          RootCase{"/opt/powermon/bin", "/opt/powermon"}, RootCase{"/srv/root/usr/bin", "/srv/root"},
          RootCase{"/work/build/bin", "/work/build"}, RootCase{"/bin", ""}}) {
        EXPECT_EQ(powermon::install_root(c.exe_dir), c.root) << c.exe_dir;
    }

    // A tree laid out as the package has it, under a scratch root.
    const std::string bin = dir_ + "/usr/bin";
    const std::string example = bin + "/../share/powermon/example-site.json";
    const std::string installed = dir_ + "/etc/powermon/site.json";
    EXPECT_EQ(powermon::default_site_path(bin, false), example) << "no installed site file yet";
    touch(installed);
    EXPECT_EQ(powermon::default_site_path(bin, false), installed);
    EXPECT_EQ(powermon::default_site_path(bin, true), example) << "the built-in unit with the bundled site";
    // A build tree has no etc/ beside its bin/: whatever the machine's /etc holds is not read.
    EXPECT_EQ(powermon::default_site_path(dir_ + "/build/bin", false),
              dir_ + "/build/bin/../share/powermon/example-site.json");

    EXPECT_EQ(powermon::default_db_path(bin, "powermon"), dir_ + "/var/lib/powermon/powermon.db");
    EXPECT_EQ(powermon::default_db_path("/usr/bin", "powermon"), "/var/lib/powermon/powermon.db");
    EXPECT_EQ(powermon::default_db_path("/usr/bin", "operator"), "powermon.db");
    EXPECT_EQ(powermon::default_db_path("/usr/bin", ""), "powermon.db");
}

TEST(EventsOptions, SizeAndAppendNeedAFileAndAPlainNumber)
{
    struct Case {
        std::vector<std::string> events;  // --events, if any
        const char* max_mb;  // --events-max-mb, if any
        bool append;
        const char* error;  // nullptr: accepted
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {{"e.jsonl"}, "1", false, nullptr, 1048576},
        {{"e.jsonl"}, "0.5", true, nullptr, 524288},
        {{"e.jsonl"}, nullptr, true, nullptr, 0},
        {{"e.jsonl"}, "0", false, "--events-max-mb must be a number above 0", 0},
        {{"e.jsonl"}, "-3", false, "--events-max-mb must be a number above 0", 0},
        {{"e.jsonl"}, "nan", false, "--events-max-mb must be a number above 0", 0},
        {{"e.jsonl"}, "2000000", false, "--events-max-mb must be a number above 0", 0},
        {{}, "1", false, "--events-max-mb needs --events FILE", 0},
        {{"-"}, "1", false, "--events-max-mb needs --events FILE", 0},
        {{"-"}, nullptr, true, "--events-append needs --events FILE", 0},
    };
    for (const Case& c : cases) {
        powermon::Options o;
        if (!c.events.empty()) o.events = c.events[0];
        if (c.max_mb != nullptr) o.events_max_arg = c.max_mb;
        o.events_append = c.append;
        const std::string label = (c.max_mb != nullptr ? c.max_mb : "-") + std::string(" ") + o.events;
        if (c.error == nullptr) {
            EXPECT_NO_THROW(powermon::finish_options(o)) << label;
            EXPECT_EQ(o.events_max_bytes, c.bytes) << label;
        } else {
            try {
                powermon::finish_options(o);
                ADD_FAILURE() << label << " accepted";
            } catch (const powermon::ConfigError& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0U) << label << ": " << e.what();
            }
        }
    }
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
