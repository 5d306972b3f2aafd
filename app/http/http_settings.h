// The status page's address and control token as the site file and the command line give them,
// read and checked before anything is served.
#pragma once

#include <string>

namespace powermon {

struct HttpAddress {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
};

// "PORT", "HOST:PORT", "[V6]:PORT"; the host defaults to 127.0.0.1. Throws ConfigError.
HttpAddress parse_http_address(const std::string& text);
// The control token from a file (its first line); throws ConfigError when it cannot be read or is
// shorter than 16 characters.
std::string read_token_file(const std::string& path);

}  // namespace powermon
