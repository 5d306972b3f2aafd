/*
 * Turns JSON text into a checked site configuration, and a configuration into the starting state
 * that replies are built from. The file loader and the built-in default both go through
 * parse_site, which parses strictly, picks one of two file formats, fills gaps with defaults and
 * then builds every reply in the command table once to see that it fits a frame. That last check
 * calls make_state itself, so a configuration returned from here has already been expanded once.
 * The parsing helpers report bad input through one throwing function, and nothing is shared
 * between calls.
 */
#include "sim/site.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <json/json.h>

#include "host/bounded_file.h"
#include "host/json_comment.h"
#include "host/pmbus_frame.h"
#include "sim/replies.h"

namespace sim {
namespace {

// Host site files that only name their children get panels of this default content.
constexpr unsigned kHostSiteRectifiers = 3;
constexpr unsigned kHostSiteSolarModules = 2;

// Nominal values of the parameters and module readings the unit reports.
constexpr std::array<float, kAcParams> kAcParamValues = {280.0F, 180.0F, 55.0F, 45.0F, 60.0F};
constexpr std::array<float, kDcParams> kDcParamValues = {57.6F, 45.0F};

// Being [[noreturn]], this lets a function such as read_version end in a call to it without a
// return value. The origin comes first, so a message reads like "site file x.json: must hold a
// JSON object".
[[noreturn]] void fail(const std::string& origin, const std::string& what)
{
    throw std::runtime_error(origin + ": " + what);
}

Json::Value parse_json(const std::string& text, const std::string& origin)
{
    // Strict JSON, as powermon reads the same site file: no comments, no trailing commas, no
    // duplicate keys, nothing after the value.
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        // jsoncpp reports over several lines; the first says where and what.
        std::string first = errors.substr(0, errors.find('\n'));
        // The reader starts its error line with "* "; dropping it lets the text run on after the
        // prefix that fail adds.
        if (first.rfind("* ", 0) == 0) first.erase(0, 2);
        fail(origin, "not valid JSON: " + first);
    }
    // Runs only on text the reader has accepted. The scan gives the line number of a comment, or 0
    // when there is none, so 0 falls through to the return.
    if (const std::size_t line = host::json_comment_line(text)) {
        fail(origin, "not valid JSON: a comment on line " + std::to_string(line));
    }
    return root;
}

// Refuses misspelt keys, which would otherwise be ignored and leave a default in force unnoticed.
// A "comment" key is accepted in every object, since strict JSON has no other place for notes. The
// callers make sure that obj is an object first, because getMemberNames needs one.
void check_keys(const Json::Value& obj, std::initializer_list<const char*> known, const std::string& origin,
                const std::string& where)
{
    for (const auto& name : obj.getMemberNames()) {
        bool ok = name == "comment";
        for (const char* k : known) ok = ok || name == k;
        if (!ok) fail(origin, where + "unknown key \"" + name + "\"");
    }
}

unsigned read_count(const Json::Value& obj, const char* key, unsigned fallback, const std::string& origin,
                    const std::string& where)
{
    const Json::Value& v = obj[key];
    // Indexing a const value with an absent key yields null, so a missing key and an explicit null
    // both give the fallback.
    if (v.isNull()) return fallback;
    // The type test must come first: asInt64 throws on a text or a list. A number such as 3.0
    // counts as whole and passes, 2.5 does not.
    if (!v.isIntegral() || v.asInt64() < 0 || v.asInt64() > kMaxCount) {
        fail(origin, where + "\"" + key + "\" must be a whole number from 0 to " + std::to_string(kMaxCount));
    }
    return static_cast<unsigned>(v.asUInt());
}

float read_level(const Json::Value& obj, const char* key, float fallback, const std::string& origin,
                 const std::string& where)
{
    const Json::Value& v = obj[key];
    if (v.isNull()) return fallback;
    constexpr double kMaxLevel = 1.0e6;
    // Zero is refused as well as negative values, so a level cannot be switched off here. The
    // upper limit keeps the value well within the range of a float.
    if (!v.isNumeric() || !std::isfinite(v.asDouble()) || v.asDouble() <= 0.0 || v.asDouble() > kMaxLevel) {
        fail(origin, where + "\"" + key + "\" must be a positive number");
    }
    return static_cast<float>(v.asDouble());
}

std::uint8_t read_version(const Json::Value& v, std::uint8_t fallback, const std::string& origin)
{
    if (v.isNull()) return fallback;
    std::uint8_t out = fallback;
    // A number is taken at face value but a text is read as hex: 33 and "21" both give 0x21, while
    // the number 21 gives 0x15.
    if (v.isIntegral() && v.asInt64() >= 0 && v.asInt64() <= 0xFF) return static_cast<std::uint8_t>(v.asUInt());
    if (v.isString() && parse_version_text(v.asString(), out)) return out;
    fail(origin, "\"version\" must be a byte, as a number or a hex string such as \"21\"");
}

std::uint8_t read_address(const Json::Value& v, std::uint8_t fallback, const std::string& origin)
{
    if (v.isNull()) return fallback;
    if (!v.isIntegral() || v.asInt64() < 0 || v.asInt64() > 0xFF) {
        fail(origin, "\"address\" must be a whole number from 0 to 255");
    }
    return static_cast<std::uint8_t>(v.asUInt());
}

// Returns the length of an optional list, with 0 for a missing one, and bounds it because the
// counts on the line are single bytes. The entries themselves are not looked at.
unsigned list_size(const Json::Value& v, const char* key, const std::string& origin)
{
    if (v.isNull()) return 0;
    if (!v.isArray()) fail(origin, std::string("\"") + key + "\" must be a list");
    if (v.size() > kMaxCount) fail(origin, std::string("\"") + key + "\" has more than 255 entries");
    return v.size();
}

SiteConfig parse_host_site(const Json::Value& root, const std::string& origin)
{
    SiteConfig c;
    c.version = read_version(root["version"], c.version, origin);
    c.address = read_address(root["address"], c.address, origin);
    // Only the number of entries matters: two entries in "acSetting" give two panels with the
    // AcPanelConfig defaults, three inputs each. Other keys of a host file are not checked, as
    // they belong to the host.
    c.ac_panels.resize(list_size(root["acSetting"], "acSetting", origin));
    c.dc_panels.resize(list_size(root["dcSetting"], "dcSetting", origin));
    c.rectifiers = kHostSiteRectifiers;
    c.solar_modules = kHostSiteSolarModules;
    return c;
}

SiteConfig parse_sim_site(const Json::Value& root, const std::string& origin)
{
    check_keys(root, {"model", "version", "address", "ac_panels", "dc_panels", "rectifiers", "solar_modules"}, origin,
               "");
    SiteConfig c;
    const Json::Value& model = root["model"];
    if (!model.isNull()) {
        if (!model.isString()) fail(origin, "\"model\" must be a text");
        c.model = model.asString();
        // Counts bytes, not characters, so a name with non-ASCII letters in UTF-8 reaches the
        // limit sooner.
        if (c.model.size() > kModelFieldSize) {
            fail(origin, "\"model\" is longer than the unit's model field of " + std::to_string(kModelFieldSize) +
                             " bytes");
        }
    }
    c.version = read_version(root["version"], c.version, origin);
    c.address = read_address(root["address"], c.address, origin);

    const unsigned n_ac = list_size(root["ac_panels"], "ac_panels", origin);
    for (unsigned k = 0; k < n_ac; ++k) {
        const Json::Value& p = root["ac_panels"][k];
        const std::string where = "\"ac_panels\"[" + std::to_string(k) + "]: ";
        if (!p.isObject()) fail(origin, where + "must be an object");
        check_keys(p, {"inputs", "voltage", "frequency", "current"}, origin, where);
        AcPanelConfig a;
        // Each reader gets the member's own default as fallback, so {"inputs": 2} gives two inputs
        // at 220 V, 50 Hz and 15 A.
        a.inputs = read_count(p, "inputs", a.inputs, origin, where);
        a.voltage = read_level(p, "voltage", a.voltage, origin, where);
        a.frequency = read_level(p, "frequency", a.frequency, origin, where);
        a.current = read_level(p, "current", a.current, origin, where);
        c.ac_panels.push_back(a);
    }
    const unsigned n_dc = list_size(root["dc_panels"], "dc_panels", origin);
    for (unsigned k = 0; k < n_dc; ++k) {
        const Json::Value& p = root["dc_panels"][k];
        const std::string where = "\"dc_panels\"[" + std::to_string(k) + "]: ";
        if (!p.isObject()) fail(origin, where + "must be an object");
        check_keys(p, {"fuses", "batteries", "user_values", "user_alarms", "voltage", "current"}, origin, where);
        DcPanelConfig d;
        d.fuses = read_count(p, "fuses", d.fuses, origin, where);
        d.batteries = read_count(p, "batteries", d.batteries, origin, where);
        d.user_values = read_count(p, "user_values", d.user_values, origin, where);
        d.user_alarms = read_count(p, "user_alarms", d.user_alarms, origin, where);
        d.voltage = read_level(p, "voltage", d.voltage, origin, where);
        d.current = read_level(p, "current", d.current, origin, where);
        c.dc_panels.push_back(d);
    }
    // Unlike the host format, a site that leaves out the module counts has no modules.
    c.rectifiers = read_count(root, "rectifiers", 0, origin, "");
    c.solar_modules = read_count(root, "solar_modules", 0, origin, "");
    return c;
}

}  // namespace

