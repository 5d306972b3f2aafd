// The plug-in writes a few trace lines of its own to standard output (analog values, a restore
// trace, control results), through stdio and through std::cout, often ending each with
// std::endl. Printed as they come they would land between the views, and each endl would cost a
// write. So while powermon runs, stdio's standard output is a stream in memory, std::cout writes
// into it too (in one order with printf, and its flushes write nothing), and whoever drives the
// plug-in calls Flush() when a piece of work is done (the serial loop after each pass): the whole
// lines gathered so far go to the log ("plug-in: ...") without a system call, or are let go when
// the log's level drops them. Descriptor 1 itself is a file in memory, for whatever writes to it
// directly; that file is looked at every few seconds. The view writes to its own handle on what
// standard output was.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <streambuf>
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
    // Logs the whole lines written so far. What went to descriptor 1 directly is looked for every
    // few seconds. One thread at a time.
    void Flush();

    // What std::cout writes goes on into stdio's standard output, whatever that is now; its
    // flush (std::endl) leaves the bytes there, for Flush() to take with the rest.
    class ToStdio : public std::streambuf {
    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override { return 0; }
    };

private:
    static ssize_t Take(void* self, const char* data, std::size_t len);
    // Logs the whole lines written since the last look; with `last`, an unfinished one too.
    void Drain(bool last);
    void ReadFile();
    void ReadNew();
    void Split(const char* data, std::size_t len);
    void Emit();
    bool Wanted() const;

    std::FILE* original_ = nullptr;
    int saved_fd_ = -1;  // standard output as it was, to put back
    int file_fd_ = -1;  // the file descriptor 1 writes to
    off_t read_at_ = 0;  // how much of it has been logged
    std::FILE* fd_stdout_ = nullptr;  // stdio's standard output on descriptor 1, put back at the end
    std::FILE* memory_ = nullptr;  // stdio's standard output while powermon runs
    std::mutex taken_mutex_;
    std::string taken_;  // what memory_ handed over, not yet split into lines
    std::string pieces_;  // one look's share of taken_, kept for its buffer
    ToStdio to_stdio_;
    std::streambuf* cout_was_ = nullptr;
    std::string line_;  // the start of a line whose end is not written yet
    std::chrono::steady_clock::time_point next_look_{};
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace powermon
