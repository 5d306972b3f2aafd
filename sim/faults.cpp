/*
 * Turns fault rules written as text into FaultRule values and decides which faults strike at a
 * given moment. parse_fault_rule cuts the text apart, looks the name up in one table shared with
 * the messages, and reports a problem by throwing. FaultPlan::draw then goes through the stored
 * rules in order, taking random numbers from the caller's generator, so the order of the rules
 * affects a seeded run.
 */
#include "sim/faults.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace sim {
namespace {

// Indexed by the value of Fault, so the order must match the enum. A missing entry would still
// compile and leave a null pointer.
constexpr std::array<const char*, kFaultCount> kNames = {
    "chksum",          "lchksum", "drop",        "late",        "garbage",
    "foreign_address", "silence", "wrong_count", "wrong_group", "flag_clear",
};

[[noreturn]] void bad(const std::string& text, const std::string& why)
{
    throw std::runtime_error("fault \"" + text + "\": " + why);
}

bool read_number(const std::string& text, double& out)
{
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    // The whole text must be a number, so "12x" fails. The finite check matters to the callers:
    // nan would pass their range checks, since comparisons with it are false.
    return end != nullptr && *end == '\0' && std::isfinite(out);
}

}  // namespace

const char* fault_name(Fault f) { return kNames[static_cast<std::size_t>(f)]; }

std::optional<Fault> fault_from_name(const std::string& name)
{
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (name == kNames[i]) return static_cast<Fault>(i);
    }
    return std::nullopt;
}

std::string fault_names()
{
    std::string s;
    for (const char* n : kNames) {
        if (!s.empty()) s += ", ";
        s += n;
    }
    return s;
}

FaultRule parse_fault_rule(const std::string& text)
{
    std::string name = text;
    std::string rate_text;
    std::string window_text;
    // The window is cut off first, then the rate: "drop=0.5@10-20" gives window "10-20", then rate
    // "0.5" and name "drop".
    const auto at = name.find('@');
    if (at != std::string::npos) {
        window_text = name.substr(at + 1);
        name.erase(at);
        if (window_text.empty()) bad(text, "the window after @ is empty; write FROM-TO in seconds");
    }
    const auto eq = name.find('=');
    if (eq != std::string::npos) {
        rate_text = name.substr(eq + 1);
        name.erase(eq);
        if (rate_text.empty()) bad(text, "the rate after = is empty");
    }
    const auto fault = fault_from_name(name);
    if (!fault) bad(text, "unknown fault \"" + name + "\"; the faults are " + fault_names());
    FaultRule rule;
    rule.fault = *fault;
    if (!rate_text.empty()) {
        if (!read_number(rate_text, rule.rate) || rule.rate < 0.0 || rule.rate > 1.0) {
            bad(text, "the rate must be a number from 0 to 1");
        }
    }
    if (!window_text.empty()) {
        const auto dash = window_text.find('-', 1);
        double from = 0;
        double to = 0;
        if (dash == std::string::npos || !read_number(window_text.substr(0, dash), from) ||
            !read_number(window_text.substr(dash + 1), to) || from < 0 || to <= from) {
            bad(text, "the window must be FROM-TO in seconds, FROM at least 0 and TO after it");
        }
        rule.from_s = from;
        rule.to_s = to;
    }
    return rule;
}

FaultPlan::Draw FaultPlan::draw(double now_s, std::mt19937& rng) const
{
    Draw d;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (const FaultRule& r : rules_) {
        const bool windowed = r.from_s.has_value();
        // from_s and to_s must be set together, as to_s is read without a check.
        if (windowed && (now_s < *r.from_s || now_s >= *r.to_s)) continue;
        // A rate of 1 draws nothing, so windows do not disturb the sequence of random numbers.
        if (r.rate < 1.0 && !(chance(rng) < r.rate)) continue;
        set(d.faults, r.fault);
        if (r.fault == Fault::Silence && !windowed) d.silence_by_rate = true;
    }
    return d;
}

}  // namespace sim
