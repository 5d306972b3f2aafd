#include "sim/line.h"

#include "host/serial_termios.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace sim {
namespace {

constexpr int kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr std::int64_t kUsPerSecond = 1000000;
// Paced output goes out in pieces of about this many milliseconds of line time.
constexpr int kPaceSliceMs = 10;
constexpr std::size_t kReadChunk = 4096;
// A device that reports a hang-up is looked at again after this long.
constexpr int kHangupRetryMs = 100;

[[noreturn]] void fail_errno(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void set_raw(int fd, int baud, const std::string& what)
{
    speed_t speed = B9600;
    if (!host::termios_speed(baud, speed)) throw std::runtime_error(what + ": unsupported baud rate " + std::to_string(baud));
    switch (host::set_raw_8n1(fd, speed, 1)) {
    case host::RawModeResult::NotATerminal: fail_errno(what + ": cannot read the terminal settings");
    case host::RawModeResult::CannotSet: fail_errno(what + ": cannot set raw mode");
    case host::RawModeResult::Ok: break;
    }
}

void set_nonblocking(int fd, const std::string& what)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail_errno(what + ": cannot make it non-blocking");
}

std::int64_t now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void Fd::reset()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool is_supported_baud(int baud)
{
    speed_t speed{};
    return host::termios_speed(baud, speed);
}

Line open_pty(int baud)
{
    Line line;
    line.io = Fd(posix_openpt(O_RDWR | O_NOCTTY));
    if (!line.io.valid()) fail_errno("cannot open a pseudo-terminal");
    if (grantpt(line.io.get()) != 0 || unlockpt(line.io.get()) != 0) fail_errno("cannot unlock the pseudo-terminal");
    char name[128];
    if (ptsname_r(line.io.get(), name, sizeof name) != 0) fail_errno("cannot name the pseudo-terminal");
    line.path = name;
    // Holding the terminal end open keeps the line up while the host closes and reopens it.
    line.hold = Fd(::open(name, O_RDWR | O_NOCTTY));
    if (!line.hold.valid()) fail_errno("cannot open " + line.path);
    set_raw(line.hold.get(), baud, line.path);
    set_nonblocking(line.io.get(), line.path);
    return line;
}

Line open_device(const std::string& path, int baud)
{
    Line line;
    line.path = path;
    line.io = Fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!line.io.valid()) fail_errno("cannot open " + path);
    set_raw(line.io.get(), baud, path);
    return line;
}

Server::Server(Unit& unit, int fd, bool pace, int baud) : unit_(unit), fd_(fd), pace_(pace), baud_(baud)
{
    int p[2];
    if (::pipe(p) != 0) fail_errno("cannot make the server's wake-up pipe");
    wake_read_ = Fd(p[0]);
    wake_write_ = Fd(p[1]);
    set_nonblocking(wake_write_.get(), "wake-up pipe");
}

Server::~Server() = default;

void Server::stop()
{
    stopping_ = true;
    const char c = 1;
    // A full pipe already wakes the loop; nothing else to do then.
    [[maybe_unused]] const ssize_t n = ::write(wake_write_.get(), &c, 1);
}

namespace {

// The replies on their way out: queued until they are due, then written, at the line's real
// speed when paced (a real line delivers a byte when its last bit is through: each slice is
// written once the line would have carried it, counted from the reply's start so rounded waits
// do not drift).
class Outgoing {
public:
    Outgoing(bool pace, int baud)
        : pace_(pace),
          baud_(baud),
          slice_(std::max<std::size_t>(1, static_cast<std::size_t>(baud / kBitsPerByte * kPaceSliceMs / 1000)))
    {
    }

    void Queue(std::int64_t due_us, std::string bytes) { queued_.emplace(due_us, std::move(bytes)); }

