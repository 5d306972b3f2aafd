// The serial line to the monitoring unit: a terminal device opened in raw mode, 8 data bits,
// no parity, one stop bit, at the configured baud rate. Non-blocking; the serial loop waits on it
// with poll. The device is kept to this process: its lock file (PortLock), an flock on the
// device and TIOCEXCL, which refuses further opens of the terminal.
#pragma once

#include <cstddef>
#include <string>

#include "app/line/port_lock.h"

namespace powermon {

bool is_supported_baud(int baud);

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens and configures the device; throws PortError naming the device and the reason (for a
    // device in use, the pid of the process that holds it).
    void Open(const std::string& path, int baud);
    // Opens it again after the line was lost; false (and the reason in `error`) when it fails.
    bool Reopen(std::string& error);
    // Closes the device and lets its lock go.
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }
    int Baud() const { return baud_; }

    // Writes everything, waiting at most `timeout_ms` for the line to take it; the bytes
    // written, or -1 when the port is closed or failed (the reason in WriteError()).
    int Write(const unsigned char* data, std::size_t len, int timeout_ms);
    // Why the last write failed; empty when it did not.
    const std::string& WriteError() const { return write_error_; }
    // Reads what is there without waiting: the bytes read, 0 when nothing, -1 when the line
    // is gone (the reason in `error`).
    long Read(unsigned char* buf, std::size_t cap, std::string& error);
    // How many chars wait to be read, without reading them; 0 when it cannot tell.
    std::size_t Waiting() const;

private:
    void Configure(int fd, int baud) const;

    PortLock lock_;
    std::string write_error_;
    int fd_ = -1;
    std::string path_;
    int baud_ = 9600;
};

}  // namespace powermon