// Every reply must fit in one frame: the 12-bit length field carries at most 4095 hex chars.
void check_replies_fit(const SiteConfig& c, const std::string& origin)
{
    const SiteState state = make_state(c);
    for (const CommandKind& k : command_table()) {
        const Reply r = build_reply(Command{k.group, k.type, k.sample_data}, state);
        if (r.info.size() > kMaxReplyInfo) {
            // std::hex stays in force on the stream, so std::dec has to come before the sizes.
            std::ostringstream s;
            s << "the site is too large for one frame: the reply to 0x" << std::hex << std::uppercase
              << unsigned{k.group} << "/0x" << unsigned{k.type} << std::dec << " would carry " << r.info.size()
              << " bytes, at most " << kMaxReplyInfo << " fit";
            fail(origin, s.str());
        }
    }
}

// Writes out only on success, so the caller's value survives a refusal. Four characters leave room
// for a prefix: "0x21" and "21" both give 33. "100" is 256 and is refused, and so is "2g", where
// the conversion stops before the end.
bool parse_version_text(const std::string& text, std::uint8_t& out)
{
    if (text.empty() || text.size() > 4) return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 16);
    if (end == nullptr || *end != '\0' || v < 0 || v > 0xFF) return false;
    out = static_cast<std::uint8_t>(v);
    return true;
}

