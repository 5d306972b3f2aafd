// The JSON Lines event stream (--events): one object a line, flushed per line, every text
// escaped. Lines come from the serial loop and from the worker thread; each is written whole.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace powermon {

// One event being built: {"event":NAME,"t":SECONDS, ...keys in the order added}.
class Event {
public:
    Event(std::string_view name, double t);

    Event& Int(std::string_view key, long long value);
    Event& Bool(std::string_view key, bool value);
    Event& Number(std::string_view key, double value);
    Event& Text(std::string_view key, std::string_view bytes);
    Event& Hex(std::string_view key, const unsigned char* data, std::size_t len);
    // A value that is already JSON (a list or an object built with the helpers).
    Event& Raw(std::string_view key, std::string_view json);

    std::string Line() const { return body_ + "}\n"; }

private:
    void Key(std::string_view key);
    std::string body_;
};

class EventWriter {
public:
    // No events are written.
    EventWriter();
    ~EventWriter();
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // "-" takes standard output for the events alone: what else the process writes there (the
    // plug-in's trace lines, the display) is moved to standard error so the stream stays clean.
    // Throws ConfigError when the file cannot be opened.
    void Open(const std::string& target);
    bool Enabled() const { return file_ != nullptr; }
    bool OnStdout() const { return on_stdout_; }

    // Seconds since start, for "t".
    double Now() const;
    Event Make(std::string_view name) const { return Event(name, Now()); }
    void Write(const Event& e);

private:
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    bool on_stdout_ = false;
    bool failed_ = false;
};

}  // namespace powermon
