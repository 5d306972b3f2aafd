// Commands run to their end with their output kept, and waits, for the package's tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace pkgtest {

inline bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

struct Ran {
    int code = -1;  // -1: killed after the timeout
    std::string out, err;
};

// Runs a command to its end (at most `timeout_s`), its output kept in the scratch directory.
inline Ran run(const apptest::Scratch& s, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, double timeout_s = 120)
{
    static int n = 0;
    const std::string base = s / ("cmd" + std::to_string(++n));
    apptest::Child c(args, base + ".out", base + ".err", env);
    const apptest::Exit e = c.Wait(timeout_s);
    Ran r;
    r.code = e.finished ? e.code : -1;
    r.out = apptest::read_file(base + ".out");
    r.err = apptest::read_file(base + ".err");
    return r;
}

template <typename Pred>
bool wait_for(Pred pred, double timeout_s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// Completed rounds in an events file.
inline std::size_t rounds_in(const std::string& events)
{
    std::size_t n = 0;
    const std::string text = apptest::read_file(events);
    for (auto at = text.find("\"round\":true"); at != std::string::npos; at = text.find("\"round\":true", at + 1)) ++n;
    return n;
}

}  // namespace pkgtest
