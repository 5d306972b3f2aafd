#include "app/line/port_lock.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/common/errors.h"
#include "app/common/unique_fd.h"

namespace powermon {

namespace {

const char* const kLockDirs[] = {"/run/lock", "/var/lock"};
// A holder that stops removes its file; taking a file that was just removed is tried again.
constexpr int kLockAttempts = 3;
// The pid as the convention writes it: right-aligned in ten characters, then a newline.
constexpr std::size_t kPidWidth = 10;

std::string errno_text() { return std::strerror(errno); }

bool writable_dir(const char* dir)
{
    struct stat st {};
    return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, W_OK) == 0;
}

std::string holder_of(int fd)
{
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return "another process";
    const long pid = std::strtol(buf, nullptr, 10);
    if (pid <= 0) return "another process";
    return "pid " + std::to_string(pid);
}

}  // namespace

std::string PortLock::Resolve(const std::string& path)
{
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) {
        throw PortError("cannot open serial port " + path + ": " + errno_text());
    }
    return buf;
}

std::string PortLock::FileName(const std::string& real_device)
{
    std::string name = real_device;
    const std::string dev = "/dev/";
    if (name.rfind(dev, 0) == 0) name.erase(0, dev.size());
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return "LCK.." + name;
}

PortLock::PortLock(const std::string& device) : device_(Resolve(device))
{
    const char* dir = nullptr;
    for (const char* d : kLockDirs) {
        if (writable_dir(d)) {
            dir = d;
            break;
        }
    }
    if (dir == nullptr) return;
    const std::string file = std::string(dir) + "/" + FileName(device_);
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd.valid())
            throw PortError("serial port " + device + ": cannot create lock file " + file + ": " + errno_text());
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            const std::string holder = holder_of(fd.get());
            if (err == EWOULDBLOCK) {
                throw PortError("serial port " + device + " is in use by " + holder + " (lock file " + file + ")");
            }
            errno = err;
            throw PortError("serial port " + device + ": cannot lock " + file + ": " + errno_text());
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) != 0 || ::stat(file.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            // The holder removed the file between our open and our lock: take the new one.
            continue;
        }
        std::string text = std::to_string(::getpid());
        text.insert(0, kPidWidth > text.size() ? kPidWidth - text.size() : 0, ' ');
        text += '\n';
        if (::ftruncate(fd.get(), 0) != 0 ||
            ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            throw PortError("serial port " + device + ": cannot write lock file " + file + ": " + errno_text());
        }
        fd_ = fd.release();
        file_ = file;
        return;
    }
    throw PortError("serial port " + device + ": lock file " + file + " keeps changing");
}

PortLock::~PortLock() { Release(); }

PortLock::PortLock(PortLock&& other) noexcept
    : fd_(other.fd_), file_(std::move(other.file_)), device_(std::move(other.device_))
{
    other.fd_ = -1;
    other.file_.clear();
}

PortLock& PortLock::operator=(PortLock&& other) noexcept
{
    if (this != &other) {
        Release();
        fd_ = other.fd_;
        file_ = std::move(other.file_);
        device_ = std::move(other.device_);
        other.fd_ = -1;
        other.file_.clear();
    }
    return *this;
}

void PortLock::Release()
{
    if (fd_ < 0) return;
    // Removed while still locked, so nobody takes a file that is about to go.
    ::unlink(file_.c_str());
    ::close(fd_);
    fd_ = -1;
    file_.clear();
}

}  // namespace powermon
