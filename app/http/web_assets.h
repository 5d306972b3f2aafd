// The page's files (app/http/web), built into the program so it serves them itself: the page needs
// nothing from outside, neither the source tree nor the internet.
#pragma once

#include <cstddef>
#include <string>

namespace powermon {

struct WebAsset {
    const char* path;  // "/index.html"
    const char* type;  // media type
    const unsigned char* data;
    std::size_t size;
};

// Null when there is no such file.
const WebAsset* find_web_asset(const std::string& path);

}  // namespace powermon
