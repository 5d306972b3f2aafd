#include "app/store/wal_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

// How the gathering keeps the log's guarantees.
//
// Another connection (the sqlite3 shell, the status page) sees a frame of the log only once the
// log's index header in the -shm file counts it (its mxFrame); frames beyond it are ignored, even
// where the index's hash tables already list them. The writer publishes that header after it has
// written every frame of the transaction, the commit frame last: sqlite3WalFrames writes the
// frames, then updates the index and its header. The commit frame is the one whose header carries
// the database's size after the commit (bytes 4-7, big-endian) as non-zero, and its page is the
// transaction's last write to the log. That write is not answered until everything gathered,
// it included, is in the file: so when SQLite goes on to publish the header, every frame it
// names is in the file (the system's page cache, which every process reads), and an error of that
// one write (a full disk, the file-size limit, an I/O error) is the commit's error, which rolls
// the transaction back as before. Durability is unchanged: SQLite syncs where it did (the log
// before a checkpoint), and a write that is answered is in the file, so a killed powermon loses
// only the transaction it was in.
//
// Until the commit frame, the gathered frames are those of an open write transaction, which no
// other connection may read. They go out before anything else is done with the log (a read, a
// sync, a truncation, its size, a lock, a file control, its close), before a write that does not
// follow on them (SQLite rewrites a frame in place when a page changes twice in one transaction),
// and when 128 KiB are gathered, so a transaction of any size holds at most that much. When
// such a write fails, what was gathered is let go and the call reports the failure: a failed
// write of the log puts SQLite's pager into its error state, and a failure reported to a read is
// reported as an I/O error, not as a full disk, so SQLite rolls the whole transaction back rather
// than only the statement; no transaction that relied on the lost frames can commit.
//
// A transaction rolled back without a failure (a statement that failed on its own) may leave
// frames gathered. SQLite forgets them, and the next writer, perhaps another process, writes its
// frames in their place; writing them later would overwrite its frames. So when the connection
// lets go of the log's write lock (a lock of the -shm, taken through the database file), what is
// still gathered for its log is dropped: a committed transaction has none left by then.

