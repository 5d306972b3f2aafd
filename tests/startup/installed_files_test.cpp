// What an installed powermon takes without --config and --db, and the options of the events
// file as a service keeps it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/common/errors.h"
#include "app/startup/options.h"
#include "temp_db.h"

namespace {

namespace fs = std::filesystem;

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

}  // namespace
