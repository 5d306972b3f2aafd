#include "app/line/serial_port.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "app/common/errors.h"
#include "app/common/unique_fd.h"
#include "host/serial_termios.h"

namespace powermon {

namespace {

std::string errno_text() { return std::strerror(errno); }

}  // namespace

bool is_supported_baud(int baud)
{
    speed_t s{};
    return host::termios_speed(baud, s);
}

SerialPort::~SerialPort() { Close(); }

void SerialPort::Configure(int fd, int baud) const
{
    speed_t speed{};
    if (!host::termios_speed(baud, speed)) {
        throw PortError("serial port " + path_ + ": unsupported baud rate " + std::to_string(baud));
    }
    switch (host::set_raw_8n1(fd, speed, 0)) {
    case host::RawModeResult::NotATerminal:
        throw PortError("serial port " + path_ + " is not a terminal: " + errno_text());
    case host::RawModeResult::CannotSet:
        throw PortError("serial port " + path_ + ": cannot set " + std::to_string(baud) + " 8N1 raw: " + errno_text());
    case host::RawModeResult::Ok: break;
    }
    tcflush(fd, TCIOFLUSH);
    // Nobody but a privileged process opens the terminal again while we have it.
    if (::ioctl(fd, TIOCEXCL) != 0) {
        throw PortError("serial port " + path_ + ": cannot take it exclusively: " + errno_text());
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        throw PortError("serial port " + path_ + " is in use by another process (it holds the device locked)");
    }
}

void SerialPort::Open(const std::string& path, int baud)
{
    Close();
    path_ = path;
    baud_ = baud;
    // The lock first, so that a second powermon names the first instead of fighting over the
    // line.
    lock_ = PortLock(path);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        std::string why = std::strerror(err);
        if (err == EBUSY) why += " (another program holds it exclusively)";
        lock_ = PortLock();
        throw PortError("cannot open serial port " + path + ": " + why);
    }
    try {
        Configure(fd.get(), baud);
    } catch (...) {
        lock_ = PortLock();
        throw;
    }
    fd_ = fd.release();
}

bool SerialPort::Reopen(std::string& error)
{
    try {
        Open(path_, baud_);
        return true;
    } catch (const PortError& e) {
        error = e.what();
        return false;
    }
}

void SerialPort::Close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // While the device is gone its name may come to stand for another one (another adapter, a
    // new pseudo-terminal): the lock is taken again with the device when it is reopened.
    lock_ = PortLock();
}

int SerialPort::Write(const unsigned char* data, std::size_t len, int timeout_ms)
{
    write_error_.clear();
    if (fd_ < 0) {
        write_error_ = "not open";
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd_, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            write_error_ = errno_text();
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    return static_cast<int>(done);
}

std::size_t SerialPort::Waiting() const
{
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

long SerialPort::Read(unsigned char* buf, std::size_t cap, std::string& error)
{
    if (fd_ < 0) {
        error = "not open";
        return -1;
    }
    const ssize_t n = ::read(fd_, buf, cap);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    // A read of 0 on a terminal in raw mode with VMIN 0 only means "nothing yet"; EIO means the
    // other side of the line went away (a pseudo-terminal whose master closed, a USB adapter
    // pulled out).
    if (n == 0) return 0;
    error = errno_text();
    return -1;
}

}  // namespace powermon
