#include "sim/replies.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Head of the per-unit replies (AC and DC): data flag, number of panels.
constexpr int kUnitCountOffset = 1;
// Head of the module replies (rectifier and solar analog values): data flag, group value (4),
// module count.
constexpr int kModuleCountOffsetAnalog = 5;
// Head of the module state and alarm replies: data flag, module count.
constexpr int kModuleCountOffsetStates = 1;
// Further switch alarm states per AC input: the KAVEX unit reports none.
constexpr std::uint8_t kAcFurtherSwitchStates = 0;
// User-defined analog values per AC input: none.
constexpr std::uint8_t kAcInputUserValues = 0;
// Air-switch states of an AC panel: none.
constexpr std::uint8_t kAcAirSwitches = 0;
// Branch currents of a DC panel: none.
constexpr std::uint8_t kDcBranches = 0;
// User-defined AC parameters: none.
constexpr std::uint8_t kAcUserParams = 0;

void put_byte(Bytes& out, std::size_t v) { out.push_back(static_cast<std::uint8_t>(v)); }

template <std::size_t N>
void put_bytes(Bytes& out, const std::array<std::uint8_t, N>& a)
{
    out.insert(out.end(), a.begin(), a.end());
}

void put_bytes(Bytes& out, const std::vector<std::uint8_t>& v) { out.insert(out.end(), v.begin(), v.end()); }

bool is_group_data_ok(const Command& c, Reply& refusal)
{
    if (c.data.empty()) return true;
    if (c.data.size() > 1) {
        refusal.rtn = rtn::kFormat;
        return false;
    }
    if (c.data[0] != kAllUnits) {
        refusal.rtn = rtn::kData;
        return false;
    }
    return true;
}

// Model (0x40/0x51): the model name, padded with spaces to its 20-byte field.
//   4B 41 56 45 58 20 20 ... 20
//   K  A  V  E  X  padding to byte 19
Reply model_reply(const SiteState& s)
{
    Reply r;
    r.info.assign(kModelFieldSize, ' ');
    std::copy_n(s.model.begin(), std::min(s.model.size(), kModelFieldSize), r.info.begin());
    return r;
}

// AC analog values (0x40/0x41); a panel with one input (13 + 17 x m bytes a panel):
//   11 01 01 00005C43 00005D43 00805B43 00004842 00 00002041 00002841 00003041
//   |  |  |  |        |        |        |        |  |        |        phase C current
//   |  |  |  |        |        |        |        |  |        phase B current
//   |  |  |  |        |        |        |        |  phase A current
//   |  |  |  |        |        |        |        p = 0 user-defined values of the input
//   |  |  |  voltage AB/A, BC/B, CA/C, frequency of the input (floats, LSB first)
//   |  |  m = inputs of the panel
//   |  panels
//   data flag
Reply ac_analog(const SiteState& s)
{
    Reply r;
    put_byte(r.info, s.ac_flags.byte());
    put_byte(r.info, s.ac.size());
    for (const AcPanel& p : s.ac) {
        put_byte(r.info, p.inputs.size());
        for (const AcInput& in : p.inputs) {
            put_float(r.info, in.a);
            put_float(r.info, in.b);
            put_float(r.info, in.c);
            put_float(r.info, in.f);
            put_byte(r.info, kAcInputUserValues);
        }
        put_float(r.info, p.ia);
        put_float(r.info, p.ib);
        put_float(r.info, p.ic);
    }
    return r;
}

// AC switch states (0x40/0x43), 5 bytes a panel:
//   10 01 00 03 00 00 00
//   |  |  |  |  three user-defined switch states
//   |  |  |  p = 3
//   |  |  m = 0 air-switch states
//   |  panels
//   data flag
Reply ac_switch(const SiteState& s)
{
    Reply r;
    put_byte(r.info, s.ac_flags.byte());
    put_byte(r.info, s.ac.size());
    for (const AcPanel& p : s.ac) {
        put_byte(r.info, kAcAirSwitches);
        put_byte(r.info, kAcSwitchStates);
        put_bytes(r.info, p.switches);
    }
    return r;
}

