// Reading a configuration file (a site file, a scenario) whole, with a size limit. Only a regular
// file is read: a FIFO, a device such as /dev/zero or a directory is refused before the first
// read, so a start never blocks on it or reads without end.
#pragma once

#include <cstddef>
#include <string>

namespace host {

// The file's bytes; throws std::runtime_error with the reason alone ("not a regular file",
// "larger than N bytes", the system's error text), for the caller to name the file in its words.
std::string read_bounded_file(const std::string& path, std::size_t max_bytes);

}  // namespace host
