// Helpers of the simulator's tests: small sites, a clock the test moves, and the project's own
// codec to read back what the unit wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/pmbus_frame.h"
#include "sim/site.h"
#include "sim/unit.h"

namespace simtest {

inline sim::SiteConfig site(unsigned ac_panels, unsigned inputs, unsigned dc_panels, unsigned rectifiers,
                            unsigned solar)
{
    sim::SiteConfig c;
    for (unsigned k = 0; k < ac_panels; ++k) {
        sim::AcPanelConfig a;
        a.inputs = inputs;
        c.ac_panels.push_back(a);
    }
    c.dc_panels.resize(dc_panels);
    c.rectifiers = rectifiers;
    c.solar_modules = solar;
    return c;
}

// What came out of the unit, read with the project's stream decoder.
struct Seen {
    std::vector<pmbus::Frame> frames;
    std::vector<std::string> errors;  // reason names of frames that did not decode
    std::size_t bytes_before_soi = 0; // of the first output
};

inline Seen read_back(const std::vector<sim::Output>& outputs)
{
    Seen seen;
    pmbus::StreamDecoder decoder;
    for (const sim::Output& o : outputs) {
        if (&o == &outputs.front()) seen.bytes_before_soi = o.bytes.find(pmbus::kSoi);
        decoder.feed(
            reinterpret_cast<const std::uint8_t*>(o.bytes.data()), o.bytes.size(),
            [&](const char* body, std::size_t n) {
                pmbus::Frame f;
                const pmbus::FrameError e = pmbus::decode_body(body, n, f);
                if (e == pmbus::FrameError::None) {
                    seen.frames.push_back(f);
                } else {
                    seen.errors.emplace_back(pmbus::reason_name(e));
                }
            },
            [&](pmbus::FrameError e) { seen.errors.emplace_back(pmbus::reason_name(e)); });
    }
    return seen;
}

inline std::string command(std::uint8_t group, std::uint8_t type, std::vector<std::uint8_t> data = {},
                           std::uint8_t ver = 0x21, std::uint8_t adr = 0x01)
{
    return pmbus::encode(ver, adr, group, type, data.data(), data.size());
}

// A unit on a clock the test moves by hand.
struct TestUnit {
    std::int64_t now_ms = 0;
    sim::Unit unit;

    explicit TestUnit(const sim::SiteConfig& s, sim::Scenario scenario = {}, sim::UnitOptions options = {})
        : unit(s, std::move(scenario), std::move(options), [this] { return now_ms; })
    {
    }

    std::vector<sim::Output> send(const std::string& bytes)
    {
        return unit.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    Seen ask(std::uint8_t group, std::uint8_t type, std::vector<std::uint8_t> data = {})
    {
        return read_back(send(command(group, type, std::move(data))));
    }
};

}  // namespace simtest
