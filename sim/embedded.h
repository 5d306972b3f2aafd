// The simulated unit built into another program: it opens a pseudo-terminal and serves it on a
// thread of its own until it is destroyed. The host program starts one when no port is given.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace sim {

// A site or scenario file the unit cannot use: the caller's configuration is at fault, not the line.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct EmbeddedOptions {
    std::string site_file;      // empty: the built-in default site
    std::string scenario_file;  // empty: no scenario
    unsigned char address = 1;  // these two replace the site file's
    unsigned char version = 0x21;
    bool pace = false;          // write at the line's real speed
    int baud = 9600;
    int response_delay_ms = 0;
};

class EmbeddedUnit {
public:
    // Opens a pseudo-terminal and serves it on its own thread; throws FileError for a bad site or
    // scenario file and std::runtime_error when there is no pseudo-terminal, each with a clear message.
    explicit EmbeddedUnit(const EmbeddedOptions& options);
    // Stops the thread and closes the terminal.
    ~EmbeddedUnit();
    EmbeddedUnit(const EmbeddedUnit&) = delete;
    EmbeddedUnit& operator=(const EmbeddedUnit&) = delete;

    // Path of the terminal to open, e.g. /dev/pts/7.
    const std::string& port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
