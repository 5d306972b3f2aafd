// The file layer the history store opens its database through: SQLite's default VFS ("unix"), except
// that the writes of the write-ahead log (the -wal file) that follow on each other are gathered
// and go out as one write, at the latest when the commit frame is taken. SQLite writes each
// frame of the log as two writes (its 24-byte header, then the page), so a round of a few pages
// cost a dozen writes; now it costs one. The database file and the shared index (-shm) are
// written as that VFS writes them. Registered with SQLite under its own name and used only by
// the connections that name it; every other connection keeps SQLite's default VFS.
#pragma once

#include <cstdint>

namespace powermon {

// The name to pass to sqlite3_open_v2, registered at the first call (safe from several
// threads); nullptr, SQLite's default VFS itself, where that VFS is too old to build on.
const char* store_vfs_name();

// The writes that reached a -wal file opened through that VFS since the program started: each
// is one write call (more only when the system writes it short).
std::uint64_t store_wal_writes();

}  // namespace powermon
