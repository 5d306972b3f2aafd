/*
 * Builds each event as a growing JSON string and writes it as one line to a file or to standard
 * output. The string has no closing brace until Line() adds it, so keys can be added at any point
 * before. Open has to come before other threads write, because Write reads file_ ahead of taking
 * the mutex.
 */
#include "app/event_writer.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "app/errors.h"
#include "app/text_escape.h"

namespace powermon {

namespace {
constexpr double kMillis = 1000.0;
}

Event::Event(std::string_view name, double t)
{
    body_ = "{\"event\":" + json_quote(name);
    // Milliseconds are as fine as the serial loop's tick; more digits would only be noise.
    Number("t", std::round(t * kMillis) / kMillis);
}

void Event::Key(std::string_view key)
{
    // The comma needs no first-key check, since the constructor has already put "event" in the
    // object.
    body_ += ',';
    body_ += json_quote(key);
    body_ += ':';
}

Event& Event::Int(std::string_view key, long long value)
{
    Key(key);
    body_ += std::to_string(value);
    return *this;
}

Event& Event::Bool(std::string_view key, bool value)
{
    Key(key);
    body_ += value ? "true" : "false";
    return *this;
}

Event& Event::Number(std::string_view key, double value)
{
    Key(key);
    body_ += json_number(value);
    return *this;
}

Event& Event::Text(std::string_view key, std::string_view bytes)
{
    Key(key);
    body_ += json_quote(bytes);
    return *this;
}

Event& Event::Hex(std::string_view key, const unsigned char* data, std::size_t len)
{
    Key(key);
    body_ += '"';
    // Null data gives an empty string value whatever `len` says.
    if (data != nullptr) body_ += hex_upper(data, len);
    body_ += '"';
    return *this;
}

Event& Event::Raw(std::string_view key, std::string_view json)
{
    Key(key);
    // Goes in unescaped, so an empty or malformed `json` would spoil the whole line.
    body_ += json;
    return *this;
}

EventWriter::EventWriter() : start_(std::chrono::steady_clock::now()) {}

EventWriter::~EventWriter()
{
    if (file_ != nullptr) std::fclose(file_);
}

void EventWriter::Open(const std::string& target)
{
    if (target == "-") {
        // Text still buffered must leave before descriptor 1 is redirected, or it would end up on
        // standard error.
        std::fflush(stdout);
        // The copy gets descriptor 3 or higher, clear of the standard streams, and is closed on
        // exec.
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
    file_ = std::fopen(target.c_str(), "we");
    if (file_ == nullptr) throw ConfigError("cannot open events file " + target + ": " + std::strerror(errno));
}

double EventWriter::Now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void EventWriter::Write(const Event& e)
{
    if (file_ == nullptr) return;
    const std::string line = e.Line();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    // The flush makes a full disk show up at this event, not at a later one.
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
        // A full disk or a closed pipe: say it once and keep polling; the history store and the
        // display do not depend on the event stream.
        failed_ = true;
        std::fprintf(stderr, "powermon: writing events failed: %s; no more events are written\n", std::strerror(errno));
    }
}

}  // namespace powermon
