// A start that cannot go on (a bad option, file, store, port or plug-in) is one line and its exit
// code with nothing written: not the events file, not the log, not the store. Files that never
// end (a device, a FIFO) are refused unread. While running, a store that hits a file size limit
// is a failing store, said as one, and no event claims an image it did not keep.
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"

namespace {

using namespace reltest;

void sql(const std::string& path, const std::string& text)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Holds the store's write lock for as long as it lives, as another writer would.
class Writer {
public:
    explicit Writer(const std::string& path)
    {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
    ~Writer()
    {
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

private:
    sqlite3* db_ = nullptr;
};

struct Refused {
    const char* name;
    std::vector<std::string> args;            // "@x" is the file x in the scratch directory
    std::function<void(const Scratch&)> make;  // what the case puts there first
    int code;
    const char* message;
    bool lock_store = false;
    std::vector<std::string> wrapper = {};  // a program the run goes through (a resource limit)
};

std::string expand(const Scratch& s, const std::string& a) { return !a.empty() && a[0] == '@' ? s / a.substr(1) : a; }

TEST(StartRefused, OneLineAndItsCodeWithNothingWritten)
{
    const auto fifo = [](const char* name) {
        return [name](const Scratch& s) { ASSERT_EQ(mkfifo((s / name).c_str(), 0600), 0); };
    };
    const auto nothing = [](const Scratch&) {};
    const std::string digits(300, '7');
    const std::vector<Refused> cases = {
        {"port that cannot be opened", {"--port", "@none"}, nothing, 3, "cannot open serial port"},
        {"missing plug-in", {"--plugin", "@none.so"}, nothing, 4, "cannot load plug-in"},
        {"log into a missing directory", {"--log", "@no/dir/pm.log"}, nothing, 2, "its directory does not exist"},
        {"store held by another writer", {}, [](const Scratch& s) { sql(s / "h.db", "CREATE TABLE history (x)"); }, 2,
         "another process holds it for writing", true},
        {"store of another program", {}, [](const Scratch& s) { sql(s / "h.db", "CREATE TABLE t (x); PRAGMA application_id = 7"); },
         2, "not a powermon history store"},
        {"store that is a text file", {}, [](const Scratch& s) { write_file(s / "h.db", std::string(300, 'x')); }, 2,
         "file is not a database"},
        {"store on a full disk", {}, nothing, 2, "cannot be written", false, {"/usr/bin/prlimit", "--fsize=2048"}},
        {"events into a FIFO nobody reads", {"--events", "@pipe"}, fifo("pipe"), 2, "no process reads that FIFO"},
        {"scenario that never ends", {"--sim-scenario", "/dev/zero"}, nothing, 2, "not a regular file"},
        {"scenario that is a FIFO", {"--sim-scenario", "@pipe"}, fifo("pipe"), 2, "not a regular file"},
        {"site file that is a FIFO", {"--config", "@pipe"}, fifo("pipe"), 2, "not a regular file"},
        {"seconds not a number", {"--seconds", "nan"}, nothing, 2, "--seconds must be a number above 0"},
        {"seconds beyond any clock", {"--seconds", "1e400"}, nothing, 2, "--seconds must be a number above 0"},
        {"rounds past 64 bits", {"--rounds", "18446744073709551617"}, nothing, 2, "--rounds must be a whole number"},
        {"rounds of 300 digits", {"--rounds", digits}, nothing, 2, "--rounds must be a whole number"},
        {"retention of no days", {"--retention-days", "0"}, nothing, 2, "--retention-days must be a number above 0"},
    };
    // What a run before left: an events file of 16,000 bytes, which a refused start keeps.
    const std::string earlier_events(16000, 'e');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        write_file(s / "e.jsonl", earlier_events);
        c.make(s);
        const bool store_before = std::filesystem::exists(s / "h.db");
        const std::string store_bytes = store_before ? read_file(s / "h.db") : "";
        std::vector<std::string> args = c.wrapper;
        args.insert(args.end(), {POWERMON_BIN, "--db", s / "h.db"});
        const std::vector<std::pair<const char*, std::string>> defaults = {
            {"--rounds", "1"}, {"--log", s / "pm.log"}, {"--events", s / "e.jsonl"}};
        for (const auto& [option, value] : defaults) {
            if (std::find(c.args.begin(), c.args.end(), option) == c.args.end()) args.insert(args.end(), {option, value});
        }
        // Against the built-in unit unless a case names a port.
        if (std::find(c.args.begin(), c.args.end(), "--port") == c.args.end()) args.push_back("--simulate");
        for (const auto& a : c.args) args.push_back(expand(s, a));
        std::unique_ptr<Writer> writer;
        if (c.lock_store) writer = std::make_unique<Writer>(s / "h.db");
        const std::string out = s / "pm.out", err_path = s / "pm.err";
        Child p(args, out, err_path);
        const Exit e = p.Wait(30);
        writer.reset();
        ASSERT_TRUE(e.finished) << "powermon hung";
        EXPECT_EQ(e.code, c.code);
        const std::string err = read_file(err_path);
        EXPECT_EQ(err.rfind("powermon: ", 0), 0U) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_LT(err.size(), 300U) << "the line echoes too much";
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(terminal_hazard(err), "") << err;
        EXPECT_EQ(read_file(s / "e.jsonl"), earlier_events) << "the events file was touched";
        EXPECT_FALSE(std::filesystem::exists(s / "pm.log")) << "the log was written";
        if (store_before && !c.lock_store) {
            EXPECT_EQ(read_file(s / "h.db"), store_bytes) << "the store was altered";
        } else if (!store_before) {
            EXPECT_FALSE(std::filesystem::exists(s / "h.db")) << "a store was left behind";
        }
    }
}

TEST(StartRefused, TheSimulatedUnitRefusesFilesThatNeverEnd)
{
    Scratch s;
    ASSERT_EQ(mkfifo((s / "pipe").c_str(), 0600), 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--site", "/dev/zero"}, {"--site", s / "pipe"}, {"--scenario", "/dev/zero"}, {"--scenario", s / "pipe"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        std::vector<std::string> full = {POWERMON_SIM_BIN};
        full.insert(full.end(), args.begin(), args.end());
        Child sim(full, s / "sim.out", s / "sim.err");
        const Exit e = sim.Wait(20);
        ASSERT_TRUE(e.finished) << "powermon-sim read without end";
        EXPECT_EQ(e.code, 2);
        EXPECT_NE(read_file(s / "sim.err").find("not a regular file"), std::string::npos) << read_file(s / "sim.err");
    }
}

// Reads a FIFO into memory on a thread of its own until every writer has closed it: an event
// stream that no file size limit applies to.
class FifoReader {
public:
    explicit FifoReader(const std::string& path)
    {
        if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        thread_ = std::thread([this] {
            bool had_writer = false;
            char buf[65536];
            for (;;) {
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0) {
                    had_writer = true;
                    text_.append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 && (had_writer || stop_.load())) {
                    return;
                } else {
                    pollfd p{fd_, POLLIN, 0};
                    poll(&p, 1, 50);
                }
            }
        });
    }
    ~FifoReader()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;
    // Waits for the writer to finish and gives what it wrote.
    std::string Finish()
    {
        stop_ = true;
        thread_.join();
        return text_;
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::string text_;
    std::thread thread_;
};

TEST(StoreFault, AFileSizeLimitIsAFailingStoreAndNoHistoryEventClaimsALostImage)
{
    Scratch s;
    write_file(s / "site.json", quick_site());
    Sim sim(s, "sim", {});
    FifoReader events(s / "events");
    // 48 KiB: the store is made at start and fills up within a few rounds; the log stays small.
    Child p({"/usr/bin/prlimit", "--fsize=49152", POWERMON_BIN, "--config", s / "site.json", "--port", sim.Port(),
             "--rounds", "8", "--db", s / "h.db", "--events", s / "events", "--log", s / "pm.log"},
            s / "pm.out", s / "pm.err");
    const Exit e = p.Wait(kRunTimeout);
    ASSERT_TRUE(e.finished) << "powermon hung";
    EXPECT_EQ(e.code, 0) << "a file size limit must not kill powermon: " << read_file(s / "pm.err");
    write_file(s / "e.jsonl", events.Finish());
    const Events ev = read_events(s / "e.jsonl");
    EXPECT_TRUE(ev.bad_lines.empty());

    const std::string log = read_file(s / "pm.log");
    std::size_t began = 0;
    for (auto at = log.find("storing a history image failed"); at != std::string::npos;
         at = log.find("storing a history image failed", at + 1)) {
        ++began;
    }
    EXPECT_EQ(began, 1U) << "the outage is said once when it begins:\n" << log;
    // The line says why, not only that a write failed.
    EXPECT_NE(log.find("(File too large: the file-size limit is 49152 bytes)"), std::string::npos) << log;

    // Every history event is a row in the store, and the store lost some.
    std::map<unsigned, unsigned> claimed, kept;
    for (const auto& h : ev.only("history")) ++claimed[h["data_id"].asUInt()];
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((s / "h.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT data_id, COUNT(*) FROM history GROUP BY data_id", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        kept[static_cast<unsigned>(sqlite3_column_int64(st, 0))] = static_cast<unsigned>(sqlite3_column_int64(st, 1));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(claimed, kept);
    std::size_t rounds = ev.round_times().size();
    EXPECT_GE(rounds, 8U);
    std::size_t rows = 0;
    for (const auto& [id, n] : kept) rows += n;
    EXPECT_LT(rows, 2 * rounds) << "the limit was never reached; the test shows nothing";
}

}  // namespace
