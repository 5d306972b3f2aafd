// The lock that keeps a serial device to one process: the conventional lock file LCK..NAME in
// /run/lock (or /var/lock), holding the user's pid as ten characters and a newline, so that a
// second powermon, or any program that honours these files, can name the process in the way.
// The file is also flock'ed while held: a lock left behind by a process that died (SIGKILL, a
// power cut) is free again at once and is simply taken over.
#pragma once

#include <string>

namespace powermon {

class PortLock {
public:
    PortLock() = default;
    // Takes the lock of the device at `device` (a symbolic link is followed, so every name of
    // one device shares one lock). Throws PortError naming the holder's pid when another
    // process holds it. Where no lock directory can be written it holds nothing.
    explicit PortLock(const std::string& device);
    ~PortLock();
    PortLock(PortLock&& other) noexcept;
    PortLock& operator=(PortLock&& other) noexcept;
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // The device a path names, with links resolved; throws PortError when there is none.
    static std::string Resolve(const std::string& path);
    // The lock file for a device: "LCK..ttyUSB0" for /dev/ttyUSB0, "LCK..pts_3" for /dev/pts/3.
    static std::string FileName(const std::string& real_device);
    // The lock file held, or empty.
    const std::string& File() const { return file_; }
    // The device the lock was taken for, with links resolved.
    const std::string& Device() const { return device_; }

private:
    void Release();

    int fd_ = -1;
    std::string file_;
    std::string device_;
};

}  // namespace powermon
