// The history store's log written a commit at a time: one write a round, whole rounds for a
// reader in another process, nothing lost to a kill, a failing commit still a failure, and
// frames of a rolled-back transaction never written over another writer's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/site/child_values.h"
#include "app/store/history_store.h"
#include "app/store/wal_writes.h"
#include "temp_db.h"

namespace {

using powermon::HistoryImage;
using powermon::HistoryStore;

constexpr unsigned kImagesARound = 3;
constexpr int kValuesARound = 30;

// Round `k`: three images of `image_bytes` bytes and thirty values, every one changed since
// round k - 1, so each round writes three history rows and thirty sample rows.
struct Round {
    std::vector<HistoryImage> images;
    std::vector<powermon::ChildValues> children{1};
    Round(int k, std::size_t image_bytes)
    {
        for (unsigned d = 0; d < kImagesARound; ++d) {
            images.push_back({1001 + d, "kavex-dc",
                              std::vector<unsigned char>(image_bytes, static_cast<unsigned char>(k)),
                              static_cast<double>(k)});
        }
        children[0].data_id = 1002;
        children[0].type = "kavex-dc";
        for (int v = 0; v < kValuesARound; ++v) {
            children[0].values.push_back({"v" + std::to_string(v), true, static_cast<float>(k * 100 + v), "", "V"});
        }
    }
    void SaveTo(HistoryStore& store, int k) { store.SaveRound(images.data(), images.size(), k, &children); }
};

std::string query(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(st, 0);
            out = text == nullptr ? "" : reinterpret_cast<const char*>(text);
        } else {
            out = std::string("error: ") + sqlite3_errmsg(db);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(TempDb, ARoundIsOneWriteOfTheLogAndALargeOneAFewAtMost)
{
    HistoryStore store(path_);
    for (int k = 1; k <= 20; ++k) {
        Round round(k, 2000);
        const auto before = powermon::store_wal_writes();
        round.SaveTo(store, k);
        EXPECT_EQ(powermon::store_wal_writes() - before, 1U) << "round " << k;
    }
    // 1.5 MiB of images: gathered 128 KiB (less a byte) at a time, and stored whole.
    constexpr std::uintmax_t kMost = 0x1ffff;
    Round large(21, 512 * 1024);
    const auto before = powermon::store_wal_writes();
    const std::uintmax_t wal_before = std::filesystem::file_size(path_ + "-wal");
    large.SaveTo(store, 21);
    const std::uintmax_t grown = std::filesystem::file_size(path_ + "-wal") - wal_before;
    const std::uintmax_t writes = powermon::store_wal_writes() - before;
    // Pages the cache lets go of before the commit are written and read back on their own.
    EXPECT_GE(writes, (grown + kMost - 1) / kMost);
    EXPECT_LE(writes, 2 * (grown + kMost - 1) / kMost);
    EXPECT_EQ(store.NewestImage(1003, "kavex-dc"), large.images[2].image);
    EXPECT_EQ(query(path_, "SELECT COUNT(*) || ' ' || SUM(LENGTH(image)) FROM history"),
              std::to_string(21 * kImagesARound) + " " + std::to_string(20 * 3 * 2000 + 3 * 512 * 1024));
    EXPECT_EQ(query(path_, "PRAGMA integrity_check"), "ok");
}

// The store written as fast as it goes by another process, read meanwhile by the sqlite3 shell
// a couple of thousand times: every read sees whole rounds and a sound file. Then the writer is killed
// in the middle of its rounds: the store opens again, sound, with every round it had committed.
TEST_F(TempDb, AReaderSeesWholeRoundsAndAKilledWriterLosesNoCommittedRound)
{
    constexpr int kReads = 2000;
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    const std::string path = path_;
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::close(done[0]);
        try {
            HistoryStore store(path);
            for (int k = 1; k < 20000; ++k) {
                Round round(k, 1500);
                round.SaveTo(store, k);
                // Each committed round is told, so the test knows what must survive the kill.
                if (::write(done[1], &k, sizeof k) != static_cast<ssize_t>(sizeof k)) _exit(1);
                ::usleep(500);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "writer: %s\n", e.what());
        }
        _exit(2);
    }
    ::close(done[1]);
    int committed = 0;
    ASSERT_EQ(::read(done[0], &committed, sizeof committed), static_cast<ssize_t>(sizeof committed));

    const std::string script = dir_ + "/reads.sql";
    const std::string out = dir_ + "/reads.out";
    {
        std::ofstream s(script);
        s << ".timeout 5000\n";
        // The newest round seen has all its images, and every value its row of that round.
        for (int n = 0; n < kReads; ++n) {
            s << "WITH newest(t) AS (SELECT MAX(t) FROM history) SELECT"
              << " (SELECT COUNT(*) FROM history, newest WHERE history.t = newest.t) = " << kImagesARound
              << " AND (SELECT COUNT(*) FROM sample_series n"
              << "      WHERE EXISTS (SELECT 1 FROM samples s WHERE s.series = n.id AND s.t = newest.t)) = "
              << kValuesARound << " FROM newest;\n";
            if (n % (kReads / 10) == 0) s << "PRAGMA quick_check;\n";
        }
    }
    // The rounds told so far (the writer is not waited for).
    const auto take_told = [&] {
        for (int k = 0; ::read(done[0], &k, sizeof k) == static_cast<ssize_t>(sizeof k);) committed = k;
    };
    ASSERT_EQ(::fcntl(done[0], F_SETFL, O_NONBLOCK), 0);
    // The reads again until the writer has stored a hundred rounds meanwhile, however busy the
    // machine is.
    constexpr int kMostRuns = 50;
    int runs = 0;
    int shell = 0;
    std::string said;
    do {
        shell = std::system(("sqlite3 " + path_ + " < " + script + " > " + out + " 2>&1").c_str());
        said += read_file(out);
        ++runs;
        take_told();
    } while (shell == 0 && committed < 100 && runs < kMostRuns);
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    take_told();
    ::close(done[0]);
    ASSERT_EQ(shell, 0) << said;
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended before the kill";

    std::istringstream lines(said);
    int reads = 0;
    int checks = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line == "ok") {
            ++checks;
        } else {
            ++reads;
            ASSERT_EQ(line, "1") << "read " << reads << " saw a round in part, or failed";
        }
    }
    EXPECT_EQ(reads, runs * kReads);
    EXPECT_EQ(checks, runs * 10);
    EXPECT_GE(committed, 100);

    {
        HistoryStore reopened(path_);
    }
    EXPECT_EQ(query(path_, "PRAGMA integrity_check"), "ok");
    // Every committed round is there, whole; the round in flight at the kill whole or not at all.
    const std::string rounds = query(path_, "SELECT COUNT(DISTINCT t) || ' ' || MIN(t) || ' ' || MAX(t) FROM history");
    const int last = std::stoi(rounds.substr(rounds.rfind(' ') + 1));
    EXPECT_TRUE(last == committed || last == committed + 1) << rounds << ", " << committed << " committed";
    EXPECT_EQ(rounds, std::to_string(last) + " 1.0 " + std::to_string(last) + ".0");
    EXPECT_EQ(query(path_, "SELECT COUNT(*) FROM history"), std::to_string(last * kImagesARound));
    EXPECT_EQ(query(path_, "SELECT COUNT(*) FROM samples"), std::to_string(last * kValuesARound));
}

