#include "app/outputs/event_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "app/common/errors.h"
#include "app/common/text_escape.h"
#include "host/clock.h"

namespace powermon {

namespace {
constexpr double kMillis = 1000.0;
// An event's usual size with room to spare; a buffer grown past the largest kept is let go.
constexpr std::size_t kEventRoom = 512;
constexpr std::size_t kLargestKept = std::size_t{64} * 1024;

// The buffer of the thread's last event, for its next one.
std::string& spare_buffer()
{
    thread_local std::string spare;
    return spare;
}

std::string take_spare_buffer()
{
    std::string b = std::move(spare_buffer());
    if (b.capacity() < kEventRoom) b.reserve(kEventRoom);
    return b;
}

}  // namespace

std::string iso8601_millis(std::chrono::system_clock::time_point wall)
{
    std::string out;
    append_iso8601_millis(out, wall);
    return out;
}

void append_iso8601_millis(std::string& out, std::chrono::system_clock::time_point wall)
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(wall.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    long millis = static_cast<long>(ms % 1000);
    if (millis < 0) {  // before 1970: the seconds round down
        millis += 1000;
        --secs;
    }
    // The date, the time and the offset change once a second, or with the zone (tzset): events
    // come many a second, so they are made once for it and only the milliseconds for each stamp.
    thread_local std::time_t made_for = std::numeric_limits<std::time_t>::min();
    thread_local const char* made_in = nullptr;  // the zone's name, as tzset left it
    thread_local long made_off = 0;
    thread_local std::string head;  // "2026-12-19T07:15:02"
    thread_local std::string tail;  // "+01:00"
    if (secs != made_for || tzname[0] != made_in || timezone != made_off) {
        made_in = tzname[0];
        made_off = timezone;
        std::tm tm{};
        localtime_r(&secs, &tm);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
        const long offset_min = tm.tm_gmtoff / 60;
        const long abs_min = offset_min < 0 ? -offset_min : offset_min;
        head = date;
        tail = fmt::format("{}{:02}:{:02}", offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
        made_for = secs;
    }
    const char places[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                            static_cast<char>('0' + millis % 10)};
    out += head;
    out.append(places, sizeof places);
    out += tail;
}

Event::Event(std::string_view name, double t, std::chrono::system_clock::time_point wall)
    : JsonFields(take_spare_buffer())
{
    std::string& b = Buffer();
    Key("event");
    b += '"';
    b.append(name);
    b += '"';
    // Milliseconds are as fine as the serial loop's tick; more digits would only be noise.
    const double millis = std::round(t * kMillis);
    if (millis >= 0) {
        Key("t");
        append_json_millis(b, static_cast<long long>(millis));
    } else {
        Number("t", millis / kMillis);
    }
    Key("ts");
    b += '"';
    append_iso8601_millis(b, wall);
    b += '"';
}

Event::~Event()
{
    std::string& b = Buffer();
    std::string& spare = spare_buffer();
    if (b.capacity() > spare.capacity() && b.capacity() <= kLargestKept) spare = std::move(b);
}

EventWriter::EventWriter() : start_(host::clock::SteadyNow()) {}

EventWriter::~EventWriter()
{
    Flush();
    if (file_ != nullptr) std::fclose(file_);
    if (!begun_ && !created_.empty()) ::unlink(created_.c_str());
}

void EventWriter::Open(const std::string& target)
{
    name_ = target == "-" ? std::string("on standard output") : terminal_text(target);
    if (target == "-") {
        std::fflush(stdout);
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) throw ConfigError(std::string("cannot take standard output for events: ") + std::strerror(errno));
        file_ = ::fdopen(fd, "w");
        if (file_ == nullptr) {
            ::close(fd);
            throw ConfigError(std::string("cannot take standard output for events: ") + std::strerror(errno));
        }
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        on_stdout_ = true;
        return;
    }
    // O_NONBLOCK: a FIFO with no reader fails at once (ENXIO) instead of hanging the start.
    const int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(target.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        created_ = target;
    } else if (errno == EEXIST) {
        fd = ::open(target.c_str(), flags);
    }
    if (fd < 0 && errno == ENXIO) throw ConfigError("cannot open events file " + target + ": no process reads that FIFO");
    if (fd < 0) throw ConfigError("cannot open events file " + target + ": " + std::strerror(errno));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file_ = ::fdopen(fd, "w");
    if (file_ == nullptr) {
        ::close(fd);
        throw ConfigError("cannot open events file " + target + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) path_ = target;
}

void EventWriter::Begin()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (begun_) return;
    begun_ = true;
    if (file_ == nullptr) return;
    struct stat st {};
    if (append_ && !path_.empty()) {
        ::fcntl(::fileno(file_), F_SETFL, ::fcntl(::fileno(file_), F_GETFL) | O_APPEND);
    } else if (!on_stdout_ && ::fstat(::fileno(file_), &st) == 0 && S_ISREG(st.st_mode) &&
               ::ftruncate(::fileno(file_), 0) != 0) {
        std::fprintf(stderr, "powermon: cannot empty the events file: %s\n", std::strerror(errno));
    }
    LearnSize();
    for (const auto& line : held_) pending_ += line;
    held_.clear();
    held_.shrink_to_fit();
    WriteOut();
}

double EventWriter::Now() const { return std::chrono::duration<double>(host::clock::SteadyNow() - start_).count(); }

void EventWriter::Write(const Event& e)
{
    if (file_ == nullptr) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!begun_) {
        held_.push_back(e.Line());
        return;
    }
    e.AppendLineTo(pending_);
    if (pending_.size() >= kFlushBytes) WriteOut();
}

