#include "app/outputs/stdout_capture.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <unistd.h>

#include "app/common/errors.h"
#include "app/common/text_escape.h"
#include "host/clock.h"

namespace powermon {

namespace {

constexpr std::size_t kReadChunk = 4096;
// A line longer than this is logged in pieces rather than held without end.
constexpr std::size_t kMaxLine = 4096;
// Once this much was logged the file starts again from its beginning, so it stays small.
constexpr off_t kRewindAt = off_t{64} * 1024;
// How often Flush() looks at what was written to descriptor 1 directly (nothing of the
// plug-in does; a look costs a system call).
constexpr std::chrono::seconds kLookEvery{5};

}  // namespace

StdoutCapture::ToStdio::int_type StdoutCapture::ToStdio::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(traits_type::to_char_type(c), stdout) == EOF ? traits_type::eof() : c;
}

std::streamsize StdoutCapture::ToStdio::xsputn(const char* s, std::streamsize n)
{
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), stdout));
}

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    const int file = ::memfd_create("powermon-plugin-output", MFD_CLOEXEC);
    if (file < 0)
        throw ConfigError(std::string("cannot make a file for the plug-in's output: ") + std::strerror(errno));
    saved_fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int view_fd = saved_fd_ < 0 ? -1 : ::fcntl(saved_fd_, F_DUPFD_CLOEXEC, 3);
    original_ = view_fd < 0 ? nullptr : ::fdopen(view_fd, "w");
    const cookie_io_functions_t io{nullptr, &StdoutCapture::Take, nullptr, nullptr};
    memory_ = original_ == nullptr ? nullptr : ::fopencookie(this, "w", io);
    if (memory_ == nullptr || ::dup2(file, STDOUT_FILENO) < 0) {
        const std::string why = std::strerror(errno);
        if (memory_ != nullptr) std::fclose(memory_);
        if (original_ != nullptr) std::fclose(original_);
        if (saved_fd_ >= 0) ::close(saved_fd_);
        ::close(file);
        throw ConfigError("cannot take standard output for the plug-in's lines: " + why);
    }
    file_fd_ = file;
    // Handed over when a piece of work is done (Flush), or when the buffer is full.
    std::setvbuf(memory_, nullptr, _IOFBF, BUFSIZ);
    // The GNU C library lets standard output be set like any variable; std::cout, bound to the
    // stream it found at start, is pointed at whatever standard output is now.
    fd_stdout_ = stdout;
    stdout = memory_;
    cout_was_ = std::cout.rdbuf(&to_stdio_);
}

StdoutCapture::~StdoutCapture()
{
    std::cout.rdbuf(cout_was_);
    std::fflush(memory_);
    stdout = fd_stdout_;
    std::fclose(memory_);
    std::fflush(stdout);
    Drain(true);
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    ::close(file_fd_);
    std::fclose(original_);
}

ssize_t StdoutCapture::Take(void* self, const char* data, std::size_t len)
{
    auto* capture = static_cast<StdoutCapture*>(self);
    const std::lock_guard<std::mutex> lock(capture->taken_mutex_);
    capture->taken_.append(data, len);
    return static_cast<ssize_t>(len);
}

void StdoutCapture::Start(std::shared_ptr<spdlog::logger> log)
{
    log_ = std::move(log);
    Drain(false);
}

void StdoutCapture::Flush()
{
    if (!log_) return;  // kept until there is a log
    if (__fpending(memory_) > 0) std::fflush(memory_);
    const auto now = host::clock::SteadyNow();
    if (now >= next_look_) {
        next_look_ = now + kLookEvery;
        Drain(false);
        return;
    }
    pieces_.clear();
    {
        const std::lock_guard<std::mutex> lock(taken_mutex_);
        if (taken_.empty()) return;
        pieces_.swap(taken_);
    }
    Split(pieces_.data(), pieces_.size());
}

void StdoutCapture::Drain(bool last)
{
    std::fflush(memory_);
    ReadFile();
    pieces_.clear();
    {
        const std::lock_guard<std::mutex> lock(taken_mutex_);
        pieces_.swap(taken_);
    }
    Split(pieces_.data(), pieces_.size());
    if (last && !line_.empty()) Emit();
}

void StdoutCapture::ReadFile()
{
    ReadNew();
    if (read_at_ < kRewindAt) return;
    // No one writes through stdio while the stream's lock is held: what is in is logged, and the
    // file starts again (descriptor 1 shares the offset set here).
    ::flockfile(fd_stdout_);
    std::fflush(fd_stdout_);
    ReadNew();
    if (::ftruncate(file_fd_, 0) == 0 && ::lseek(file_fd_, 0, SEEK_SET) == 0) read_at_ = 0;
    ::funlockfile(fd_stdout_);
}

void StdoutCapture::ReadNew()
{
    if (__fpending(fd_stdout_) > 0) std::fflush(fd_stdout_);
    char buf[kReadChunk];
    for (;;) {
        const ssize_t n = ::pread(file_fd_, buf, sizeof buf, read_at_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        read_at_ += n;
        Split(buf, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buf) return;  // a file reads short only at its end
    }
}

bool StdoutCapture::Wanted() const { return log_ == nullptr || log_->should_log(spdlog::level::debug); }

void StdoutCapture::Split(const char* data, std::size_t len)
{
    // Lines the log's level drops are not looked at; before the log is there all are kept.
    if (!Wanted()) {
        line_.clear();
        return;
    }
    for (std::size_t i = 0; i < len; ++i) {
        if (data[i] == '\n') {
            Emit();
        } else {
            line_ += data[i];
            if (line_.size() >= kMaxLine) Emit();
        }
    }
}

void StdoutCapture::Emit()
{
    if (log_) log_->debug("plug-in: {}", terminal_text(line_));
    line_.clear();
}

}  // namespace powermon
