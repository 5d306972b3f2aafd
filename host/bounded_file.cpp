#include "host/bounded_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

// Closes the descriptor however the read is left.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void fail_errno() { throw std::runtime_error(std::strerror(errno)); }

}  // namespace

std::string read_bounded_file(const std::string& path, std::size_t max_bytes)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file ignores it.
    const Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (f.fd < 0) fail_errno();
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) fail_errno();
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file");
    const auto too_large = [max_bytes] {
        return std::runtime_error("larger than " + std::to_string(max_bytes) + " bytes");
    };
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) throw too_large();
    std::string text;
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // The size is read again to its end: a file that grows meanwhile is still bounded.
    for (;;) {
        if (got == text.size()) {
            if (text.size() > max_bytes) throw too_large();
            text.resize(text.size() + 4096);
        }
        const ssize_t n = ::read(f.fd, &text[got], text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno();
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (got > max_bytes) throw too_large();
    return text;
}

}  // namespace host