// AC alarm states (0x40/0x44), 4 + 14 x m bytes a panel; one input:
//   01 01 01 02 00 00 00 00 08 0500000000000000 00 01 00
//   |  |  |  |           |  |  |                phase A, B, C current alarm states
//   |  |  |  |           |  |  eight user-defined alarm bytes of the input
//   |  |  |  |           |  p = 8
//   |  |  |  |           m = 0 further switch alarm states
//   |  |  |  voltage AB/A, BC/B, CA/C and frequency alarm states (1 low, 2 high, 3 missing)
//   |  |  inputs of the panel
//   |  panels
//   data flag
Reply ac_alarm(const SiteState& s)
{
    Reply r;
    put_byte(r.info, s.ac_flags.byte());
    put_byte(r.info, s.ac.size());
    for (const AcPanel& p : s.ac) {
        put_byte(r.info, p.inputs.size());
        for (const AcInput& in : p.inputs) {
            put_byte(r.info, in.a_alert);
            put_byte(r.info, in.b_alert);
            put_byte(r.info, in.c_alert);
            put_byte(r.info, in.f_alert);
            put_byte(r.info, kAcFurtherSwitchStates);
            put_byte(r.info, kAcUserAlarms);
            put_bytes(r.info, in.user_alarms);
        }
        put_byte(r.info, p.ia_alert);
        put_byte(r.info, p.ib_alert);
        put_byte(r.info, p.ic_alert);
    }
    return r;
}

// AC parameters (0x40/0x46), no data flag:
//   00008C43 00003443 00005C42 00003442 00007042 00
//   five parameter values (floats)              P = 0 user-defined values
Reply ac_params(const SiteState& s)
{
    Reply r;
    for (float v : s.ac_params) put_float(r.info, v);
    put_byte(r.info, kAcUserParams);
    return r;
}

// DC analog values (0x42/0x41), 11 + 4 x (M + N + P) bytes a panel:
//   01 01 00005642 00002042 02 0000003F 0000003F 00 03 ...
//   |  |  |        |        |  |                 |  |  P user-defined values (floats)
//   |  |  |        |        |  |                 |  P
//   |  |  |        |        |  |                 N = 0 branch currents
//   |  |  |        |        |  M battery-group currents (floats)
//   |  |  |        |        M
//   |  |  |        total load current
//   |  |  output voltage
//   |  panels
//   data flag
Reply dc_analog(const SiteState& s)
{
    Reply r;
    put_byte(r.info, s.dc_flags.byte());
    put_byte(r.info, s.dc.size());
    for (const DcPanel& p : s.dc) {
        put_float(r.info, p.v);
        put_float(r.info, p.i);
        put_byte(r.info, p.battery_i.size());
        for (float v : p.battery_i) put_float(r.info, v);
        put_byte(r.info, kDcBranches);
        put_byte(r.info, p.user_values.size());
        for (float v : p.user_values) put_float(r.info, v);
    }
    return r;
}

// DC alarm states (0x42/0x44), 3 + M + P bytes a panel:
//   01 01 00 0A 00 00 00 03 00 00 00 00 00 00 04 00 00 00 00
//   |  |  |  |  |                             |  P user-defined alarm states
//   |  |  |  |  |                             P
//   |  |  |  |  fuse states (3 = fuse fault)
//   |  |  |  M fuses
//   |  |  output-voltage state (1 low, 2 high)
//   |  panels
//   data flag
Reply dc_alarm(const SiteState& s)
{
    Reply r;
    put_byte(r.info, s.dc_flags.byte());
    put_byte(r.info, s.dc.size());
    for (const DcPanel& p : s.dc) {
        put_byte(r.info, p.v_alert);
        put_byte(r.info, p.fuses.size());
        put_bytes(r.info, p.fuses);
        put_byte(r.info, p.user_alarms.size());
        put_bytes(r.info, p.user_alarms);
    }
    return r;
}

