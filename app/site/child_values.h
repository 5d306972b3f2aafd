// The values a child answers by name, read through Get_Value: for an AC panel the phase currents
// and their alarm states and the voltages and frequency of each input, for a DC panel its
// voltage and current. The rectifier child answers no names; its values (the group voltages and
// each rectifier and solar module) are read from the image it publishes after every round. A
// refused query keeps the refusal text in place of the number.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ZRVVDevice;

namespace powermon {

struct NamedValue {
    std::string name;
    bool ok = false;
    float value = 0;
    std::string refusal;  // the device's text when !ok
    const char* unit = "";  // "V", "A", "Hz"; empty for states and unit-less values
};

struct ChildValues {
    unsigned int data_id = 0;
    std::string type;
    std::vector<NamedValue> values;
};

// The kinds of child whose values powermon reads.
enum class ChildKind { Ac, Dc, Rc, Other };
ChildKind kind_of(const std::string& device_type);
// The unit of a named value of a child of that kind.
const char* unit_of(ChildKind kind, const std::string& name);
// A readable name for a value name, as the status page shows it: "input 1 voltage AB/A",
// "phase A current", "rectifier 3 current"; a name it does not know is given as it is.
std::string value_label(const std::string& name);
// "AC panel 1001", "DC panel 1002", "rectifiers and solar modules 1000".
std::string device_label(const std::string& device_type, unsigned int data_id);

// The rectifier child's image: a 146-byte record (group voltages, module counts) and then one
// 53-byte block per rectifier module and per solar module. Named values:
//   voltage, solar_voltage                      the rectifier and solar group values (V)
//   rect_K_current, solar_K_current             module K's current (A), K from 0
//   rect_K_fault, rect_K_state_1 .. _3          its fault byte (1: fault) and its three states
//   rect_K_value_1 .. _7                        its seven model-defined values
// An image whose length is not the record plus whole blocks yields no values (nullopt).
std::optional<ChildValues> decode_rc_image(unsigned int data_id, const std::string& type, const unsigned char* data,
                                           std::size_t len);
// The same into `out`, which keeps its names when it holds the values of an image of the same
// child and make-up (as many rectifier and solar modules): a steady round writes only numbers.
// false, with `out` as it was, for an image that yields no values.
bool decode_rc_image_into(ChildValues& out, unsigned int data_id, const std::string& type, const unsigned char* data,
                          std::size_t len);

// The battery-group currents (A) of a DC panel's record (kind 5171), as many as it kept of the
// groups the unit reported; nothing when the record is not whole.
std::optional<std::vector<float>> decode_dc_batteries(const unsigned char* data, std::size_t len);

class ValueReader {
public:
    // Every name the child answers; for an AC child its inputs as many as it says it holds
    // (ZRVVDevice::ValueInputs). While its data are refused (not ready, timed out) the inputs
    // known from an earlier reading are listed with the refusal.
    ChildValues Read(const ZRVVDevice& child);
    // The same into `out`, over the values it holds (their names' room is kept).
    void ReadInto(ChildValues& out, const ZRVVDevice& child);

private:
    std::map<const ZRVVDevice*, unsigned> inputs_;  // AC inputs seen per child
};

// The answered values as a JSON object, name -> number; a refused name is left out.
std::string values_json(const ChildValues& v);
// The refused names as a JSON object, name -> the device's refusal text.
std::string refusals_json(const ChildValues& v);
bool any_refused(const ChildValues& v);

}  // namespace powermon
