// The plug-in writes a few trace lines of its own to standard output (analog values, a restore
// trace, control results). Printed as they come they would land between the views, so while
// powermon runs, standard output is a pipe whose lines go to the log ("plug-in: ..."), and the
// view writes to its own handle on what standard output was. Standard output is fully buffered
// then: whoever drives the plug-in flushes it when a piece of work is done (the serial loop after
// each pass).
#pragma once

#include <cstdio>
#include <memory>
#include <thread>

#include <spdlog/logger.h>

namespace powermon {

class StdoutCapture {
public:
    // Takes standard output; throws ConfigError when the pipe cannot be made.
    StdoutCapture();
    // Flushes what is pending, gives standard output back and waits for the last lines.
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // What standard output was, for the view.
    std::FILE* Original() const { return original_; }
    // From here on the lines go to `log` (those written before are not lost: they wait in the pipe).
    void Start(std::shared_ptr<spdlog::logger> log);

private:
    void Drain(int fd);

    std::FILE* original_ = nullptr;
    int saved_fd_ = -1;  // standard output as it was, to put back
    int read_fd_ = -1;
    std::shared_ptr<spdlog::logger> log_;
    std::thread reader_;
};

}  // namespace powermon