// DC parameters (0x42/0x46), no data flag:
//   6666 6642 0000 3442 18 ...
//   two parameter values   P = 24 user-defined values (floats)
Reply dc_params(const SiteState& s)
{
    Reply r;
    for (float v : s.dc_params) put_float(r.info, v);
    put_byte(r.info, kDcUserParams);
    for (float v : s.dc_user_params) put_float(r.info, v);
    return r;
}

// Module analog values, rectifier (0x41/0x41) or solar (0x43/0x41), 33 bytes a module:
//   01 00005642 03 0000A040 07 ...
//   |  |        |  |        |  seven user-defined values (floats)
//   |  |        |  |        p = 7
//   |  |        |  the module's current
//   |  |        M modules
//   |  group value (output voltage)
//   data flag
Reply module_analog(const ChangeFlags& flags, float group_value, const std::vector<Module>& modules)
{
    Reply r;
    put_byte(r.info, flags.byte());
    put_float(r.info, group_value);
    put_byte(r.info, modules.size());
    for (const Module& m : modules) {
        put_float(r.info, m.current);
        put_byte(r.info, kModuleValues);
        for (float v : m.values) put_float(r.info, v);
    }
    return r;
}

// Module states, rectifier (0x41/0x43) or solar (0x43/0x43), 10 bytes a module:
//   10 03 00 00 00 06 00 00 00 00 00 00
//   |  |  |        |  six user-defined state bytes
//   |  |  |        p = 6
//   |  |  on/off, current limit, float/equalise
//   |  M modules
//   data flag
Reply module_states(const ChangeFlags& flags, const std::vector<Module>& modules)
{
    Reply r;
    put_byte(r.info, flags.byte());
    put_byte(r.info, modules.size());
    for (const Module& m : modules) {
        put_bytes(r.info, m.states);
        put_byte(r.info, kModuleStates);
        put_bytes(r.info, m.user_states);
    }
    return r;
}

// Module alarms, rectifier (0x41/0x44) or solar (0x43/0x44), 10 bytes a module:
//   01 03 00 08 80 00 00 00 00 00 00 00
//   |  |  |  |  eight user-defined alarm bytes (0x80 communication lost, 0x81 fault, ...)
//   |  |  |  p = 8
//   |  |  fault (1 = fault)
//   |  M modules
//   data flag
Reply module_alarms(const ChangeFlags& flags, const std::vector<Module>& modules)
{
    Reply r;
    put_byte(r.info, flags.byte());
    put_byte(r.info, modules.size());
    for (const Module& m : modules) {
        put_byte(r.info, m.fault);
        put_byte(r.info, kModuleAlarms);
        put_bytes(r.info, m.alarms);
    }
    return r;
}

// Control (0x43/0x45): the data is the control type byte and its argument; the reply has no
// info, only its return code.
Reply control_reply(const Command& c, const SiteState& s)
{
    Reply r;
    if (c.data.size() != kControlDataSize) {
        r.rtn = rtn::kFormat;
        return r;
    }
    const std::uint8_t control_type = c.data[0];
    if (std::find(kControlTypes.begin(), kControlTypes.end(), control_type) == kControlTypes.end()) {
        r.rtn = rtn::kData;
        return r;
    }
    const auto it = s.control_rtn_by_type.find(control_type);
    r.rtn = it != s.control_rtn_by_type.end() ? it->second : s.control_rtn;
    return r;
}

Reply unknown() { return Reply{rtn::kCid2, {}}; }

}  // namespace

void put_float(std::vector<std::uint8_t>& out, float v)
{
    std::uint32_t u = 0;
    static_assert(sizeof u == sizeof v, "float is IEEE 754 single precision");
    std::memcpy(&u, &v, sizeof u);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((u >> (8 * i)) & 0xFF));
}

std::string command_name(std::uint8_t g, std::uint8_t t)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X/0x%02X", unsigned{g}, unsigned{t});
    return buf;
}

