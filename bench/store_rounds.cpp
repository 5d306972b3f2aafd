// What the history store's rounds cost on a store that already holds hours of samples: the
// pages (WAL frames) a round writes, and the time of the status page's trend query. The store
// is made in a scratch directory, its sample rows for the hours before the first round filled
// in by SQL (as a running powermon would have left them: every changed value each round, the
// others once a minute), then it stores ROUNDS rounds of SERIES values, CHANGED of them new
// each round. A SQLite VFS that only counts (over the system's own) tells the frames.
//
//   powermon-bench-store [--series N] [--changed M] [--rounds R] [--hours H] [--period S]
//                        [--trend N] [--keep DIR] [--each]
//
// --each prints the bytes each round writes. --trend N times N trend queries of the last hour, six hours and day of one value. Run under
// callgrind with --toggle-collect='*HistoryStore::SaveRound*' for a round's instructions.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/site/child_values.h"
#include "app/store/history_store.h"

namespace {

// Bytes written to the store's write-ahead log and the calls that wrote them.
long long g_wal_bytes = 0;
long long g_wal_writes = 0;

sqlite3_vfs* g_real = nullptr;

struct CountingFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool wal;
};

// The methods of the real file, each handed the real file; xWrite counts first.
sqlite3_io_methods g_methods{};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

int counting_open(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_file* file, int open_flags, int* out_flags)
{
    auto* c = reinterpret_cast<CountingFile*>(file);
    c->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(CountingFile));
    c->wal = (open_flags & SQLITE_OPEN_WAL) != 0;
    c->base.pMethods = nullptr;
    const int rc = g_real->xOpen(g_real, name, c->real, open_flags, out_flags);
    if (c->real->pMethods == nullptr) return rc;
    if (g_methods.iVersion == 0) {
        g_methods = *c->real->pMethods;
        g_methods.iVersion = std::min(g_methods.iVersion, 3);
        g_methods.xClose = [](sqlite3_file* f) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xClose(r);
        };
        g_methods.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xRead(r, p, n, off);
        };
        g_methods.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
            auto* cf = reinterpret_cast<CountingFile*>(f);
            if (cf->wal) {
                g_wal_bytes += n;
                ++g_wal_writes;
            }
            return cf->real->pMethods->xWrite(cf->real, p, n, off);
        };
        g_methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xTruncate(r, size);
        };
        g_methods.xSync = [](sqlite3_file* f, int flags) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xSync(r, flags);
        };
        g_methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xFileSize(r, size);
        };
        g_methods.xLock = [](sqlite3_file* f, int l) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xLock(r, l);
        };
        g_methods.xUnlock = [](sqlite3_file* f, int l) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xUnlock(r, l);
        };
        g_methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xCheckReservedLock(r, out);
        };
        g_methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xFileControl(r, op, arg);
        };
        g_methods.xSectorSize = [](sqlite3_file* f) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xSectorSize(r);
        };
        g_methods.xDeviceCharacteristics = [](sqlite3_file* f) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xDeviceCharacteristics(r);
        };
        g_methods.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** pp) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xShmMap(r, pg, sz, ext, pp);
        };
        g_methods.xShmLock = [](sqlite3_file* f, int off, int n, int flags) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xShmLock(r, off, n, flags);
        };
        g_methods.xShmBarrier = [](sqlite3_file* f) {
            sqlite3_file* r = real_of(f);
            r->pMethods->xShmBarrier(r);
        };
        g_methods.xShmUnmap = [](sqlite3_file* f, int del) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xShmUnmap(r, del);
        };
        g_methods.xFetch = [](sqlite3_file* f, sqlite3_int64 off, int n, void** pp) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xFetch(r, off, n, pp);
        };
        g_methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 off, void* p) {
            sqlite3_file* r = real_of(f);
            return r->pMethods->xUnfetch(r, off, p);
        };
    }
    c->base.pMethods = &g_methods;
    return rc;
}

void register_counting_vfs()
{
    // Under the name of the system's VFS, and first: the store's own file layer, which builds on
    // "unix" by name, then writes through this one.
    static sqlite3_vfs vfs;
    g_real = sqlite3_vfs_find("unix");
    if (g_real == nullptr) g_real = sqlite3_vfs_find(nullptr);
    vfs = *g_real;
    vfs.zName = g_real->zName;
    vfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_real->szOsFile;
    vfs.xOpen = counting_open;
    sqlite3_vfs_register(&vfs, 1);
}

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "powermon-bench-store: %s\n", why.c_str());
    std::exit(2);
}

void exec(sqlite3* db, const std::string& sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        fail(sql.substr(0, 60) + ": " + (err != nullptr ? err : "?"));
    }
}