namespace powermon {

namespace {

constexpr char kVfsName[] = "powermon-store";
// A frame's header; the database's size after a commit is its bytes 4 to 7.
constexpr int kFrameHeaderBytes = 24;
constexpr int kCommitSizeAt = 4;
// At most this much is gathered; a larger commit goes out in more writes. The unix VFS writes
// at most 128 KiB less a byte in one call (it keeps 17 bits of the length): 31 frames of 4 KiB
// pages.
constexpr std::size_t kGatherBound = 0x1ffff;
// The slot of the log's write lock among the -shm locks (WAL_WRITE_LOCK).
constexpr int kWalWriteLock = 0;
constexpr std::size_t kAlign = alignof(std::max_align_t);

std::atomic<std::uint64_t> wal_writes{0};

constexpr std::size_t aligned(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// A -wal file: SQLite's handle, then the file of the VFS below in the same memory.
struct WalFile {
    sqlite3_file base{};  // first: the handle SQLite holds is this struct
    sqlite3_file* real = nullptr;
    const char* db_name = nullptr;  // the database the log belongs to (valid until the close)
    std::mutex mutex;  // the writing connection, and a connection letting go of the write lock
    std::vector<unsigned char> gathered;
    sqlite3_int64 gathered_at = 0;  // the file offset of gathered[0]
    bool commit_next = false;  // the commit frame's header is gathered: its page completes the commit
};

// A database file: the file of the VFS below, and behind it the methods SQLite calls it by, that
// file's own but for the -shm locks.
struct DbTrailer {
    const sqlite3_io_methods* base_methods = nullptr;
    sqlite3_io_methods methods{};
    const char* name = nullptr;
};

// The logs open through this VFS, for a database file letting go of the write lock.
std::mutex open_logs_mutex;
std::vector<WalFile*> open_logs;

sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

WalFile& wal_of(sqlite3_file* f) { return *reinterpret_cast<WalFile*>(f); }

DbTrailer* trailer_of(sqlite3_file* f, const sqlite3_vfs* base)
{
    return reinterpret_cast<DbTrailer*>(reinterpret_cast<char*>(f) + aligned(static_cast<std::size_t>(base->szOsFile)));
}

sqlite3_vfs* base_vfs = nullptr;

// Writes what is gathered, with `w.mutex` held; let go whether or not the write went through.
int flush(WalFile& w)
{
    if (w.gathered.empty()) return SQLITE_OK;
    const int rc =
        w.real->pMethods->xWrite(w.real, w.gathered.data(), static_cast<int>(w.gathered.size()), w.gathered_at);
    wal_writes.fetch_add(1, std::memory_order_relaxed);
    w.gathered.clear();
    return rc;
}

// Before any other use of the log: what is gathered goes out first. A failure is an I/O error,
// so SQLite rolls back the whole transaction whose frames were lost.
int flush_first(WalFile& w)
{
    const int rc = flush(w);
    return rc == SQLITE_OK ? SQLITE_OK : SQLITE_IOERR_WRITE;
}

int wal_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset)
{
    WalFile& w = wal_of(f);
    const std::lock_guard<std::mutex> lock(w.mutex);
    const auto* bytes = static_cast<const unsigned char*>(data);
    const auto size = static_cast<std::size_t>(amount);
    if (!w.gathered.empty() &&
        (offset != w.gathered_at + static_cast<sqlite3_int64>(w.gathered.size()) ||
         w.gathered.size() + size > kGatherBound)) {
        const int rc = flush(w);
        if (rc != SQLITE_OK) return rc;
    }
    const bool commit_header = amount == kFrameHeaderBytes &&
        (bytes[kCommitSizeAt] | bytes[kCommitSizeAt + 1] | bytes[kCommitSizeAt + 2] | bytes[kCommitSizeAt + 3]) != 0;
    bool gathered = size < kGatherBound;
    if (gathered) {
        try {
            if (w.gathered.empty()) w.gathered_at = offset;
            w.gathered.insert(w.gathered.end(), bytes, bytes + size);
        } catch (const std::bad_alloc&) {
            gathered = false;
        }
    }
    if (!gathered) {
        // Too large to gather, or no memory to: written as it comes, after what is gathered.
        const int rc = flush(w);
        if (rc != SQLITE_OK) return rc;
        wal_writes.fetch_add(1, std::memory_order_relaxed);
        const int wrote = w.real->pMethods->xWrite(w.real, data, amount, offset);
        if (wrote != SQLITE_OK) return wrote;
    }
    if (commit_header) {
        w.commit_next = true;
        return SQLITE_OK;
    }
    if (w.commit_next) {
        // The commit frame's page: the commit is answered only once all of it is in the file.
        w.commit_next = false;
        return flush(w);
    }
    return SQLITE_OK;
}

int wal_close(sqlite3_file* f)
{
    WalFile& w = wal_of(f);
    {
        const std::lock_guard<std::mutex> lock(open_logs_mutex);
        open_logs.erase(std::remove(open_logs.begin(), open_logs.end(), &w), open_logs.end());
    }
    int rc = SQLITE_OK;
    {
        const std::lock_guard<std::mutex> lock(w.mutex);
        rc = flush_first(w);
    }
    const int closed = w.real->pMethods->xClose(w.real);
    w.~WalFile();
    return rc != SQLITE_OK ? rc : closed;
}

// The methods that go on to the file below once what is gathered is out.
template <typename Call>
int after_flush(sqlite3_file* f, Call&& call)
{
    WalFile& w = wal_of(f);
    const std::lock_guard<std::mutex> lock(w.mutex);
    const int rc = flush_first(w);
    return rc != SQLITE_OK ? rc : call(w.real);
}

int wal_read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset)
{
    return after_flush(f, [&](sqlite3_file* r) { return r->pMethods->xRead(r, data, amount, offset); });
}
int wal_truncate(sqlite3_file* f, sqlite3_int64 size)
{
    return after_flush(f, [&](sqlite3_file* r) { return r->pMethods->xTruncate(r, size); });
}
int wal_sync(sqlite3_file* f, int flags)
{
    return after_flush(f, [&](sqlite3_file* r) { return r->pMethods->xSync(r, flags); });
}
int wal_file_size(sqlite3_file* f, sqlite3_int64* size)
{
    return after_flush(f, [&](sqlite3_file* r) { return r->pMethods->xFileSize(r, size); });
}
int wal_lock(sqlite3_file* f, int level)
{
    return after_flush(f, [&](sqlite3_file* r) { return r->pMethods->xLock(r, level); });
}
int wal_unlock(sqlite3_file* f, int level)
{
    return after_flush(f, [&](sqlite3_file* r) { return r->pMethods->xUnlock(r, level); });
}
int wal_check_reserved_lock(sqlite3_file* f, int* out)
{
    return after_flush(f, [&](sqlite3_file* r) { return r->pMethods->xCheckReservedLock(r, out); });
}
int wal_file_control(sqlite3_file* f, int op, void* arg)
{
    return after_flush(f, [&](sqlite3_file* r) { return r->pMethods->xFileControl(r, op, arg); });
}
// Answers about the device, which neither read nor change the file: passed on as they are.
int wal_sector_size(sqlite3_file* f)
{
    sqlite3_file* r = wal_of(f).real;
    return r->pMethods->xSectorSize(r);
}
int wal_device_characteristics(sqlite3_file* f)
{
    sqlite3_file* r = wal_of(f).real;
    return r->pMethods->xDeviceCharacteristics(r);
}
// SQLite keeps the shared index on the database file, never on the log, and maps only the
// database into memory; these are passed on for completeness.
int wal_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out)
{
    return after_flush(f, [&](sqlite3_file* r) {
        return r->pMethods->iVersion >= 2 ? r->pMethods->xShmMap(r, page, size, extend, out) : SQLITE_IOERR_SHMMAP;
    });
}
int wal_shm_lock(sqlite3_file* f, int offset, int n, int flags)
{
    return after_flush(f, [&](sqlite3_file* r) {
        return r->pMethods->iVersion >= 2 ? r->pMethods->xShmLock(r, offset, n, flags) : SQLITE_IOERR_SHMLOCK;
    });
}
void wal_shm_barrier(sqlite3_file* f)
{
    sqlite3_file* r = wal_of(f).real;
    if (r->pMethods->iVersion >= 2) r->pMethods->xShmBarrier(r);
}
int wal_shm_unmap(sqlite3_file* f, int remove)
{
    return after_flush(
        f, [&](sqlite3_file* r) { return r->pMethods->iVersion >= 2 ? r->pMethods->xShmUnmap(r, remove) : SQLITE_OK; });
}
int wal_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out)
{
    *out = nullptr;
    return after_flush(f, [&](sqlite3_file* r) {
        return r->pMethods->iVersion >= 3 ? r->pMethods->xFetch(r, offset, amount, out) : SQLITE_OK;
    });
}
int wal_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page)
{
    return after_flush(f, [&](sqlite3_file* r) {
        return r->pMethods->iVersion >= 3 ? r->pMethods->xUnfetch(r, offset, page) : SQLITE_OK;
    });
}

