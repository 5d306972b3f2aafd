#include "app/outputs/logging.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "app/common/errors.h"
#include "host/clock.h"

namespace powermon {

namespace {

const char* const kLogPattern = "%Y-%m-%d %H:%M:%S.%e %l %v";
const char* const kJournalPattern = "<%*>%v";
// With the clock run fast (soak runs) the time is the program's clock's, not the system's.
const char* const kFastClockPattern = "%& %l %v";

thread_local bool batching_here = false;

// The syslog priority of a log level, as sd-daemon(3) prefixes take it.
class PriorityFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        char p = '6';
        const std::string_view text(msg.payload.data(), msg.payload.size());
        switch (msg.level) {
        case spdlog::level::info:
            // An alarm that is cleared is worth a look (notice), not a call-out.
            if (text.rfind(kAlarmClearedPrefix, 0) == 0) p = '5';
            break;
        case spdlog::level::trace:
        case spdlog::level::debug: p = '7'; break;
        case spdlog::level::warn: p = '4'; break;
        case spdlog::level::err: p = '3'; break;
        case spdlog::level::critical: p = '2'; break;
        default: break;
        }
        dest.push_back(p);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PriorityFlag>(); }
};

// The time of a line on the program's clock, as "%Y-%m-%d %H:%M:%S.%e" writes the system's.
class ClockTimeFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        using namespace std::chrono;
        const auto t = host::clock::FromRealWall(msg.time);
        const std::time_t secs = system_clock::to_time_t(t);
        std::tm local{};
        localtime_r(&secs, &local);
        const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
        char buf[40];
        const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
        dest.append(buf, buf + n);
        fmt::format_to(std::back_inserter(dest), ".{:03d}", ms < 0 ? ms + 1000 : ms);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ClockTimeFlag>(); }
};

// The log file must be one that can be appended to, in a directory that exists: nothing makes
// a directory for it. A file made by this check is removed again; the log makes it when it begins.
void check_log_file(const std::string& file)
{
    if (file.empty()) return;
    const std::string dir = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/') + 1);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw ConfigError("cannot open log file " + file + ": its directory does not exist");
    }
    const bool existed = ::access(file.c_str(), F_OK) == 0;
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) throw ConfigError("cannot open log file " + file + ": " + std::strerror(errno));
    ::close(fd);
    if (!existed) ::unlink(file.c_str());
}

}  // namespace

// Keeps what is logged while start-up is still under way; Release hands it to the real sink, in
// order, and everything after goes there directly.
class HeldSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    void Release(spdlog::sink_ptr target)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& m : held_) target->log(m);
        held_.clear();
        target_ = std::move(target);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        if (target_) {
            target_->log(msg);
        } else {
            held_.emplace_back(msg);
        }
    }
    void flush_() override
    {
        if (target_) target_->flush();
    }

private:
    spdlog::sink_ptr target_;
    std::vector<spdlog::details::log_msg_buffer> held_;
};

// The log's lines, formatted as they come and written in batches: at the flushes (after each
// pass of the serial loop, when the worker has nothing left to do, after an alarm, at once for a
// warning or worse, and at the stop), each batch in one write of whole lines, so a reader never
// sees half a line and a busy round costs one write, not one a line. To a log file that can be
// opened again under its name, or to standard error (plain, or the journal's stream).
//
// The new file is opened before the old one is let go, so a failed reopening leaves the log where
// it was. A batch the file cannot take whole (a full disk) is cut back to its last whole line,
// and the lines lost so are counted and said in one line once the file takes lines again.
class ReopenableFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ReopenableFileSink(const std::string& path) : path_(path), fd_(open_append(path))
    {
        if (fd_ < 0) throw std::runtime_error(std::strerror(errno));
    }
    // Standard error, which is not ours to close.
    ReopenableFileSink() : fd_(STDERR_FILENO) {}
    ~ReopenableFileSink() override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        WriteOut();
        if (fd_ >= 0 && !path_.empty()) ::close(fd_);
    }
    ReopenableFileSink(const ReopenableFileSink&) = delete;
    ReopenableFileSink& operator=(const ReopenableFileSink&) = delete;

    bool Reopen(std::string& error)
    {
        const int next = open_append(path_);
        if (next < 0) {
            error = std::strerror(errno);
            return false;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        // What is waiting belongs to the old file.
        WriteOut();
        ::close(fd_);
        fd_ = next;
        return true;
    }

    // Past this much waiting, a batch is written without waiting for the flush.
    static constexpr std::size_t kFlushBytes = std::size_t{64} * 1024;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        pending_.append(formatted.data(), formatted.size());
        ++pending_lines_;
        if (!batching_here || pending_.size() >= kFlushBytes) WriteOut();
    }
    void flush_() override { WriteOut(); }

