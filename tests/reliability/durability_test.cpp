// powermon killed with SIGKILL again and again while it stores history: the store always passes
// SQLite's integrity check, holds complete images only, loses no more than the round in flight,
// and the next start restores the newest stored image of each child.
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

using namespace reltest;

constexpr unsigned kAc = 1001;
constexpr unsigned kDc = 1002;
constexpr int kKills = 8;
// Where a float value sits in each stored image: AC ia and DC v, both at offset 4.
constexpr std::size_t kValueOffset = 4;

struct Db {
    explicit Db(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) h = nullptr;
    }
    ~Db() { sqlite3_close(h); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    std::string IntegrityCheck() const
    {
        std::string out;
        sqlite3_stmt* s = nullptr;
        if (h != nullptr && sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        sqlite3_finalize(s);
        return h == nullptr ? "cannot open" : out;
    }
    // The newest image of each device.
    std::map<unsigned, std::string> NewestImages() const
    {
        std::map<unsigned, std::string> out;
        sqlite3_stmt* s = nullptr;
        const char* sql = "SELECT data_id, image FROM history WHERE id IN (SELECT MAX(id) FROM history GROUP BY data_id)";
        if (h != nullptr && sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 1));
                out[static_cast<unsigned>(sqlite3_column_int64(s, 0))] =
                    std::string(p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
            }
        }
        sqlite3_finalize(s);
        return out;
    }

    sqlite3* h = nullptr;
};

std::string hex(const std::string& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

float float_at(const std::string& image, std::size_t at)
{
    float f = 0;
    if (image.size() >= at + sizeof f) std::memcpy(&f, image.data() + at, sizeof f);
    return f;
}

TEST(Durability, RepeatedSigkillWhileStoringKeepsTheStoreWholeAndRestoresTheNewest)
{
    Scratch s;
    write_file(s / "site.json", quick_site());
    Sim sim(s, "sim", {});
    const std::string db = s / "h.db";
    std::map<unsigned, std::string> stored;  // newest image of each child after the last kill

    for (int run = 0; run < kKills; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string events = s / ("e" + std::to_string(run) + ".jsonl");
        Powermon p(s, "pm" + std::to_string(run),
                   {"--config", s / "site.json", "--port", sim.Port(), "--db", db, "--events", events});
        // Let it complete one to three rounds, then kill it at a point that moves from run to run
        // within the round, while check tasks store the round's images.
        const std::size_t rounds = 1 + run % 3;
        ASSERT_TRUE(wait_for([&] { return rounds_so_far(events) >= rounds; }, 30)) << read_file(p.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(run * 37 % 200));
        p.child->Signal(SIGKILL);
        EXPECT_TRUE(apptest::ExitsWith(p, 128 + SIGKILL, 10));

        const Events ev = read_events(events, /*allow_cut_last_line=*/true);
        EXPECT_TRUE(ev.bad_lines.empty()) << ev.bad_lines.front();

        // The start restored the images the previous run left, before the first round.
        if (!stored.empty()) {
            for (const unsigned id : {kAc, kDc}) {
                if (!stored.count(id)) continue;
                bool restored = false;
                for (const auto& r : ev.only("restore")) {
                    if (r["data_id"].asUInt() != id) continue;
                    restored = true;
                    EXPECT_TRUE(r["ok"].asBool()) << id;
                    EXPECT_EQ(r["len"].asUInt(), stored[id].size()) << id;
                }
                EXPECT_TRUE(restored) << "no restore of " << id;
                // The values read right after the restore are those of the stored image.
                for (const auto& v : ev.only("values")) {
                    if (v["data_id"].asUInt() != id) continue;
                    const Json::Value& value = v["values"][id == kAc ? "ia" : "v"];
                    ASSERT_TRUE(value.isNumeric()) << id << ": " << value;
                    EXPECT_NEAR(value.asDouble(), float_at(stored[id], kValueOffset), 0.01) << id;
                    break;
                }
            }
        }

        const Db store(db);
        ASSERT_EQ(store.IntegrityCheck(), "ok");
        const std::map<unsigned, std::string> newest = store.NewestImages();
        for (const unsigned id : {kAc, kDc}) {
            // Complete: byte for byte one of the images the child published, and one of its last
            // two (only the round in flight at the kill may be missing).
            std::vector<std::string> published;
            for (const auto& r : ev.only("record")) {
                if (r["data_id"].asUInt() == id) published.push_back(r["image"].asString());
            }
            if (!newest.count(id)) {
                // A kill right after the first round may come before its image reached the store:
                // then that one round is all that is missing, and nothing older was there.
                EXPECT_TRUE(stored.count(id) == 0 && published.size() <= 1) << "nothing stored for " << id;
                continue;
            }
            const std::string want = hex(newest.at(id));
            if (published.empty()) {
                EXPECT_EQ(newest.at(id), stored[id]) << "the store changed without a round";
            } else {
                const bool recent = published.back() == want ||
                                    (published.size() >= 2 && published[published.size() - 2] == want) ||
                                    (published.size() == 1 && newest.at(id) == stored[id]);
                EXPECT_TRUE(recent) << "newest stored image of " << id << " is not one of its last two";
            }
        }
        stored = newest;
    }
}

}  // namespace
