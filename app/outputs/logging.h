// powermon's log: to a file (--log, reopened on SIGHUP so logrotate can move it away), to the
// live view's ring of recent lines on a terminal, or to standard error. Under systemd, where
// standard error is the journal's stream, each line starts with its syslog priority ("<4>") and
// carries no time stamp, since the journal keeps both. What is logged during start-up is held
// until Begin, so a start refused before that is the one line on standard error. Lines are
// written in batches of whole lines at the flushes (logger->flush(): after each pass of the
// serial loop, when the worker is idle, after alarms, at the stop) and at once from a warning up.
// Only the threads that flush so keep their lines for it; the others' are written at once.
#pragma once

#include <memory>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace powermon {

// A log line that says an alarm was cleared starts with this; under the journal it is a notice.
// (Raised alarms go by their level: 1 critical, 2 error, 3 and 4 warning.)
inline constexpr const char* kAlarmClearedPrefix = "alarm cleared";

// The journal's form of a line: "<P>" with its syslog priority, then the text, no time stamp.
std::unique_ptr<spdlog::formatter> journal_formatter();

// From here on (until called with false) what the calling thread logs waits for the next flush
// of the log, which the thread promises to call at the end of each piece of work; other threads'
// lines go out at once, with whatever waits before them.
void batch_log_lines_on_this_thread(bool on);

// The same for a scope.
class LogLinesBatched {
public:
    LogLinesBatched() { batch_log_lines_on_this_thread(true); }
    ~LogLinesBatched() { batch_log_lines_on_this_thread(false); }
    LogLinesBatched(const LogLinesBatched&) = delete;
    LogLinesBatched& operator=(const LogLinesBatched&) = delete;
};

// True when standard error is the journal's stream (JOURNAL_STREAM names it).
bool stderr_is_journal();
// The syslog priority prefix of an error line on standard error under the journal, else "".
const char* journal_error_prefix();

class HeldSink;
class ReopenableFileSink;

struct Logging {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<HeldSink> held;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> recent;  // the live view's lines, or null
    std::shared_ptr<ReopenableFileSink> file_sink;              // --log once begun, or null
    std::string file;

    // Start-up is in order: the log goes where it was asked to. Throws ConfigError when the log
    // file cannot be opened.
    void Begin();
    // Opens the log file again under its name (after logrotate moved it); false, and the log
    // goes on into the old file, when it cannot.
    bool Reopen(std::string& error) const;
};

// Checks that the log file can be appended to (throws ConfigError) and holds the log until Begin.
// `verbose`: the debug lines too (the plug-in's own trace lines).
Logging make_logging(const std::string& file, bool live_view, std::size_t recent_capacity, bool verbose = false);

}  // namespace powermon
