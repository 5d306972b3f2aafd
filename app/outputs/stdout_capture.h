// The plug-in writes a few trace lines of its own to standard output (analog values, a restore
// trace, control results). Printed as they come they would land between the views, so while
// powermon runs, standard output is a file in memory whose lines go to the log ("plug-in: ..."),
// and the view writes to its own handle on what standard output was. Standard output is fully
// buffered then: whoever drives the plug-in calls Flush() when a piece of work is done (the
// serial loop after each pass), which writes what is buffered and logs the lines it holds. A
// file, unlike a pipe, wakes no reader for each write and never blocks a writer.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <sys/types.h>

#include <spdlog/logger.h>

namespace powermon {

class StdoutCapture {
public:
    // Takes standard output; throws ConfigError when the file cannot be made.
    StdoutCapture();
    // Flushes what is pending, logs the last lines and gives standard output back.
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // What standard output was, for the view.
    std::FILE* Original() const { return original_; }
    // From here on the lines go to `log`, those written before first.
    void Start(std::shared_ptr<spdlog::logger> log);
    // Writes what standard output holds and logs its whole lines. Lines that other threads flushed
    // themselves are looked for at least once a second. One thread at a time.
    void Flush();

private:
    // Logs the whole lines written since the last look; with `last`, an unfinished one too.
    void Drain(bool last);
    void ReadNew();
    void Emit();

    std::FILE* original_ = nullptr;
    int saved_fd_ = -1;  // standard output as it was, to put back
    int file_fd_ = -1;  // the file standard output writes to
    off_t read_at_ = 0;  // how much of it has been logged
    std::string line_;  // the start of a line whose end is not written yet
    std::chrono::steady_clock::time_point next_look_{};
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace powermon
