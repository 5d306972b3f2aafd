// Serial-line settings shared by the host program's port and the simulated unit's terminal:
// raw mode, 8 data bits, no parity, one stop bit, no flow control.
#pragma once

#include <termios.h>

namespace host {

// The termios speed of a baud rate; false when the line cannot run at it.
bool termios_speed(int baud, speed_t& out);

enum class RawModeResult { Ok, NotATerminal, CannotSet };

// Puts the terminal into raw 8N1 at `speed`; a read waits for at least `min_bytes` bytes (0: it
// returns what is there). errno tells why when the result is not Ok.
RawModeResult set_raw_8n1(int fd, speed_t speed, unsigned char min_bytes);

}  // namespace host
