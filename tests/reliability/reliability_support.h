// Shared by the fault, durability and hostile-input tests: powermon and powermon-sim as child
// processes (tests/support/process.h), a strict reader of the event stream, checks that a text is
// safe to show on a terminal, and the timing of rounds as the events tell it.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "support/utf8.h"

namespace reltest {

using apptest::Child;
using apptest::Exit;
using apptest::read_file;
using apptest::Scratch;
using apptest::Sim;
using apptest::write_file;
using testsupport::valid_utf8;

// Upper bound of a run whose own length is bounded by --rounds or --seconds.
constexpr double kRunTimeout = 90;

// A site with short reply timeouts, so that lost replies cost little time.
constexpr int kTimeoutMs = 400;
inline std::string quick_site()
{
    return R"({"data_id": 1000, "timeout_ms": )" + std::to_string(kTimeoutMs) + R"(,
        "acSetting": [{"data_id": 1001}], "dcSetting": [{"data_id": 1002}], "rcSetting": {"data_id": 1000}})";
}

// Bytes a terminal would act on instead of showing: control characters other than newline
// and tab (ESC starts a sequence that can clear or rewrite the screen), DEL and malformed UTF-8.
inline std::string terminal_hazard(const std::string& s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            return "control byte " + std::to_string(c) + " at " + std::to_string(i);
        }
    }
    if (!valid_utf8(s)) return "malformed UTF-8";
    return {};
}

struct Events {
    std::vector<Json::Value> all;
    std::vector<std::string> bad_lines;  // lines that are not one valid JSON object in UTF-8

    std::vector<Json::Value> only(const std::string& name) const
    {
        std::vector<Json::Value> out;
        for (const auto& e : all) {
            if (e["event"].asString() == name) out.push_back(e);
        }
        return out;
    }
    // Times of the completed rounds.
    std::vector<double> round_times() const
    {
        std::vector<double> out;
        for (const auto& e : only("sequence_end")) {
            if (e["round"].asBool()) out.push_back(e["t"].asDouble());
        }
        return out;
    }
};

// Reads an event stream strictly: every line one JSON object with "event" and "t", UTF-8, with
// nothing after it; a file cut in the middle of its last line (a killed writer) may end early.
inline Events read_events(const std::string& path, bool allow_cut_last_line = false)
{
    Events ev;
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    const std::unique_ptr<Json::CharReader> r(b.newCharReader());
    const std::string text = read_file(path);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos && allow_cut_last_line) break;
        const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        Json::Value v;
        std::string err;
        if (!valid_utf8(line) || !r->parse(line.data(), line.data() + line.size(), &v, &err) || !v.isObject() ||
            !v["event"].isString() || !v["t"].isNumeric()) {
            ev.bad_lines.push_back(line);
            continue;
        }
        ev.all.push_back(v);
    }
    return ev;
}

// The nominal round time: the round gap plus a round's exchanges on an unpaced line.
inline double round_period(const std::vector<double>& rounds)
{
    std::vector<double> gaps;
    for (std::size_t i = 1; i < rounds.size(); ++i) gaps.push_back(rounds[i] - rounds[i - 1]);
    if (gaps.empty()) return 0;
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
}

// The first completed round at or after `t`, or -1.
inline double first_round_after(const Events& ev, double t)
{
    for (double r : ev.round_times()) {
        if (r >= t) return r;
    }
    return -1;
}

using Powermon = apptest::PowermonRun<static_cast<int>(kRunTimeout)>;

// Waits until `pred()` holds or `timeout_s` passed; returns pred().
template <typename Pred>
bool wait_for(Pred pred, double timeout_s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Counts the completed rounds in an event file that is still being written.
inline std::size_t rounds_so_far(const std::string& path)
{
    const std::string text = read_file(path);
    std::size_t n = 0;
    for (auto at = text.find("\"round\":true"); at != std::string::npos; at = text.find("\"round\":true", at + 1)) ++n;
    return n;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace reltest