// A commit the file-size limit stops is the round's failure, with the reason; nothing of it is
// stored, and once the limit is lifted the next round is stored whole.
TEST_F(TempDb, ACommitTheFileSizeLimitStopsFailsAndTheNextRoundIsStored)
{
    const std::string path = path_;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) try {
            std::signal(SIGXFSZ, SIG_IGN);
            HistoryStore store(path);
            Round(1, 100).SaveTo(store, 1);
            const auto wal = static_cast<rlim_t>(std::filesystem::file_size(path + "-wal"));
            const rlimit low{wal + 8192, RLIM_INFINITY};
            if (setrlimit(RLIMIT_FSIZE, &low) != 0) _exit(10);
            try {
                Round(2, 20000).SaveTo(store, 2);
                _exit(11);  // reported as stored
            } catch (const std::runtime_error& e) {
                const std::string why = e.what();
                if (why.find("File too large") == std::string::npos &&
                    why.find("file-size limit") == std::string::npos) {
                    std::fprintf(stderr, "%s\n", why.c_str());
                    _exit(12);
                }
            }
            if (query(path, "SELECT COUNT(*) FROM history") != std::to_string(kImagesARound)) _exit(13);
            const rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
            if (setrlimit(RLIMIT_FSIZE, &lifted) != 0) _exit(14);
            Round(3, 20000).SaveTo(store, 3);
            _exit(0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            _exit(15);
        }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(query(path_, "SELECT group_concat(t, ' ') FROM (SELECT DISTINCT t FROM history ORDER BY t)"), "1.0 3.0");
    EXPECT_EQ(query(path_, "PRAGMA integrity_check"), "ok");
}

// A transaction that spills pages into the log and is then rolled back leaves frames gathered.
// Another writer then commits in their place; they must never be written over its frames.
TEST_F(TempDb, FramesOfARolledBackTransactionNeverOverwriteAnotherWritersCommit)
{
    const char* vfs = powermon::store_vfs_name();
    ASSERT_NE(vfs, nullptr);
    sqlite3* ours = nullptr;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &ours, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
    const auto exec = [](sqlite3* db, const char* sql) {
        char* err = nullptr;
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
        const std::string what = err == nullptr ? "" : err;
        sqlite3_free(err);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << what;
    };
    // Checkpointed, so that the rollback reads nothing back from the log.
    exec(ours,
         "PRAGMA journal_mode=WAL; PRAGMA cache_size=2; CREATE TABLE t (x BLOB); CREATE TABLE u (y INTEGER);"
         "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // With a cache of two pages these rows spill into the log before any commit.
    exec(ours,
         "BEGIN; INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
         "SELECT randomblob(3000) FROM n; ROLLBACK");
    exec(other,
         "INSERT INTO u WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
         "SELECT i FROM n");
    exec(ours, "INSERT INTO t VALUES (x'01')");
    EXPECT_EQ(query(path_, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query(path_, "SELECT COUNT(*) || ' ' || SUM(y) FROM u"), "30000 450015000");
    EXPECT_EQ(query(path_, "SELECT COUNT(*) FROM t"), "1");
    sqlite3_close(other);
    sqlite3_close(ours);
}

}  // namespace
