/*
 * Asks a unit on a serial line, or the built-in simulated one, what it consists of, prints the
 * answers and can write a site file from them. run_probe drives it: probe_unit fills a
 * ProbeResult, probe_report turns that into text, and probe_site and write_site turn it into a
 * checked file. Commands go one at a time through ProbeLine, which carries the protocol version
 * learnt from one reply into the next command. An unanswered or refused question normally becomes
 * a note and an empty optional, while a unit silent to the first question ends the probe with an
 * error.
 */
#include "app/startup/probe.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "app/common/errors.h"
#include "app/common/text_escape.h"
#include "app/line/serial_port.h"
#include "app/site/unit_counts.h"
#include "app/startup/builtin_unit.h"
#include "app/startup/options.h"
#include "host/pmbus_commands.h"
#include "host/pmbus_frame.h"

namespace powermon {

namespace {

constexpr std::uint8_t kAllUnits = 0xFF;  // the data byte that asks for every panel
constexpr std::uint8_t kVersionWithData = 0x21;
constexpr std::size_t kModelChars = 20;
// Upper bound of one wait on a silent line, so a stop request or a passed deadline is noticed
// within about 50 ms.
constexpr int kPollMs = 50;
// The settings a probed panel gets, those of the bundled example site.
constexpr double kAcDiffV = 5;
constexpr double kAcDiffI = 2;
constexpr double kDcDiffV = 0.5;
constexpr double kDcDiffI = 2;

// rtn is the reply frame's cid2, where zero means accepted. Ask hands back refusals too, so its
// caller has to look at rtn before using info.
struct Reply {
    std::uint8_t rtn = 0;
    std::vector<std::uint8_t> info;
};

// One command and its reply on the probe's line.
class ProbeLine {
public:
    // Keeps references to the port, the settings and the stop flag, so all three must outlive it.
    // The version starts as the site file's and is replaced by that of each accepted reply.
    ProbeLine(SerialPort& port, const SiteConfig& line, const std::atomic<bool>& stop)
        : port_(port), line_(line), version_(line.version), stop_(stop)
    {
    }

    std::uint8_t Version() const { return version_; }

    // Sends (group, type) and waits for a reply of that group from the unit's address; the
    // command is sent again when none comes within the timeout, `attempts` times in all.
    std::optional<Reply> Ask(std::uint8_t group, std::uint8_t type, const std::vector<std::uint8_t>& data,
                             int attempts)
    {
        for (int i = 0; i < attempts && !stop_.load(); ++i) {
            const std::string cmd = pmbus::encode(version_, line_.address, group, type, data.data(), data.size());
            // Drops what is left of a partial frame from an earlier attempt, which would otherwise
            // run into the new reply.
            decoder_.clear();
            if (port_.Write(reinterpret_cast<const unsigned char*>(cmd.data()), cmd.size(), line_.timeout_ms) < 0) {
                throw PortError("cannot write to " + port_.Path());
            }
            if (auto r = Await(group, cmd)) return r;
        }
        return std::nullopt;
    }

private:
    std::optional<Reply> Await(std::uint8_t group, const std::string& cmd)
    {
        // The deadline is per attempt: with a timeout of 1000 ms and 3 attempts, a silent unit
        // takes about 3 s to give up on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(line_.timeout_ms);
        std::optional<Reply> found;
        unsigned char buf[512];
        while (!found && !stop_.load() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{port_.Fd(), POLLIN, 0};
            ::poll(&p, 1, kPollMs);
            std::string error;
            const long n = port_.Read(buf, sizeof buf, error);
            if (n < 0) throw PortError("the line " + port_.Path() + " was lost: " + error);
            decoder_.feed(
                buf, static_cast<std::size_t>(n),
                [&](const char* body, std::size_t len) {
                    // One read can hold several frames; the first that matches is kept and the
                    // rest of them are ignored.
                    if (found) return;
                    // A line that echoes what we send shows our own command first.
                    if (cmd.size() == len + 2 && cmd.compare(1, len, body, len) == 0) return;
                    // A frame that fails to decode, or comes from another address or group, is
                    // skipped without ending the wait, so a good reply after line noise still
                    // counts.
                    pmbus::Frame f;
                    if (pmbus::decode_body(body, len, f) != pmbus::FrameError::None) return;
                    if (f.adr != line_.address || f.cid1 != group) return;
                    version_ = f.ver;  // later commands speak the version the unit answers with
                    found = Reply{f.cid2, std::move(f.info)};
                },
                [](pmbus::FrameError) {});
        }
        // Empty when the deadline passed or a stop was asked for; Ask tells the two apart by
        // reading the flag again.
        return found;
    }

