#include "app/outputs/stdout_capture.h"

#include <cerrno>
#include <cstring>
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
// How often Flush() looks for lines it did not see written through its own flush.
constexpr std::chrono::seconds kLookEvery{1};

}  // namespace

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    const int file = ::memfd_create("powermon-plugin-output", MFD_CLOEXEC);
    if (file < 0)
        throw ConfigError(std::string("cannot make a file for the plug-in's output: ") + std::strerror(errno));
    saved_fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int view_fd = saved_fd_ < 0 ? -1 : ::fcntl(saved_fd_, F_DUPFD_CLOEXEC, 3);
    original_ = view_fd < 0 ? nullptr : ::fdopen(view_fd, "w");
    if (original_ == nullptr || ::dup2(file, STDOUT_FILENO) < 0) {
        const std::string why = std::strerror(errno);
        if (original_ != nullptr) std::fclose(original_);
        if (saved_fd_ >= 0) ::close(saved_fd_);
        ::close(file);
        throw ConfigError("cannot take standard output for the plug-in's lines: " + why);
    }
    file_fd_ = file;
    // Written when a piece of work is done (Flush), so the lines of an exchange go in one write.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(stdout);
    Drain(true);
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    ::close(file_fd_);
    std::fclose(original_);
}

void StdoutCapture::Start(std::shared_ptr<spdlog::logger> log)
{
    log_ = std::move(log);
    std::fflush(stdout);
    Drain(false);
}

void StdoutCapture::Flush()
{
    const bool wrote = __fpending(stdout) > 0;
    std::fflush(stdout);
    const auto now = host::clock::SteadyNow();
    if (!wrote && now < next_look_) return;
    next_look_ = now + kLookEvery;
    Drain(false);
}

void StdoutCapture::Drain(bool last)
{
    ReadNew();
    if (read_at_ >= kRewindAt) {
        // No one writes while standard output's lock is held: what is in is logged, and the
        // file starts again.
        ::flockfile(stdout);
        std::fflush(stdout);
        ReadNew();
        if (::ftruncate(file_fd_, 0) == 0 && ::lseek(file_fd_, 0, SEEK_SET) == 0) read_at_ = 0;
        ::funlockfile(stdout);
    }
    if (last && !line_.empty()) Emit();
}

void StdoutCapture::ReadNew()
{
    char buf[kReadChunk];
    for (;;) {
        const ssize_t n = ::pread(file_fd_, buf, sizeof buf, read_at_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        read_at_ += n;
        const bool all_in = static_cast<std::size_t>(n) < sizeof buf;  // a file reads short only at its end
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                Emit();
            } else {
                line_ += buf[i];
                if (line_.size() >= kMaxLine) Emit();
            }
        }
        if (all_in) return;
    }
}

void StdoutCapture::Emit()
{
    if (log_) log_->debug("plug-in: {}", terminal_text(line_));
    line_.clear();
}

}  // namespace powermon