const std::vector<CommandKind>& command_table()
{
    static const std::vector<CommandKind> kTable = {
        {group::kAc, type::kInfo, {}, "model"},
        {group::kAc, type::kAnalog, {kAllUnits}, "AC analog values"},
        {group::kAc, type::kSwitch, {kAllUnits}, "AC switch states"},
        {group::kAc, type::kAlarm, {kAllUnits}, "AC alarm states"},
        {group::kAc, type::kParam, {}, "AC parameters"},
        {group::kRc, type::kAnalog, {}, "rectifier analog values"},
        {group::kRc, type::kSwitch, {}, "rectifier states"},
        {group::kRc, type::kAlarm, {}, "rectifier alarms"},
        {group::kDc, type::kAnalog, {kAllUnits}, "DC analog values"},
        {group::kDc, type::kAlarm, {kAllUnits}, "DC alarm states"},
        {group::kDc, type::kParam, {}, "DC parameters"},
        {group::kSolar, type::kAnalog, {}, "solar analog values"},
        {group::kSolar, type::kSwitch, {}, "solar states"},
        {group::kSolar, type::kAlarm, {}, "solar alarms"},
        {group::kSolar, type::kControl, {kControlTypes[0], 0}, "control"},
    };
    return kTable;
}

Reply build_reply(const Command& c, const SiteState& s)
{
    Reply refusal;
    switch (c.group) {
    case group::kAc:
        switch (c.type) {
        case type::kInfo: return model_reply(s);
        case type::kAnalog: return is_group_data_ok(c, refusal) ? ac_analog(s) : refusal;
        case type::kSwitch: return is_group_data_ok(c, refusal) ? ac_switch(s) : refusal;
        case type::kAlarm: return is_group_data_ok(c, refusal) ? ac_alarm(s) : refusal;
        case type::kParam: return ac_params(s);
        default: return unknown();
        }
    case group::kRc:
        switch (c.type) {
        case type::kAnalog: return module_analog(s.rc_flags, s.rc_voltage, s.rectifiers);
        case type::kSwitch: return module_states(s.rc_flags, s.rectifiers);
        case type::kAlarm: return module_alarms(s.rc_flags, s.rectifiers);
        default: return unknown();
        }
    case group::kDc:
        switch (c.type) {
        case type::kAnalog: return is_group_data_ok(c, refusal) ? dc_analog(s) : refusal;
        case type::kAlarm: return is_group_data_ok(c, refusal) ? dc_alarm(s) : refusal;
        case type::kParam: return dc_params(s);
        default: return unknown();
        }
    case group::kSolar:
        switch (c.type) {
        case type::kAnalog: return module_analog(s.solar_flags, s.solar_voltage, s.solar);
        case type::kSwitch: return module_states(s.solar_flags, s.solar);
        case type::kAlarm: return module_alarms(s.solar_flags, s.solar);
        case type::kControl: return control_reply(c, s);
        default: return unknown();
        }
    default: return unknown();
    }
}

int count_offset(std::uint8_t g, std::uint8_t t)
{
    if ((g == group::kAc && (t == type::kAnalog || t == type::kSwitch || t == type::kAlarm)) ||
        (g == group::kDc && (t == type::kAnalog || t == type::kAlarm))) {
        return kUnitCountOffset;
    }
    if (g == group::kRc || g == group::kSolar) {
        if (t == type::kAnalog) return kModuleCountOffsetAnalog;
        if (t == type::kSwitch || t == type::kAlarm) return kModuleCountOffsetStates;
    }
    return -1;
}

void mark_read(const Command& c, SiteState& s)
{
    ChangeFlags* flags = nullptr;
    switch (c.group) {
    case group::kAc: flags = &s.ac_flags; break;
    case group::kRc: flags = &s.rc_flags; break;
    case group::kDc: flags = &s.dc_flags; break;
    case group::kSolar: flags = &s.solar_flags; break;
    default: return;
    }
    if (c.type == type::kSwitch) flags->switches = false;
    if (c.type == type::kAlarm) {
        flags->alarms = false;
        // The DC panels have no switch-state command: their alarm reply is the one read.
        if (c.group == group::kDc) flags->switches = false;
    }
}

}  // namespace sim
