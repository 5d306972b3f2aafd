// Byte fixtures of one AC panel's share of the AC replies, and a device wired to a recording
// controller. Floats are least significant byte first:
//   220.0 00 00 5C 43   221.0 00 00 5D 43   219.5 00 80 5B 43   50.0 00 00 48 42
//   230.0 00 00 66 43   231.0 00 00 67 43   229.5 00 80 65 43   60.0 00 00 70 42
//   10.0  00 00 20 41   10.5  00 00 28 41   11.0  00 00 30 41
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "ac/KAVEXAC.h"
#include "bytes.h"
#include "recording_controller.h"

namespace acfix {

constexpr unsigned kDataId = 7;

// Analog values, one input: m, a b c f, p, ia ib ic (30 bytes).
inline const char* const kAnalog1 =
    "01  0000 5C43 0000 5D43 0080 5B43 0000 4842  00  0000 2041 0000 2841 0000 3041";
// Analog values, two inputs (47 bytes).
inline const char* const kAnalog2 =
    "02  0000 5C43 0000 5D43 0080 5B43 0000 4842  00"
    "    0000 6643 0000 6743 0080 6543 0000 7042  00"
    "    0000 2041 0000 2841 0000 3041";
// One input, a second set of values (230 231 229.5 60, currents 10 10.5 11).
inline const char* const kAnalog1Other =
    "01  0000 6643 0000 6743 0080 6543 0000 7042  00  0000 2041 0000 2841 0000 3041";
// Switch states: no air switches, three user-defined states (5 bytes).
inline const char* const kSwitch = "00 03 01 00 01";

// Alarm states, one input: count, a b c f states, m, p, eight bytes, ia ib ic (18 bytes).
inline std::string Alarm1(const std::string& abcf, const std::string& block8, const std::string& iabc)
{
    return "01 " + abcf + " 00 08 " + block8 + " " + iabc;
}
inline const char* const kQuiet8 = "00 00 00 00 00 00 00 00";

inline std::vector<unsigned char> Bytes(const std::string& hex) { return fixture::hex(hex); }

// A device held by a shared pointer (its check task takes shared ownership), initialised with
// data id 7 and reporting to a recording controller.
struct Bench {
    std::shared_ptr<RecordingController> ctrl = std::make_shared<RecordingController>();
    std::shared_ptr<KAVEXAC> dev = std::make_shared<KAVEXAC>();

    explicit Bench(const Json::Value& config = Json::Value(Json::objectValue))
    {
        dev->InitV(nullptr, kDataId, config);
        dev->SetController(ctrl);
    }

    // Each parser sees a buffer of exactly the bytes it is given, so an over-read is caught by
    // the address sanitizer.
    int Analog(const std::string& hex) { return Feed(&KAVEXAC::parse40_41, Bytes(hex)); }
    int Switch(const std::string& hex) { return Feed(&KAVEXAC::parse40_43, Bytes(hex)); }
    int Alarm(const std::string& hex) { return Feed(&KAVEXAC::parse40_44, Bytes(hex)); }

    int Feed(int (KAVEXAC::*parse)(const unsigned char*, int), const std::vector<unsigned char>& bytes)
    {
        const std::vector<unsigned char> exact(bytes);
        return ((*dev).*parse)(exact.data(), static_cast<int>(exact.size()));
    }
    static int FeedTo(KAVEXAC& device, int (KAVEXAC::*parse)(const unsigned char*, int), const std::string& hex)
    {
        const std::vector<unsigned char> exact = Bytes(hex);
        return (device.*parse)(exact.data(), static_cast<int>(exact.size()));
    }
};

}  // namespace acfix
