#include "app/stdout_capture.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "app/errors.h"
#include "app/text_escape.h"

namespace powermon {

namespace {

constexpr std::size_t kReadChunk = 4096;
// A line longer than this is logged in pieces rather than held without end.
constexpr std::size_t kMaxLine = 4096;

}  // namespace

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw ConfigError(std::string("cannot make a pipe for the plug-in's output: ") + std::strerror(errno));
    }
    saved_fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int view_fd = saved_fd_ < 0 ? -1 : ::fcntl(saved_fd_, F_DUPFD_CLOEXEC, 3);
    original_ = view_fd < 0 ? nullptr : ::fdopen(view_fd, "w");
    if (original_ == nullptr || ::dup2(fds[1], STDOUT_FILENO) < 0) {
        const std::string why = std::strerror(errno);
        if (original_ != nullptr) std::fclose(original_);
        if (saved_fd_ >= 0) ::close(saved_fd_);
        ::close(fds[0]);
        ::close(fds[1]);
        throw ConfigError("cannot take standard output for the plug-in's lines: " + why);
    }
    ::close(fds[1]);
    read_fd_ = fds[0];
    // The serial loop flushes what the plug-in wrote at the end of each of its passes: the lines
    // of an exchange reach the pipe in one write, and the reader wakes once for them.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(stdout);
    // Putting the old standard output back closes the pipe's last writer: the reader sees its end.
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    if (reader_.joinable()) {
        reader_.join();
    } else {
        Drain(read_fd_);
    }
    ::close(read_fd_);
    std::fclose(original_);
}

void StdoutCapture::Start(std::shared_ptr<spdlog::logger> log)
{
    log_ = std::move(log);
    reader_ = std::thread([this] { Drain(read_fd_); });
}

void StdoutCapture::Drain(int fd)
{
    std::string line;
    char buf[kReadChunk];
    const auto emit = [&] {
        if (log_) log_->info("plug-in: {}", terminal_text(line));
        line.clear();
    };
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                emit();
            } else {
                line += buf[i];
                if (line.size() >= kMaxLine) emit();
            }
        }
    }
    if (!line.empty()) emit();
}

}  // namespace powermon
