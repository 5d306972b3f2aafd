// The site the simulated unit plays: what is installed (the configuration, read from a JSON site
// file) and what it reports right now (the state the replies are built from).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

// Fixed widths of the unit's user-defined blocks, as the KAVEX unit reports them.
constexpr std::size_t kModelFieldSize = 20;     // model name, padded with spaces
constexpr std::size_t kAcSwitchStates = 3;      // user-defined switch states of an AC panel
constexpr std::size_t kAcUserAlarms = 8;        // user-defined alarm bytes of an AC input
constexpr std::size_t kModuleValues = 7;        // user-defined analog values of a module
constexpr std::size_t kModuleStates = 6;        // user-defined state bytes of a module
constexpr std::size_t kModuleAlarms = 8;        // user-defined alarm bytes of a module
constexpr std::size_t kAcParams = 5;
constexpr std::size_t kDcParams = 2;
constexpr std::size_t kDcUserParams = 24;
constexpr unsigned kMaxCount = 255;             // every count on the line is one byte
// Site and scenario files are read whole up to this size; a larger one is refused unread.
constexpr std::size_t kMaxConfigFileBytes = std::size_t{1024} * 1024;

// ---------------------------------------------------------------------------------------------
// Configuration

struct AcPanelConfig {
    unsigned inputs = 3;
    float voltage = 220.0F;    // nominal input voltage
    float frequency = 50.0F;
    float current = 15.0F;     // nominal phase current
};

struct DcPanelConfig {
    unsigned fuses = 10;
    unsigned batteries = 2;    // battery-group currents reported
    unsigned user_values = 3;  // user-defined analog values reported
    unsigned user_alarms = 4;  // user-defined alarm states reported
    float voltage = 53.5F;     // bus voltage
    float current = 40.0F;     // load current
};

struct SiteConfig {
    std::string model = "KAVEX";
    std::uint8_t version = 0x21;
    std::uint8_t address = 1;
    std::vector<AcPanelConfig> ac_panels;
    std::vector<DcPanelConfig> dc_panels;
    unsigned rectifiers = 0;
    unsigned solar_modules = 0;
};

// The site of the bundled sim/sites/default.json, which is compiled in: one AC panel with three
// inputs, one DC panel with ten fuses, three rectifiers, two solar modules, model "KAVEX".
const std::string& default_site_json();
SiteConfig default_site();

// Reads a site from JSON text. `origin` names the source in error messages. Throws
// std::runtime_error with one line naming the problem. A host site file (with "acSetting" and
// "dcSetting") is accepted too: it gives one panel per configured child, with default contents.
SiteConfig parse_site(const std::string& json, const std::string& origin);
SiteConfig load_site_file(const std::string& path);
// Throws std::runtime_error (the line starts with `origin`) when a reply of the site would not
// fit in one frame.
void check_replies_fit(const SiteConfig& config, const std::string& origin);

// Reads a protocol version given as a number or as a hex string such as "21"; false when unusable.
bool parse_version_text(const std::string& text, std::uint8_t& out);

// ---------------------------------------------------------------------------------------------
// State

// Alarm state codes the unit reports for a measured value.
namespace alarm {
constexpr std::uint8_t kNormal = 0;
constexpr std::uint8_t kLow = 1;
constexpr std::uint8_t kHigh = 2;
constexpr std::uint8_t kMissing = 3;   // AC phase missing
constexpr std::uint8_t kFuseFault = 3; // a DC fuse state
constexpr std::uint8_t kModuleFault = 1;
}  // namespace alarm

struct AcInput {
    float a = 0, b = 0, c = 0, f = 0;
    std::uint8_t a_alert = 0, b_alert = 0, c_alert = 0, f_alert = 0;
    std::array<std::uint8_t, kAcUserAlarms> user_alarms{};
};

struct AcPanel {
    std::vector<AcInput> inputs;
    float ia = 0, ib = 0, ic = 0;
    std::uint8_t ia_alert = 0, ib_alert = 0, ic_alert = 0;
    std::array<std::uint8_t, kAcSwitchStates> switches{};
};

struct DcPanel {
    float v = 0, i = 0;
    std::vector<float> battery_i;
    std::vector<float> user_values;
    std::uint8_t v_alert = 0;
    std::vector<std::uint8_t> fuses;
    std::vector<std::uint8_t> user_alarms;
};

// A rectifier or solar module.
struct Module {
    float current = 0;
    std::array<float, kModuleValues> values{};
    std::array<std::uint8_t, 3> states{};  // on/off, current limit, float/equalise
    std::array<std::uint8_t, kModuleStates> user_states{};
    std::uint8_t fault = 0;
    std::array<std::uint8_t, kModuleAlarms> alarms{};
};

// What changed since the master last read a group's switch or alarm states: the data flag of the
// group's replies (0x10 switch states changed, 0x01 alarm states changed).
struct ChangeFlags {
    static constexpr std::uint8_t kSwitchChanged = 0x10;
    static constexpr std::uint8_t kAlarmChanged = 0x01;
    // A unit that has just come up reports everything as changed.
    bool switches = true;
    bool alarms = true;
    std::uint8_t byte() const
    {
        return static_cast<std::uint8_t>((switches ? kSwitchChanged : 0) | (alarms ? kAlarmChanged : 0));
    }
};

struct SiteState {
    std::string model;
    std::uint8_t version = 0x21;
    std::uint8_t address = 1;

    std::vector<AcPanel> ac;
    std::vector<DcPanel> dc;
    std::vector<Module> rectifiers;
    std::vector<Module> solar;
    float rc_voltage = 0;     // rectifier group value: output voltage
    float solar_voltage = 0;  // solar group value
    std::array<float, kAcParams> ac_params{};
    std::array<float, kDcParams> dc_params{};
    std::array<float, kDcUserParams> dc_user_params{};

    ChangeFlags ac_flags, rc_flags, dc_flags, solar_flags;

    // Return code of control replies: per control type byte, else the default.
    std::uint8_t control_rtn = 0;
    std::map<std::uint8_t, std::uint8_t> control_rtn_by_type;
};

// The state of a unit just switched on: every value at its nominal level, no alarm.
SiteState make_state(const SiteConfig& config);

}  // namespace sim
