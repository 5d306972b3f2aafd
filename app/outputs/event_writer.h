// The JSON Lines event stream (--events): one object a line, every text escaped. Lines come
// from the serial loop and from the worker thread and are gathered; Flush writes what has
// gathered in one write of whole lines, so a reader following the file never sees half a line.
// The serial loop flushes after each exchange and each tick, alarms are flushed at once, and
// whatever is left goes out when the writer is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json_fields.h"
#include "host/clock.h"

namespace spdlog {
class logger;
}

namespace powermon {

// One event being built: {"event":NAME,"t":SECONDS,"ts":WALL_CLOCK, ...keys in the order added}.
// Its text is built in a buffer the thread used for its last event, so a steady stream of
// events allocates nothing.
class Event : public JsonFields<Event> {
public:
    // `wall` is the same moment as `t` on the wall clock, written as local time with its offset.
    // `name` is one of the program's event names (plain ASCII).
    Event(std::string_view name, double t, std::chrono::system_clock::time_point wall);
    ~Event();
    Event(const Event&) = default;
    Event(Event&&) = default;
    Event& operator=(const Event&) = delete;
    Event& operator=(Event&&) = delete;

    std::string Line() const { return Body() + "}\n"; }
    void AppendLineTo(std::string& out) const
    {
        out += Body();
        out += "}\n";
    }
};

// ISO 8601 local time with milliseconds and the offset from UTC: 2026-12-18T19:45:01.123+01:00.
std::string iso8601_millis(std::chrono::system_clock::time_point wall);
// The same, appended to `out`.
void append_iso8601_millis(std::string& out, std::chrono::system_clock::time_point wall);

class EventWriter {
public:
    // No events are written.
    EventWriter();
    ~EventWriter();
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // "-" takes standard output for the events alone: what else the process writes there (the
    // plug-in's trace lines, the display) is moved to standard error so the stream stays clean.
    // A file is opened but not yet emptied, and events are held: a start refused later (a bad
    // port, a store that cannot be written) leaves the file as it was. A FIFO without a reader
    // is refused rather than waited on. Throws ConfigError when the target cannot be opened.
    void Open(const std::string& target);
    // Start-up is in order: empties the file and writes the events held so far.
    void Begin();
    // Where a write that fails, and its end, are said (else standard error).
    void SetLog(std::shared_ptr<spdlog::logger> log) { log_ = std::move(log); }
    // A failure still on: said with what was dropped. For the stop.
    void SayStillFailing();
    bool Enabled() const { return file_ != nullptr; }
    // Before Begin: the file is added to rather than emptied (a service's events across its
    // restarts; each run starts with its own start event).
    void KeepWhatIsThere() { append_ = true; }
    // Before Begin: once the file holds `bytes` or more (checked after each write of whole
    // lines), it is renamed to FILE.1 (replacing an older one) and a new FILE is begun. 0: never.
    void RotateAt(std::uint64_t bytes) { rotate_at_ = bytes; }
    // The events file opened again under its name (SIGHUP, after logrotate moved it): what was
    // waiting goes to the old file first, so nothing is lost between the two, and the new file
    // is opened before the old one is let go. Standard output and a FIFO are kept as they are.
    // False, with the reason, when the file cannot be opened: the events stay where they were.
    bool Reopen(std::string& error);
    bool OnStdout() const { return on_stdout_; }

    // Seconds since start, for "t".
    double Now() const;
    Event Make(std::string_view name) const { return Event(name, Now(), host::clock::WallNow()); }
    // Adds the event's line to those waiting for the next Flush; past kFlushBytes they are
    // written at once.
    void Write(const Event& e);
    // Writes the waiting lines, in one write. When the file cannot take them all (a full disk),
    // it is cut back to the last whole line, the rest are dropped and counted, and the next
    // flush tries again: writing goes on once there is room.
    void Flush();
    // Lines wait for the next Flush.
    bool Waiting();

    static constexpr std::size_t kFlushBytes = std::size_t{64} * 1024;

private:
    void WriteOut();  // with mutex_ held
    // With mutex_ held: a write failed with `error` and `dropped` lines are lost, or one worked.
    void Failed(int error, std::size_t dropped);
    void Worked();
    void Say(bool error, const std::string& text) const;
    // With mutex_ held: the file opened at path_ for appending, in place of the one written
    // (on the same descriptor).
    bool SwitchTo(std::string& error);
    void RotateIfDue();  // with mutex_ held
    // With mutex_ held: whether the file written is a regular one, and its size.
    void LearnSize();

    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::string created_;  // a file Open made, removed again if Begin never came
    bool begun_ = false;
    std::vector<std::string> held_;
    std::string pending_;
    bool on_stdout_ = false;
    std::string name_;  // for the log
    std::shared_ptr<spdlog::logger> log_;
    // A failure of writing, from its first failed write to the next that works.
    bool failing_ = false;
    unsigned long dropped_ = 0;
    std::chrono::steady_clock::time_point failing_since_;
    bool regular_ = false;
    std::uint64_t size_ = 0;  // of a regular file: where the next batch begins
    std::string path_;  // a regular file's name, for reopening and rotation; else empty
    bool append_ = false;
    std::uint64_t rotate_at_ = 0;
    bool rotation_failed_ = false;  // said once
};

}  // namespace powermon
