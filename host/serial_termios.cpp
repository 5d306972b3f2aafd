/*
 * Looks up a baud rate's termios speed in a fixed table and applies such a speed, with raw 8N1
 * settings, to an open terminal.
 */
#include "host/serial_termios.h"

namespace host {
namespace {

struct BaudEntry {
    int baud;
    speed_t speed;
};

constexpr BaudEntry kBauds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

}  // namespace

bool termios_speed(int baud, speed_t& out)
{
    for (const auto& e : kBauds) {
        if (e.baud == baud) {
            out = e.speed;
            return true;
        }
    }
    // A rate outside the table, such as 14400, leaves `out` untouched.
    return false;
}

RawModeResult set_raw_8n1(int fd, speed_t speed, unsigned char min_bytes)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return RawModeResult::NotATerminal;
    cfmakeraw(&tio);
    // CSIZE is a multi-bit field, so it must be cleared before CS8 is set.
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = min_bytes;
    // With no timer, a read with VMIN 1 blocks until a byte arrives.
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
        return RawModeResult::CannotSet;
    }
    return RawModeResult::Ok;
}

}  // namespace host