    SerialPort& port_;
    const SiteConfig& line_;
    std::uint8_t version_;
    const std::atomic<bool>& stop_;
    pmbus::StreamDecoder decoder_;
};

std::string command_name(std::uint8_t group, std::uint8_t type) { return fmt::format("{:02X}/{:02X}", group, type); }

// The model field as a person reads it: without the padding, wire bytes escaped.
std::string model_text(const std::vector<std::uint8_t>& info)
{
    // A reply shorter than 20 bytes is taken whole, never read past its end.
    std::string m(info.begin(), info.begin() + static_cast<long>(std::min(info.size(), kModelChars)));
    while (!m.empty() && (m.back() == ' ' || m.back() == '\0')) m.pop_back();
    // Returned as received; probe_report escapes it when printing. A field of nothing but padding
    // gives an empty string, which still counts as told.
    return m;
}

// The site file gives the base and the command line overrides it. A baud of 0 and a negative
// address mean not given, so address 0 can be asked for.
SiteConfig line_settings(const ProbeOptions& o)
{
    SiteConfig line = load_site_file(o.config.empty() ? default_site_path(o.simulate) : o.config);
    if (o.baud != 0) {
        if (!is_supported_baud(o.baud)) throw ConfigError("--baud " + std::to_string(o.baud) + " is not supported");
        line.baud = o.baud;
    }
    if (o.address >= 0) line.address = static_cast<unsigned char>(o.address);
    return line;
}

// Keeps a reported count of zero, printed as 0, apart from a question that got no usable answer.
std::string known(const std::optional<unsigned>& n) { return n ? std::to_string(*n) : "not told"; }

}  // namespace

ProbeResult probe_unit(const ProbeOptions& o, const std::atomic<bool>& stop)
{
    ProbeResult r;
    r.line = line_settings(o);
    r.port = !o.port.empty() ? o.port : r.line.port;
    // Declared before the port so that it is destroyed after it: the simulated terminal exists as
    // long as the port is open on it.
    std::unique_ptr<BuiltInUnit> unit;
    if (!o.simulate && r.port.empty()) throw no_port_given();
    if (o.simulate) {
        unit = std::make_unique<BuiltInUnit>(r.line, "");
        r.port = unit->Port();
        r.built_in = true;
    }
    SerialPort port;
    port.Open(r.port, r.line.baud);
    ProbeLine line(port, r.line, stop);
    // At least one attempt, as Ask would send nothing for zero and the unit would look silent.
    const int attempts = o.attempts < 1 ? 1 : o.attempts;

    // Each answer is taken as it comes, whatever the site file says: that is what is asked.
    auto ask = [&](std::uint8_t group, std::uint8_t type, const std::vector<std::uint8_t>& data) -> std::optional<Reply> {
        auto reply = line.Ask(group, type, data, attempts);
        if (!reply) {
            r.notes.push_back("no reply to " + command_name(group, type));
        } else if (reply->rtn != 0) {
            r.notes.push_back(
                fmt::format("{} refused with return code 0x{:02X}", command_name(group, type), reply->rtn));
            // A refusal is turned into an empty result, so the code below has one case to handle;
            // the note keeps the difference.
            reply.reset();
        }
        return reply;
    };

    namespace group = pmbus::group;
    const std::uint8_t analog = pmbus::type::kAnalog;
    if (auto m = ask(group::kAc, pmbus::type::kInfo, {})) r.model = model_text(m->info);
    // Tested before the silence check below, so an interrupted first question is not reported as a
    // wiring fault.
    if (stop.load()) {
        r.interrupted = true;
        return r;
    }
    // Only silence is fatal here. A refusal also leaves the model empty, but it proves that a unit
    // is answering, and the probe goes on.
    if (!r.model && r.notes.size() == 1 && r.notes[0].rfind("no reply", 0) == 0) {
        throw PortError(fmt::format("no reply from the unit on {} (address {}, {} baud): check the wiring, the baud "
                                    "rate and the address",
                                    r.port, r.line.address, r.line.baud));
    }
    if (auto ac = ask(group::kAc, analog, {kAllUnits})) {
        r.ac_panels = panels_in_reply(ac->info.data(), ac->info.size());
        r.ac_inputs = ac_inputs_in_reply(ac->info.data(), ac->info.size());
    }
    if (auto rc = ask(group::kRc, analog, {})) r.rectifiers = modules_in_reply(rc->info.data(), rc->info.size());
    std::vector<std::uint8_t> dc_data;
    // Read after the earlier questions, so it is the version the unit answered with, if it did,
    // and not merely the configured one. Only version 0x21 gets the data byte here; others get an
    // empty command.
    if (line.Version() == kVersionWithData) dc_data.push_back(kAllUnits);
    if (auto dc = ask(group::kDc, analog, dc_data)) r.dc_panels = panels_in_reply(dc->info.data(), dc->info.size());
    if (auto solar = ask(group::kSolar, analog, {})) {
        r.solar_modules = modules_in_reply(solar->info.data(), solar->info.size());
    }
    // Stored last, so the report and the site file carry the version the unit speaks.
    r.line.version = line.Version();
    r.interrupted = stop.load();
    return r;
}

std::string probe_report(const ProbeResult& r)
{
    std::string out = fmt::format("{} on {} (address {}, {} baud, protocol version 0x{:02X})\n",
                                  r.built_in ? "the built-in simulated unit" : "unit", terminal_text(r.port),
                                  r.line.address, r.line.baud, r.line.version);
    out += fmt::format("  model          {}\n", r.model ? terminal_text(*r.model) : "not told");
    std::string inputs;
    for (std::size_t i = 0; i < r.ac_inputs.size(); ++i) {
        inputs += (i == 0 ? "" : ", ") + std::to_string(r.ac_inputs[i]);
    }
    // Two panels with inputs 1 and 3 give "2 (inputs on each: 1, 3)". An empty input list shows as
    // "?", and zero panels get no bracket.
    out += fmt::format("  AC panels      {}{}\n", known(r.ac_panels),
                       r.ac_panels && *r.ac_panels > 0 ? " (inputs on each: " + (inputs.empty() ? "?" : inputs) + ")"
                                                       : "");
    out += fmt::format("  DC panels      {}\n", known(r.dc_panels));
    out += fmt::format("  rectifiers     {}\n", known(r.rectifiers));
    out += fmt::format("  solar modules  {}\n", known(r.solar_modules));
    for (const auto& n : r.notes) out += "  note: " + n + "\n";
    if (r.interrupted) out += "  interrupted: the counts not told yet are missing\n";
    return out;
}

std::string probe_site(const ProbeResult& r, unsigned int base)
{
    // A count of zero passes and gives an empty list; only an untold count stops the file.
    if (!r.ac_panels || !r.dc_panels) {
        throw ConfigError(std::string("the unit did not tell how many ") + (!r.ac_panels ? "AC" : "DC") +
                          " panels it has, so no site file is written");
    }
    // Laid out as the bundled example site: one line a setting, one line a panel.
    std::string out = "{\n";
    out += fmt::format("  \"data_id\": {},\n", base);
    // Left out for the built-in unit, whose terminal is gone once probe_unit has returned.
    if (!r.built_in) out += "  \"port\": " + json_quote(r.port) + ",\n";
    out += fmt::format("  \"baud\": {},\n  \"address\": {},\n  \"version\": \"{:02X}\",\n  \"timeout_ms\": {},\n",
                       r.line.baud, r.line.address, r.line.version, r.line.timeout_ms);
    // Shared by both panel lists, so ids run on without repeating: base 100 with two AC panels and
    // one DC panel gives 101 and 102, then 103. Wider than base, so counting up from its largest
    // value does not wrap.
    unsigned long long next = base;
    auto panels = [&](const char* key, unsigned n, double diff_v, double diff_i) {
        out += fmt::format("  \"{}\": [", key);
        for (unsigned i = 0; i < n; ++i) {
            out += fmt::format("{}\n    {{ \"data_id\": {}, \"appSetting\": {{ \"diff_v\": {}, \"diff_i\": {} }} }}",
                               i == 0 ? "" : ",", ++next, diff_v, diff_i);
        }
        out += n == 0 ? "],\n" : "\n  ],\n";
    };
    panels("acSetting", *r.ac_panels, kAcDiffV, kAcDiffI);
    panels("dcSetting", *r.dc_panels, kDcDiffV, kDcDiffI);
    // The rectifiers take the base id itself, the same as the site's own data_id.
    out += fmt::format("  \"rcSetting\": {{ \"data_id\": {} }}\n}}\n", base);
    return out;
}

namespace {

void write_site(const std::string& path, const std::string& text, bool force)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // Refused before anything is written, so an existing file stays as it was.
    if (!force && fs::exists(path, ec)) {
        throw ConfigError("site file " + path + " exists; give --force to replace it");
    }
    // What powermon would refuse is not written.
    parse_site_text(text, path);
    // Written beside it and renamed, so an interrupted probe leaves no half file.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // Pushes buffered text out before the test, so a full disk is noticed here; a failed open
        // shows up in the same test.
        out.flush();
        if (!out) throw ConfigError("cannot write " + tmp);
    }
    // The stream is closed by now, and both names share a directory, so the rename replaces the
    // old file in one step.
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw ConfigError("cannot write site file " + path);
    }
}

}  // namespace

int run_probe(const ProbeOptions& o, const std::atomic<bool>& stop)
{
    const ProbeResult r = probe_unit(o, stop);
    std::cout << probe_report(r) << std::flush;
    // The partial report has been printed, but no site file is made from counts that may be
    // incomplete, and the exit code says failed.
    if (r.interrupted) {
        if (!o.write.empty()) std::cerr << "powermon: probe interrupted; " << terminal_text(o.write) << " not written\n";
        return static_cast<int>(ExitCode::Failed);
    }
    if (!o.write.empty()) {
        // Panel ids count up from the data_id of the site file the probe was started with.
        write_site(o.write, probe_site(r, r.line.data_id), o.force);
        std::cout << "wrote " << terminal_text(o.write) << ": run powermon --config " << terminal_text(o.write)
                  << std::endl;
    }
    return static_cast<int>(ExitCode::Ok);
}

}  // namespace powermon