void EventWriter::Flush()
{
    if (file_ == nullptr) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (begun_) WriteOut();
}

bool EventWriter::Waiting()
{
    if (file_ == nullptr) return false;
    const std::lock_guard<std::mutex> lock(mutex_);
    return !pending_.empty();
}

void EventWriter::WriteOut()
{
    if (pending_.empty()) return;
    const int fd = ::fileno(file_);
    // Where this batch begins in a regular file (its end: appended to, or written on from where
    // the last batch ended); -1 on a pipe. Kept as the batches go, not asked of the file each time.
    const off_t start = regular_ ? static_cast<off_t>(size_) : -1;
    std::size_t done = 0;
    int error = 0;
    while (done < pending_.size()) {
        const ssize_t n = ::write(fd, pending_.data() + done, pending_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            error = n < 0 ? errno : ENOSPC;  // nothing taken: the disk is full
            break;
        }
    }
    size_ += done;
    if (error == 0) {
        pending_.clear();
        Worked();
        if (rotate_at_ > 0) RotateIfDue();
        return;
    }
    // A full disk or a closed pipe. The file is cut back to the last whole line written, so
    // that the next line does not carry the half of this one; the rest is dropped and counted.
    // Polling goes on: the history store and the display do not depend on the event stream.
    const std::size_t last = done == 0 ? std::string::npos : pending_.rfind('\n', done - 1);
    const std::size_t whole = last == std::string::npos ? 0 : last + 1;
    if (start >= 0 && done > whole) {
        const off_t cut = start + static_cast<off_t>(whole);
        if (::ftruncate(fd, cut) == 0 && ::lseek(fd, cut, SEEK_SET) == cut) size_ = static_cast<std::uint64_t>(cut);
    }
    const auto dropped = static_cast<std::size_t>(
        std::count(pending_.begin() + static_cast<std::ptrdiff_t>(whole), pending_.end(), '\n'));
    pending_.clear();
    Failed(error, dropped);
}

void EventWriter::Failed(int error, std::size_t dropped)
{
    dropped_ += dropped;
    if (failing_) return;
    failing_ = true;
    failing_since_ = host::clock::SteadyNow();
    Say(true,
        fmt::format("events file {}: writing failed: {}; events are dropped, and the file keeps whole lines, "
                    "until it can be written again",
                    name_, std::strerror(error)));
}

void EventWriter::Worked()
{
    if (!failing_) return;
    failing_ = false;
    const double s = std::chrono::duration<double>(host::clock::SteadyNow() - failing_since_).count();
    Say(false,
        fmt::format("events file {} written again: {} {} dropped in {:.0f} s", name_, dropped_,
                    dropped_ == 1 ? "event" : "events", s));
    dropped_ = 0;
}

void EventWriter::SayStillFailing()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!failing_) return;
    const double s = std::chrono::duration<double>(host::clock::SteadyNow() - failing_since_).count();
    Say(true,
        fmt::format("events file {} still failing at the stop: {} {} dropped in {:.0f} s", name_, dropped_,
                    dropped_ == 1 ? "event" : "events", s));
    failing_ = false;
}

void EventWriter::Say(bool error, const std::string& text) const
{
    if (!log_) {
        std::fprintf(stderr, "powermon: %s\n", text.c_str());
    } else if (error) {
        log_->error("{}", text);
    } else {
        log_->info("{}", text);
    }
}

bool EventWriter::Reopen(std::string& error)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr || path_.empty()) return true;
    if (begun_) WriteOut();
    return SwitchTo(error);
}

bool EventWriter::SwitchTo(std::string& error)
{
    // O_NONBLOCK: should a FIFO stand there now, a missing reader fails the opening, not the loop.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        error = "cannot open events file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The new file takes the old one's descriptor, so file_ stays as it is for the threads that
    // test it without the lock.
    const bool moved = ::dup3(fd, ::fileno(file_), O_CLOEXEC) >= 0;
    if (!moved) error = "cannot open events file " + path_ + ": " + std::strerror(errno);
    ::close(fd);
    if (moved) LearnSize();
    return moved;
}

void EventWriter::LearnSize()
{
    struct stat st {};
    regular_ = ::fstat(::fileno(file_), &st) == 0 && S_ISREG(st.st_mode);
    size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void EventWriter::RotateIfDue()
{
    if (path_.empty() || rotation_failed_ || !regular_ || size_ < rotate_at_) return;
    const std::string older = path_ + ".1";
    std::string error;
    if (::rename(path_.c_str(), older.c_str()) != 0) {
        error = "cannot rename " + path_ + " to " + older + ": " + std::strerror(errno);
    } else if (!SwitchTo(error)) {
        ::rename(older.c_str(), path_.c_str());  // the events go on in the file they were in
    }
    if (!error.empty()) {
        // Said once: the events go on in the one file, which then grows.
        rotation_failed_ = true;
        std::fprintf(stderr, "powermon: events file not rotated: %s; it grows from now on\n", error.c_str());
    }
}

}  // namespace powermon