struct Options {
    int series = 82;
    int changed = 59;
    int rounds = 128;
    double hours = 6;
    int period = 3;
    int trend = 0;
    bool each = false;
    std::string keep;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--each") {
            o.each = true;
            continue;
        }
        if (i + 1 >= argc) fail("usage: see the head of bench/store_rounds.cpp");
        const char* v = argv[++i];
        if (a == "--series")
            o.series = std::atoi(v);
        else if (a == "--changed")
            o.changed = std::atoi(v);
        else if (a == "--rounds")
            o.rounds = std::atoi(v);
        else if (a == "--hours")
            o.hours = std::atof(v);
        else if (a == "--period")
            o.period = std::atoi(v);
        else if (a == "--trend")
            o.trend = std::atoi(v);
        else if (a == "--keep")
            o.keep = v;
        else
            fail("unknown option " + a);
    }
    if (o.series < 1 || o.changed < 0 || o.changed > o.series || o.rounds < 1 || o.hours < 0 || o.period < 1)
        fail("--series, --rounds and --period at least 1, --changed from 0 to --series, --hours not negative");
    return o;
}

// One child (the rectifier child holds most values at any site); value k of round r: the first
// `changed` move every round, the others hold.
std::vector<powermon::ChildValues> round_values(const Options& o, long r)
{
    std::vector<powermon::ChildValues> c(1);
    c[0].data_id = 1003;
    c[0].type = "kavex-rc";
    c[0].values.reserve(static_cast<std::size_t>(o.series));
    for (int k = 0; k < o.series; ++k) {
        const float v = k < o.changed ? static_cast<float>((k * 7 + r) % 1000) / 10.0F : static_cast<float>(k);
        c[0].values.push_back({"value_" + std::to_string(k), true, v, "", "A"});
    }
    return c;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    register_counting_vfs();
    std::string dir = o.keep;
    if (dir.empty()) {
        char tmpl[] = "/tmp/powermon-bench-store-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) fail("cannot make a scratch directory");
        dir = tmpl;
    }
    const std::string path = dir + "/h.db";
    const auto rounds_before = static_cast<long>(o.hours * 3600 / o.period);
    const long t0 = 1'700'000'000;
    const long first = t0 + rounds_before * o.period;
    try {
        if (!std::filesystem::exists(path)) {
            {
                powermon::HistoryStore store(path);
                const auto v = round_values(o, rounds_before);
                store.SaveRound(nullptr, 0, static_cast<double>(first), &v);
            }
            sqlite3* db = nullptr;
            if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("cannot open " + path);
            // The layout before the two sample tables has one table, samples; this one's
            // older rows belong in samples_by_series.
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'samples_by_series'",
                               -1, &st, nullptr);
            const std::string table = sqlite3_step(st) == SQLITE_ROW ? "samples_by_series" : "samples";
            sqlite3_finalize(st);
            const auto started = std::chrono::steady_clock::now();
            exec(db, "BEGIN");
            exec(db,
                 "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                     std::to_string(rounds_before - 1) + ") INSERT INTO " + table +
                     " (series, t, milli) SELECT s.id, " + std::to_string(t0) + " + k.i * " + std::to_string(o.period) +
                     ", (s.id * 7 + k.i) % 1000 * 100 FROM sample_series s, k "
                     "WHERE s.id <= " +
                     std::to_string(o.changed) + " OR (k.i * " + std::to_string(o.period) +
                     ") % 60 = 0 ORDER BY s.id, k.i");
            exec(db, "COMMIT");
            exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
            sqlite3_close(db);
            std::printf("filled %s: %.1f hours before the first round, %.1f s\n", table.c_str(), o.hours,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        {
            powermon::HistoryStore store(path);
            // The first round after the open reads each series' last row: not a steady round.
            const auto warm = round_values(o, rounds_before + 1);
            store.SaveRound(nullptr, 0, static_cast<double>(first + o.period), &warm);
            g_wal_bytes = 0;
            g_wal_writes = 0;
            for (long r = 2; r < o.rounds + 2; ++r) {
                const auto v = round_values(o, rounds_before + r);
                const long long before = g_wal_bytes;
                store.SaveRound(nullptr, 0, static_cast<double>(first + r * o.period), &v);
                if (o.each) std::printf("round %ld: %lld bytes\n", r, g_wal_bytes - before);
            }
            constexpr double kFrame = 24 + 4096;
            std::printf("%d series, %d changed a round, %d rounds: %.1f WAL frames a round (%.0f bytes, %.1f writes)\n",
                        o.series, o.changed, o.rounds, static_cast<double>(g_wal_bytes) / kFrame / o.rounds,
                        static_cast<double>(g_wal_bytes) / o.rounds, static_cast<double>(g_wal_writes) / o.rounds);
        }
        if (o.trend > 0) {
            powermon::HistoryReader reader(path);
            const double now = static_cast<double>(first + (o.rounds + 2) * o.period);
            for (const double window : {3600.0, 6 * 3600.0, 86400.0}) {
                std::vector<double> ms;
                std::size_t points = 0;
                for (int n = 0; n < o.trend; ++n) {
                    const auto started = std::chrono::steady_clock::now();
                    points = reader.Trend(1003, "value_" + std::to_string(n % o.series), now - window, now, 300).size();
                    ms.push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
                }
                std::sort(ms.begin(), ms.end());
                std::printf("trend of the last %.0f h: median %.2f ms, slowest %.2f ms (%zu points)\n", window / 3600,
                            ms[ms.size() / 2], ms.back(), points);
            }
        }
    } catch (const std::exception& e) {
        fail(e.what());
    }
    if (o.keep.empty()) std::filesystem::remove_all(dir);
    return 0;
}