SiteConfig default_site() { return parse_site(default_site_json(), "built-in default site"); }

SiteConfig parse_site(const std::string& json, const std::string& origin)
{
    const Json::Value root = parse_json(json, origin);
    if (!root.isObject()) fail(origin, "must hold a JSON object");
    // Any one of these keys selects the host format, which is why they must not appear in a
    // simulator site; there check_keys would not get to see them.
    const bool host_site = root.isMember("acSetting") || root.isMember("dcSetting") || root.isMember("rcSetting");
    SiteConfig c = host_site ? parse_host_site(root, origin) : parse_sim_site(root, origin);
    check_replies_fit(c, origin);
    return c;
}

SiteConfig load_site_file(const std::string& path)
{
    std::string text;
    try {
        // Parsing stays outside the try block, so only read failures are reported as "cannot be
        // read".
        text = host::read_bounded_file(path, kMaxConfigFileBytes);
    } catch (const std::exception& e) {
        fail("site file " + path, std::string("cannot be read: ") + e.what());
    }
    return parse_site(text, "site file " + path);
}

// Expands the counts into vectors of that length. What is not set here keeps the defaults of the
// state types: the change flags start raised, the control return code is 0 and modules carry no
// fault.
SiteState make_state(const SiteConfig& config)
{
    SiteState s;
    s.model = config.model;
    s.version = config.version;
    s.address = config.address;
    for (const AcPanelConfig& pc : config.ac_panels) {
        AcPanel p;
        AcInput in;
        in.a = in.b = in.c = pc.voltage;
        in.f = pc.frequency;
        p.inputs.assign(pc.inputs, in);
        p.ia = p.ib = p.ic = pc.current;
        s.ac.push_back(p);
    }
    for (const DcPanelConfig& pc : config.dc_panels) {
        DcPanel p;
        p.v = pc.voltage;
        p.i = pc.current;
        p.battery_i.assign(pc.batteries, 0.0F);
        p.user_values.assign(pc.user_values, 0.0F);
        p.fuses.assign(pc.fuses, alarm::kNormal);
        p.user_alarms.assign(pc.user_alarms, alarm::kNormal);
        s.dc.push_back(p);
    }
    s.rectifiers.assign(config.rectifiers, Module{});
    s.solar.assign(config.solar_modules, Module{});
    // The rectifier and solar groups start at the bus voltage of the first DC panel; without a DC
    // panel they take the default of 53.5.
    s.rc_voltage = config.dc_panels.empty() ? DcPanelConfig{}.voltage : config.dc_panels.front().voltage;
    s.solar_voltage = s.rc_voltage;
    s.ac_params = kAcParamValues;
    s.dc_params = kDcParamValues;
    // Battery and charging parameters; their meaning is the unit's, they only have to look real.
    for (std::size_t k = 0; k < kDcUserParams; ++k) s.dc_user_params[k] = 10.0F + static_cast<float>(k) * 2.5F;
    return s;
}

}  // namespace sim
