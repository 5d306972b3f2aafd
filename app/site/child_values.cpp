#include "app/site/child_values.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "host/payload_reader.h"

#include "app/common/text_escape.h"
#include "dc/tele_kavex_dc.h"
#include "host/ZRVVDevice.h"
#include "host/plugin_facts.h"

namespace powermon {

namespace {

// More inputs than any AC panel has; the list stops here whatever a child holds.
constexpr unsigned kMaxAcInputs = 64;

const char* const kAcFixedNames[] = {"ia", "ib", "ic", "ia_alert", "ib_alert", "ic_alert"};
const char* const kAcInputValues[] = {"a", "b", "c", "f"};
const char* const kDcNames[] = {"v", "i"};

bool ends_with(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A name a child is asked for, with the unit of its value; made once.
struct Query {
    std::string name;
    const char* unit;
};

void query(NamedValue& v, const ZRVVDevice& child, const Query& q)
{
    v.name = q.name;
    v.refusal.clear();
    v.value = 0;
    v.ok = false;
    try {
        v.value = child.Get_Value(0, q.name);
        v.ok = true;
    } catch (const std::exception& e) {
        v.refusal = e.what();
    }
    v.unit = q.unit;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The rectifier image's layout (host/plugin_facts.h), whose unit checks it against its records.
namespace rc = host::rc_image;
constexpr std::size_t kRcRecordSize = rc::kRecordSize;
constexpr std::size_t kRcVoltageAt = rc::kVoltageAt;
constexpr std::size_t kRcCountAt = rc::kCountAt;
constexpr std::size_t kRcSolarVoltageAt = rc::kSolarVoltageAt;
constexpr std::size_t kRcModuleSize = rc::kBlockSize;
constexpr std::size_t kModuleCurrentAt = rc::kCurrentAt;
constexpr std::size_t kModuleValuesAt = rc::kValuesAt;
constexpr std::size_t kModuleValueCount = rc::kValueCount;
constexpr std::size_t kModuleStatesAt = rc::kStatesAt;
constexpr std::size_t kModuleStateCount = rc::kStateCount;
constexpr std::size_t kModuleFaultAt = rc::kFaultAt;

float float_at(const unsigned char* p) { return host::float_from_bits(host::value_bits(p)); }

// A module's values after its prefix ("rect_3_"), in the order they are listed; only the
// current has a unit.
constexpr std::size_t kModuleNames = 2 + kModuleStateCount + kModuleValueCount;
const char* const kModuleSuffixes[kModuleNames] = {"current", "fault",   "state_1", "state_2", "state_3", "value_1",
                                                   "value_2", "value_3", "value_4", "value_5", "value_6", "value_7"};
static_assert(kModuleStateCount == 3 && kModuleValueCount == 7, "one suffix a state and a value");

void add_known(ChildValues& out, const std::string& prefix, const char* suffix, float value, const char* unit)
{
    NamedValue& v = out.values.emplace_back();
    v.name.reserve(prefix.size() + std::strlen(suffix));
    v.name = prefix;
    v.name += suffix;
    v.ok = true;
    v.value = value;
    v.unit = unit;
}

// A module's values, in the order of kModuleSuffixes, into the kModuleNames entries from `v`.
void fill_module(NamedValue* v, const unsigned char* block)
{
    v[0].value = float_at(block + kModuleCurrentAt);
    v[1].value = block[kModuleFaultAt];
    for (std::size_t j = 0; j < kModuleStateCount; ++j) v[2 + j].value = block[kModuleStatesAt + j];
    for (std::size_t j = 0; j < kModuleValueCount; ++j) {
        v[2 + kModuleStateCount + j].value = float_at(block + kModuleValuesAt + host::kValueSize * j);
    }
}

void add_module(ChildValues& out, const char* prefix, std::size_t k, const unsigned char* block,
                const char* current_unit)
{
    const std::string p = std::string(prefix) + std::to_string(k) + "_";
    const std::size_t first = out.values.size();
    for (std::size_t j = 0; j < kModuleNames; ++j) add_known(out, p, kModuleSuffixes[j], 0, j == 0 ? current_unit : "");
    fill_module(&out.values[first], block);
}

// The group values, then the modules' values into values already named for an image of this
// make-up.
void fill_rc_values(ChildValues& out, const unsigned char* data, std::size_t blocks)
{
    out.values[0].value = float_at(data + kRcVoltageAt);
    out.values[1].value = float_at(data + kRcSolarVoltageAt);
    for (std::size_t k = 0; k < blocks; ++k) {
        fill_module(&out.values[2 + kModuleNames * k], data + kRcRecordSize + kRcModuleSize * k);
    }
}

// Whether `v` holds the names of an image of `blocks` modules of which `rectifiers` come first.
bool same_make_up(const ChildValues& v, std::size_t blocks, std::size_t rectifiers)
{
    if (v.values.size() != 2 + kModuleNames * blocks) return false;
    const auto module_is = [&v](std::size_t k, const char* prefix) {
        return v.values[2 + kModuleNames * k].name.rfind(prefix, 0) == 0;
    };
    return (rectifiers == 0 || module_is(rectifiers - 1, "rect_")) &&
        (rectifiers == blocks || module_is(rectifiers, "solar_"));
}

}  // namespace

ChildKind kind_of(const std::string& device_type)
{
    if (ends_with(device_type, "-ac")) return ChildKind::Ac;
    if (ends_with(device_type, "-dc")) return ChildKind::Dc;
    if (ends_with(device_type, "-rc")) return ChildKind::Rc;
    return ChildKind::Other;
}

const char* unit_of(ChildKind kind, const std::string& name)
{
    switch (kind) {
    case ChildKind::Ac:
        if (name == "ia" || name == "ib" || name == "ic") return "A";
        if (starts_with(name, "channel_") && name.size() >= 2 && name[name.size() - 2] == '_') {
            return name.back() == 'f' ? "Hz" : "V";
        }
        return "";
    case ChildKind::Dc: return name == "v" ? "V" : name == "i" ? "A" : "";
    case ChildKind::Rc:
        if (name == "voltage" || name == "solar_voltage") return "V";
        return ends_with(name, "_current") ? "A" : "";
    case ChildKind::Other: break;
    }
    return "";
}

namespace {

std::vector<Query> queries_of(ChildKind kind, const char* const* names, std::size_t n)
{
    std::vector<Query> out;
    for (std::size_t k = 0; k < n; ++k) out.push_back({names[k], unit_of(kind, names[k])});
    return out;
}

// The names asked of every AC panel, then those of its inputs, input by input: made once.
const std::vector<Query>& ac_fixed_queries()
{
    static const std::vector<Query> q = queries_of(ChildKind::Ac, kAcFixedNames, std::size(kAcFixedNames));
    return q;
}
const std::vector<Query>& dc_queries()
{
    static const std::vector<Query> q = queries_of(ChildKind::Dc, kDcNames, std::size(kDcNames));
    return q;
}
// "channel_K_a" .. "channel_K_f" of input K at [K * 4, K * 4 + 4).
const std::vector<Query>& ac_input_queries()
{
    static const std::vector<Query> q = [] {
        std::vector<Query> all;
        for (unsigned k = 0; k < kMaxAcInputs; ++k) {
            for (const char* which : kAcInputValues) {
                std::string name = "channel_" + std::to_string(k) + "_" + which;
                const char* unit = unit_of(ChildKind::Ac, name);
                all.push_back({std::move(name), unit});
            }
        }
        return all;
    }();
    return q;
}

}  // namespace

std::string value_label(const std::string& name)
{
    static const std::pair<const char*, const char*> kFixed[] = {{"ia", "phase A current"},
                                                                 {"ib", "phase B current"},
                                                                 {"ic", "phase C current"},
                                                                 {"ia_alert", "phase A current state"},
                                                                 {"ib_alert", "phase B current state"},
                                                                 {"ic_alert", "phase C current state"},
                                                                 {"v", "voltage"},
                                                                 {"i", "current"},
                                                                 {"voltage", "rectifier voltage"},
                                                                 {"solar_voltage", "solar voltage"}};
    for (const auto& [n, label] : kFixed) {
        if (name == n) return label;
    }
    // channel_K_x: input K + 1 and the value x selects.
    static const std::pair<char, const char*> kInput[] = {
        {'a', "voltage AB/A"}, {'b', "voltage BC/B"}, {'c', "voltage CA/C"}, {'f', "frequency"}};
    const auto number_of = [](const std::string& digits) -> std::optional<unsigned long> {
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        return std::stoul(digits) + 1;
    };
    if (starts_with(name, "channel_") && name.size() >= 2 && name[name.size() - 2] == '_') {
        const auto k = number_of(name.substr(8, name.size() - 10));
        for (const auto& [c, what] : kInput) {
            if (k && name.back() == c) return "input " + std::to_string(*k) + " " + what;
        }
    }
    // rect_K_what, solar_K_what: module K + 1 and what, its underscores as spaces.
    for (const auto& [prefix, word] : {std::pair{"rect_", "rectifier "}, std::pair{"solar_", "solar module "}}) {
        if (!starts_with(name, prefix)) continue;
        const std::size_t at = std::strlen(prefix);
        const std::size_t end = name.find('_', at);
        const auto k = end == std::string::npos ? std::nullopt : number_of(name.substr(at, end - at));
        if (!k || end + 1 >= name.size()) break;
        std::string what = name.substr(end + 1);
        std::replace(what.begin(), what.end(), '_', ' ');
        return word + std::to_string(*k) + " " + what;
    }
    return name;
}

std::string device_label(const std::string& device_type, unsigned int data_id)
{
    switch (kind_of(device_type)) {
    case ChildKind::Ac: return "AC panel " + std::to_string(data_id);
    case ChildKind::Dc: return "DC panel " + std::to_string(data_id);
    case ChildKind::Rc: return "rectifiers and solar modules " + std::to_string(data_id);
    case ChildKind::Other: break;
    }
    return "device " + std::to_string(data_id);
}

std::optional<ChildValues> decode_rc_image(unsigned int data_id, const std::string& type, const unsigned char* data,
                                           std::size_t len)
{
    ChildValues out;
    if (!decode_rc_image_into(out, data_id, type, data, len)) return std::nullopt;
    return out;
}

bool decode_rc_image_into(ChildValues& out, unsigned int data_id, const std::string& type, const unsigned char* data,
                          std::size_t len)
{
    if (data == nullptr || len < kRcRecordSize || (len - kRcRecordSize) % kRcModuleSize != 0) return false;
    const std::size_t blocks = (len - kRcRecordSize) / kRcModuleSize;
    // The rectifier blocks come first; whatever blocks follow are the solar modules.
    const std::size_t rectifiers = std::min<std::size_t>(data[kRcCountAt], blocks);
    if (out.data_id == data_id && out.type == type && same_make_up(out, blocks, rectifiers)) {
        fill_rc_values(out, data, blocks);
        return true;
    }
    out = ChildValues{};
    out.data_id = data_id;
    out.type = type;
    out.values.reserve(2 + kModuleNames * blocks);
    const char* const amps = unit_of(ChildKind::Rc, "rect_0_current");
    add_known(out, "", "voltage", 0, unit_of(ChildKind::Rc, "voltage"));
    add_known(out, "", "solar_voltage", 0, unit_of(ChildKind::Rc, "solar_voltage"));
    for (std::size_t k = 0; k < blocks; ++k) {
        const unsigned char* block = data + kRcRecordSize + kRcModuleSize * k;
        if (k < rectifiers) {
            add_module(out, "rect_", k, block, amps);
        } else {
            add_module(out, "solar_", k - rectifiers, block, amps);
        }
    }
    fill_rc_values(out, data, blocks);
    return true;
}

ChildValues ValueReader::Read(const ZRVVDevice& child)
{
    ChildValues out;
    ReadInto(out, child);
    return out;
}

void ValueReader::ReadInto(ChildValues& out, const ZRVVDevice& child)
{
    out.data_id = child.DataId();
    out.type = child.DeviceType();
    const ChildKind kind = kind_of(out.type);
    std::size_t n = 0;
    // The next value, over the one in its place when `out` holds one.
    const auto next = [&out, &n]() -> NamedValue& {
        if (n == out.values.size()) out.values.emplace_back();
        return out.values[n++];
    };
    if (kind == ChildKind::Dc) {
        for (const Query& q : dc_queries()) query(next(), child, q);
    }
    if (kind != ChildKind::Ac) {
        out.values.resize(n);
        return;
    }

    out.values.reserve(std::size(kAcFixedNames) + std::size(kAcInputValues) * inputs_[&child]);
    for (const Query& q : ac_fixed_queries()) query(next(), child, q);
    // Fresh data answer the fixed names, and then every input the child holds: the child says
    // how many it has, so no query goes past the last one. Refused data list the inputs known
    // from the last reading that was answered.
    unsigned& known = inputs_[&child];
    if (out.values.front().ok) known = std::min(child.ValueInputs(), kMaxAcInputs);
    const std::vector<Query>& inputs = ac_input_queries();
    for (std::size_t q = 0; q < std::size(kAcInputValues) * known; ++q) query(next(), child, inputs[q]);
    out.values.resize(n);
}

namespace {

// The answered values (name -> number) or the refused ones (name -> refusal text) as an object.
std::string values_object(const ChildValues& v, bool answered)
{
    std::string out;
    out.reserve(v.values.size() * 24);
    out += '{';
    for (const auto& nv : v.values) {
        if (nv.ok != answered) continue;
        if (out.size() > 1) out += ',';
        append_json_quote(out, nv.name);
        out += ':';
        if (answered) {
            append_json_number(out, nv.value);
        } else {
            append_json_quote(out, nv.refusal);
        }
    }
    out += '}';
    return out;
}

}  // namespace

std::optional<std::vector<float>> decode_dc_batteries(const unsigned char* data, std::size_t len)
{
    if (data == nullptr || len != dc_layout::kSize) return std::nullopt;
    const std::size_t kept = std::min<std::size_t>(data[dc_layout::kDcM], tele_c_kavex_dc::M_SIZE());
    std::vector<float> out(kept);
    for (std::size_t k = 0; k < kept; ++k) {
        std::memcpy(&out[k], data + dc_layout::kBatI + k * dc_layout::kFloat, sizeof(float));
    }
    return out;
}

std::string values_json(const ChildValues& v) { return values_object(v, true); }

std::string refusals_json(const ChildValues& v) { return values_object(v, false); }

bool any_refused(const ChildValues& v)
{
    for (const auto& nv : v.values) {
        if (!nv.ok) return true;
    }
    return false;
}

}  // namespace powermon