const sqlite3_io_methods wal_methods = {
    3,
    wal_close,
    wal_read,
    wal_write,
    wal_truncate,
    wal_sync,
    wal_file_size,
    wal_lock,
    wal_unlock,
    wal_check_reserved_lock,
    wal_file_control,
    wal_sector_size,
    wal_device_characteristics,
    wal_shm_map,
    wal_shm_lock,
    wal_shm_barrier,
    wal_shm_unmap,
    wal_fetch,
    wal_unfetch,
};

// The database file's -shm locks: letting go of the log's write lock ends the write transaction,
// and what its log still has gathered belongs to a transaction rolled back (see the top).
int db_shm_lock(sqlite3_file* f, int offset, int n, int flags)
{
    const DbTrailer* t = trailer_of(f, base_vfs);
    if (flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE) && offset <= kWalWriteLock && kWalWriteLock < offset + n) {
        const std::lock_guard<std::mutex> lock(open_logs_mutex);
        for (WalFile* w : open_logs) {
            if (std::strcmp(w->db_name, t->name) != 0) continue;
            const std::lock_guard<std::mutex> hold(w->mutex);
            w->gathered.clear();
            w->commit_next = false;
        }
    }
    return t->base_methods->xShmLock(f, offset, n, flags);
}

int open_wal(sqlite3_vfs* base, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags)
{
    auto* w = new (f) WalFile();
    w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + aligned(sizeof(WalFile)));
    const int rc = base->xOpen(base, name, w->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        w->~WalFile();
        f->pMethods = nullptr;  // SQLite calls no method of a file that did not open
        return rc;
    }
    w->db_name = sqlite3_filename_database(name);
    try {
        w->gathered.reserve(kGatherBound);  // its pages are touched only as far as a commit fills them
    } catch (const std::bad_alloc&) {
        // gathered as far as memory allows; a write that finds none goes out as it comes
    }
    w->base.pMethods = &wal_methods;
    const std::lock_guard<std::mutex> lock(open_logs_mutex);
    open_logs.push_back(w);
    return SQLITE_OK;
}

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags)
{
    sqlite3_vfs* base = base_of(vfs);
    if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) return open_wal(base, name, f, flags, out_flags);
    const int rc = base->xOpen(base, name, f, flags, out_flags);
    if (rc != SQLITE_OK || (flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr || f->pMethods == nullptr ||
        f->pMethods->iVersion < 2) {
        return rc;
    }
    DbTrailer* t = new (trailer_of(f, base)) DbTrailer();
    t->base_methods = f->pMethods;
    t->methods = *f->pMethods;
    t->methods.xShmLock = db_shm_lock;
    t->name = name;
    f->pMethods = &t->methods;
    return SQLITE_OK;
}