private:
    static int open_append(const std::string& path)
    {
        return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    static double seconds_since(std::chrono::steady_clock::time_point t)
    {
        return std::chrono::duration<double>(host::clock::SteadyNow() - t).count();
    }

    // With mutex_ held: the waiting lines in one write, whole lines or none of a line.
    void WriteOut()
    {
        if (pending_.empty()) return;
        const bool file = !path_.empty();
        // The count of lines lost goes in front of the first batch that can be written again.
        std::size_t notice = 0;
        if (file && lost_ > 0) {
            const std::string text =
                fmt::format("log file {}: {} {} could not be written in {:.0f} s ({})", path_, lost_,
                            lost_ == 1 ? "line" : "lines", seconds_since(lost_since_), lost_reason_);
            const spdlog::details::log_msg said(spdlog::string_view_t(), spdlog::level::warn, text);
            spdlog::memory_buf_t formatted;
            formatter_->format(said, formatted);
            pending_.insert(0, formatted.data(), formatted.size());
            notice = formatted.size();
        }
        struct stat st {};
        const off_t before = file && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
        std::size_t done = 0;
        int error = 0;
        while (done < pending_.size()) {
            const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                error = n < 0 ? errno : ENOSPC;
                break;
            }
        }
        if (error == 0) {
            lost_ = 0;
            Clear();
            return;
        }
        const std::size_t last = done == 0 ? std::string::npos : pending_.rfind('\n', done - 1);
        const std::size_t whole = last == std::string::npos ? 0 : last + 1;
        if (before >= 0 && done > whole && ::ftruncate(fd_, before + static_cast<off_t>(whole)) != 0) {
            error = errno;
        }
        if (!file) {
            Clear();
            return;
        }
        std::size_t written = 0;
        if (whole > notice) {
            written = static_cast<std::size_t>(std::count(pending_.begin() + static_cast<std::ptrdiff_t>(notice),
                                                          pending_.begin() + static_cast<std::ptrdiff_t>(whole), '\n'));
        }
        if (notice > 0 && whole >= notice) lost_ = 0;  // the count went out: a new one begins
        Lost(pending_lines_ - written, error);
        Clear();
    }
    void Clear()
    {
        pending_.clear();
        pending_lines_ = 0;
    }
    void Lost(std::size_t lines, int error)
    {
        if (lines == 0) return;
        if (lost_ == 0) {
            lost_since_ = host::clock::SteadyNow();
            lost_reason_ = std::strerror(error);
        }
        lost_ += lines;
    }

    std::string path_;  // empty: standard error
    int fd_ = -1;
    std::string pending_;
    std::size_t pending_lines_ = 0;
    unsigned long lost_ = 0;
    std::chrono::steady_clock::time_point lost_since_;
    std::string lost_reason_;
};

std::unique_ptr<spdlog::formatter> journal_formatter()
{
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<PriorityFlag>('*').set_pattern(kJournalPattern);
    return f;
}

void batch_log_lines_on_this_thread(bool on) { batching_here = on; }

bool stderr_is_journal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr || ::isatty(STDERR_FILENO) != 0) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    return self == stream;
}

const char* journal_error_prefix() { return stderr_is_journal() ? "<3>" : ""; }

void Logging::Begin()
{
    spdlog::sink_ptr sink;
    if (!file.empty()) {
        try {
            file_sink = std::make_shared<ReopenableFileSink>(file);
        } catch (const std::exception& e) {
            throw ConfigError("cannot open log file " + file + ": " + e.what());
        }
        sink = file_sink;
    } else if (recent) {
        sink = recent;
    } else if (stderr_is_journal()) {
        sink = std::make_shared<ReopenableFileSink>();
        sink->set_formatter(journal_formatter());
        held->Release(sink);
        return;
    } else {
        sink = std::make_shared<ReopenableFileSink>();
    }
    if (host::clock::Speed() == 1.0) {
        sink->set_pattern(kLogPattern);
    } else {
        auto f = std::make_unique<spdlog::pattern_formatter>();
        f->add_flag<ClockTimeFlag>('&').set_pattern(kFastClockPattern);
        sink->set_formatter(std::move(f));
    }
    held->Release(sink);
}

bool Logging::Reopen(std::string& error) const
{
    if (!file_sink) {
        error = "the log goes to standard error";
        return false;
    }
    return file_sink->Reopen(error);
}

Logging make_logging(const std::string& file, bool live_view, std::size_t recent_capacity, bool verbose)
{
    check_log_file(file);
    Logging l;
    l.file = file;
    if (file.empty() && live_view && ::isatty(STDERR_FILENO) != 0) {
        l.recent = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(recent_capacity);
    }
    l.held = std::make_shared<HeldSink>();
    l.logger = std::make_shared<spdlog::logger>("powermon", l.held);
    l.logger->set_level(verbose ? spdlog::level::debug : spdlog::level::info);
    // Warnings and errors are not kept waiting; the rest goes out at the flushes.
    l.logger->flush_on(spdlog::level::warn);
    return l;
}

}  // namespace powermon
