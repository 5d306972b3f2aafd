#include "app/http/http_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/common/errors.h"

namespace powermon {

namespace {
constexpr std::size_t kMinTokenChars = 16;
// A token is a line; a file longer than this is not a token file.
constexpr std::size_t kMaxTokenFileBytes = 4096;
}  // namespace

HttpAddress parse_http_address(const std::string& text)
{
    HttpAddress a;
    std::string port = text;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        std::string host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (!host.empty()) a.host = host;
    }
    const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    const long n = digits ? std::strtol(port.c_str(), nullptr, 10) : -1;
    if (n < 0 || n > 65535) throw ConfigError("--http " + text + ": expected [ADDR:]PORT with PORT from 0 to 65535");
    a.port = static_cast<int>(n);
    return a;
}

std::string read_token_file(const std::string& path)
{
    // Checked on the descriptor that is read, so the file cannot be swapped between the two.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw ConfigError("cannot read the control token file " + path + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw ConfigError("cannot read the control token file " + path + ": not a regular file");
    }
    // The token lets whoever holds it send commands to the unit: a file that other users may
    // read gives it away.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw ConfigError(fmt::format("control token file {}: other users may read it (mode {:04o}); "
                                      "make it readable by its owner alone (chmod 600)",
                                      path, st.st_mode & 07777));
    }
    std::string text(kMaxTokenFileBytes, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    if (n < 0) throw ConfigError("cannot read the control token file " + path + ": " + std::strerror(errno));
    text.resize(static_cast<std::size_t>(n));
    std::string token = text.substr(0, text.find('\n'));
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
    if (token.size() < kMinTokenChars) {
        throw ConfigError("control token file " + path + ": the token must have at least " +
                          std::to_string(kMinTokenChars) + " characters");
    }
    return token;
}

}  // namespace powermon
