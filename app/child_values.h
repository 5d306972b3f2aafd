// The values a child answers by name, read through Get_Value: for an AC panel the phase currents
// and their alarm states and the voltages and frequency of each input, for a DC panel its
// voltage and current. A refused query keeps the refusal text in place of the number.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

class ZRVVDevice;

namespace powermon {

struct NamedValue {
    std::string name;
    bool ok = false;
    float value = 0;
    std::string refusal;  // the device's text when !ok
};

struct ChildValues {
    unsigned int data_id = 0;
    std::string type;
    std::vector<NamedValue> values;
};

// The kinds of child whose values powermon reads.
enum class ChildKind { Ac, Dc, Other };
ChildKind kind_of(const std::string& device_type);

class ValueReader {
public:
    // Every name the child answers; for an AC child the inputs are counted by asking until the
    // child says the input number is out of range. While its data are refused (not ready, timed
    // out) the inputs known from an earlier reading are listed with the refusal.
    ChildValues Read(const ZRVVDevice& child);

private:
    std::map<const ZRVVDevice*, unsigned> inputs_;  // AC inputs seen per child
};

// The answered values as a JSON object, name -> number; a refused name is left out.
std::string values_json(const ChildValues& v);
// The refused names as a JSON object, name -> the device's refusal text.
std::string refusals_json(const ChildValues& v);
bool any_refused(const ChildValues& v);

}  // namespace powermon