// The rest of the VFS is the one below's own.
int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir)
{
    return base_of(vfs)->xDelete(base_of(vfs), name, sync_dir);
}
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out)
{
    return base_of(vfs)->xAccess(base_of(vfs), name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out)
{
    return base_of(vfs)->xFullPathname(base_of(vfs), name, size, out);
}
void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) { return base_of(vfs)->xDlOpen(base_of(vfs), name); }
void vfs_dl_error(sqlite3_vfs* vfs, int size, char* out) { base_of(vfs)->xDlError(base_of(vfs), size, out); }
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))()
{
    return base_of(vfs)->xDlSym(base_of(vfs), handle, symbol);
}
void vfs_dl_close(sqlite3_vfs* vfs, void* handle) { base_of(vfs)->xDlClose(base_of(vfs), handle); }
int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) { return base_of(vfs)->xRandomness(base_of(vfs), size, out); }
int vfs_sleep(sqlite3_vfs* vfs, int micros) { return base_of(vfs)->xSleep(base_of(vfs), micros); }
int vfs_current_time(sqlite3_vfs* vfs, double* out) { return base_of(vfs)->xCurrentTime(base_of(vfs), out); }
int vfs_get_last_error(sqlite3_vfs* vfs, int size, char* out)
{
    return base_of(vfs)->xGetLastError(base_of(vfs), size, out);
}
int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out)
{
    return base_of(vfs)->xCurrentTimeInt64(base_of(vfs), out);
}
int vfs_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call)
{
    return base_of(vfs)->xSetSystemCall(base_of(vfs), name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs* vfs, const char* name)
{
    return base_of(vfs)->xGetSystemCall(base_of(vfs), name);
}
const char* vfs_next_system_call(sqlite3_vfs* vfs, const char* name)
{
    return base_of(vfs)->xNextSystemCall(base_of(vfs), name);
}

const char* register_vfs()
{
    // SQLite's default, "unix" here (or a VFS a benchmark put over it to count the writes).
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr || base->iVersion < 3) return nullptr;
    base_vfs = base;
    const auto base_size = static_cast<std::size_t>(base->szOsFile);
    const std::size_t size = std::max(aligned(sizeof(WalFile)) + base_size, aligned(base_size) + sizeof(DbTrailer));
    static sqlite3_vfs vfs = {
        3,
        static_cast<int>(size),
        base->mxPathname,
        nullptr,
        kVfsName,
        base,
        vfs_open,
        vfs_delete,
        vfs_access,
        vfs_full_pathname,
        vfs_dl_open,
        vfs_dl_error,
        vfs_dl_sym,
        vfs_dl_close,
        vfs_randomness,
        vfs_sleep,
        vfs_current_time,
        vfs_get_last_error,
        vfs_current_time_int64,
        vfs_set_system_call,
        vfs_get_system_call,
        vfs_next_system_call,
    };
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? kVfsName : nullptr;
}

}  // namespace

const char* store_vfs_name()
{
    static const char* const name = register_vfs();
    return name;
}

std::uint64_t store_wal_writes() { return wal_writes.load(std::memory_order_relaxed); }

}  // namespace powermon
