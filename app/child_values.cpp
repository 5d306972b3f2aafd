#include "app/child_values.h"

#include <stdexcept>

#include "app/text_escape.h"
#include "host/ZRVVDevice.h"

namespace powermon {

namespace {

// What an AC child answers for an input number it does not have.
const char* const kChannelOutOfRange = "通道参数越界";
// More inputs than any AC panel has; the count stops here even if a child never refuses.
constexpr unsigned kMaxAcInputs = 64;

const char* const kAcFixedNames[] = {"ia", "ib", "ic", "ia_alert", "ib_alert", "ic_alert"};
const char* const kAcInputValues[] = {"a", "b", "c", "f"};
const char* const kDcNames[] = {"v", "i"};

bool ends_with(const std::string& s, const char* suffix)
{
    const std::string t(suffix);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

NamedValue query(const ZRVVDevice& child, const std::string& name)
{
    NamedValue v;
    v.name = name;
    try {
        v.value = child.Get_Value(0, name);
        v.ok = true;
    } catch (const std::exception& e) {
        v.refusal = e.what();
    }
    return v;
}

std::string input_name(unsigned k, const char* which) { return "channel_" + std::to_string(k) + "_" + which; }

}  // namespace

ChildKind kind_of(const std::string& device_type)
{
    if (ends_with(device_type, "-ac")) return ChildKind::Ac;
    if (ends_with(device_type, "-dc")) return ChildKind::Dc;
    return ChildKind::Other;
}

ChildValues ValueReader::Read(const ZRVVDevice& child)
{
    ChildValues out;
    out.data_id = child.DataId();
    out.type = child.DeviceType();
    const ChildKind kind = kind_of(out.type);
    if (kind == ChildKind::Dc) {
        for (const char* n : kDcNames) out.values.push_back(query(child, n));
    }
    if (kind != ChildKind::Ac) return out;

    for (const char* n : kAcFixedNames) out.values.push_back(query(child, n));
    unsigned& known = inputs_[&child];
    bool range_seen = false;
    unsigned k = 0;
    for (; k < kMaxAcInputs; ++k) {
        NamedValue first = query(child, input_name(k, kAcInputValues[0]));
        if (!first.ok && first.refusal == kChannelOutOfRange) {
            range_seen = true;
            break;
        }
        if (!first.ok && k >= known) break;  // refused for another reason: list only inputs known
        out.values.push_back(std::move(first));
        for (std::size_t j = 1; j < std::size(kAcInputValues); ++j) {
            out.values.push_back(query(child, input_name(k, kAcInputValues[j])));
        }
    }
    // Only a reading that got as far as the range check counts the inputs.
    if (range_seen || k == kMaxAcInputs) known = k;
    return out;
}

namespace {

// The answered values (name -> number) or the refused ones (name -> refusal text) as an object.
std::string values_object(const ChildValues& v, bool answered)
{
    std::string out = "{";
    for (const auto& nv : v.values) {
        if (nv.ok != answered) continue;
        if (out.size() > 1) out += ',';
        out += json_quote(nv.name);
        out += ':';
        out += answered ? json_number(nv.value) : json_quote(nv.refusal);
    }
    out += '}';
    return out;
}

}  // namespace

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
