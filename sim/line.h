// The unit's side of the serial line: a pseudo-terminal or a real serial device in raw mode, and
// the loop that reads commands, hands them to the unit and writes its replies when they are due,
// optionally at the line's real speed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sim/unit.h"

namespace sim {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

struct Line {
    Fd io;             // what the unit reads and writes
    Fd hold;           // a pseudo-terminal's other end, held open so that the line never hangs up
    std::string path;  // what the host opens
};

// A new pseudo-terminal in raw mode, 8N1 at `baud`. Throws std::runtime_error on failure.
Line open_pty(int baud);
// A serial device (or a terminal made elsewhere) in raw mode, 8N1 at `baud`.
Line open_device(const std::string& path, int baud);
// True for the baud rates the line can be set to.
bool is_supported_baud(int baud);

class Server {
public:
    Server(Unit& unit, int fd, bool pace, int baud);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves the line until stop(); throws std::runtime_error when the line fails for good.
    void run();
    // From any thread: ends run().
    void stop();

private:
    Unit& unit_;
    int fd_;
    bool pace_;
    int baud_;
    Fd wake_read_;
    Fd wake_write_;
    std::atomic<bool> stopping_{false};
};

}  // namespace sim