    // Takes the next queued reply once it is due and none is going out.
    void TakeDue(std::int64_t now)
    {
        if (tx_pos_ != tx_.size() || queued_.empty() || queued_.begin()->first > now) return;
        tx_ = std::move(queued_.begin()->second);
        queued_.erase(queued_.begin());
        tx_pos_ = 0;
        tx_start_us_ = now;
        tx_next_us_ = NextDue();
    }
    bool ReadyToWrite(std::int64_t now) const { return Sending() && !write_blocked_ && tx_next_us_ <= now; }
    // Writes what is due of the reply going out; throws when the line fails.
    void Write(int fd)
    {
        const std::size_t want = pace_ ? std::min(slice_, tx_.size() - tx_pos_) : tx_.size() - tx_pos_;
        const ssize_t n = ::write(fd, tx_.data() + tx_pos_, want);
        if (n > 0) {
            tx_pos_ += static_cast<std::size_t>(n);
            tx_next_us_ = NextDue();
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            write_blocked_ = true;
        } else if (n < 0 && errno != EINTR) {
            fail_errno("cannot write to the line");
        }
    }
    // Microseconds until there is something to write; -1: nothing.
    std::int64_t WaitUs(std::int64_t now) const
    {
        if (Sending() && !write_blocked_) return std::max<std::int64_t>(tx_next_us_ - now, 0);
        if (!Sending() && !queued_.empty()) return std::max<std::int64_t>(queued_.begin()->first - now, 0);
        return -1;
    }
    bool WriteBlocked() const { return write_blocked_; }
    void Writable() { write_blocked_ = false; }

private:
    bool Sending() const { return tx_pos_ < tx_.size(); }
    std::int64_t LineUs(std::size_t bytes) const
    {
        return static_cast<std::int64_t>(bytes) * kBitsPerByte * kUsPerSecond / std::max(baud_, 1);
    }
    std::int64_t NextDue() const
    {
        return pace_ ? tx_start_us_ + LineUs(std::min(tx_.size(), tx_pos_ + slice_)) : tx_start_us_;
    }

    bool pace_;
    int baud_;
    std::size_t slice_;
    std::multimap<std::int64_t, std::string> queued_;  // replies by the time they are due
    std::string tx_;  // the reply going out now
    std::size_t tx_pos_ = 0;
    std::int64_t tx_start_us_ = 0;
    std::int64_t tx_next_us_ = 0;
    bool write_blocked_ = false;
};

// How long to wait on the line for `wait_us` (-1: nothing to write), and no longer than the
// retry of a hung-up line.
int poll_timeout_ms(std::int64_t wait_us, bool hung_up)
{
    const int timeout_ms = wait_us < 0 ? -1 : static_cast<int>((wait_us + 999) / 1000);
    if (!hung_up) return timeout_ms;
    return timeout_ms < 0 ? kHangupRetryMs : std::min(timeout_ms, kHangupRetryMs);
}

// Reads what the host sent and queues the unit's replies; false when the line is hung up.
bool read_commands(int fd, Unit& unit, Outgoing& out)
{
    std::uint8_t buf[kReadChunk];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        const std::int64_t now = now_us();
        for (Output& o : unit.feed(buf, static_cast<std::size_t>(n)))
            out.Queue(now + o.delay_ms * 1000, std::move(o.bytes));
        return true;
    }
    return !(n == 0 || (errno != EAGAIN && errno != EINTR));
}

}  // namespace

void Server::run()
{
    Outgoing out(pace_, baud_);
    bool hung_up = false;
    while (!stopping_) {
        const std::int64_t now = now_us();
        out.TakeDue(now);
        if (out.ReadyToWrite(now)) {
            out.Write(fd_);
            continue;
        }
        const int timeout_ms = poll_timeout_ms(out.WaitUs(now), hung_up);

        // poll reports a hang-up whatever is asked, so a hung-up line is left out for a while.
        pollfd fds[2] = {{hung_up ? -1 : fd_, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (out.WriteBlocked()) fds[0].events |= POLLOUT;
        const int r = ::poll(fds, 2, timeout_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            fail_errno("cannot wait for the line");
        }
        if (fds[1].revents != 0) break;
        hung_up = false;
        if ((fds[0].revents & POLLOUT) != 0) out.Writable();
        if ((fds[0].revents & POLLIN) != 0) {
            hung_up = !read_commands(fd_, unit_, out);
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            // Nobody at the other end for now: look again shortly instead of spinning.
            hung_up = true;
        }
    }
}

}  // namespace sim
