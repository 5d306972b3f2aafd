// One adapter per child kind, so that one harness drives the parsers, the round completion, the
// cache restore and the value lookup of each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "ac/KAVEXAC.h"
#include "dc/KAVEXDC.h"
#include "fuzz_support.h"
#include "rc/KAVEXRC.h"

namespace fuzz {

constexpr unsigned int kChildId = 7;
// Width of the time stamp a round writes into every record.
constexpr std::size_t kTimeStampSize = std::tuple_size<ttime>::value;

// The four texts a value query may refuse with; anything else escaping Get_Value is a finding.
inline bool is_refusal(const std::string& what)
{
    return what == "数据未就绪" || what == "数据已超时" || what == "通道参数越界" || what == "数据未提供";
}

template <typename Device>
std::shared_ptr<Device> make_child(const std::shared_ptr<NullController>& ctrl)
{
    auto d = std::make_shared<Device>();
    d->SetController(ctrl);
    Json::Value setting(Json::objectValue);
    setting["data_id"] = kChildId;
    d->InitV(nullptr, kChildId, setting);
    return d;
}

// Calls Get_Value; returns true with the value, or false with the refusal text. Any other
// exception, or a refusal text not among the four, fails the run.
template <typename Device>
bool query(const Device& d, unsigned int channel, const std::string& name, float& value, std::string& refusal)
{
    try {
        value = d.Get_Value(channel, name);
        return true;
    } catch (const std::out_of_range& e) {
        refusal = e.what();
        if (!is_refusal(refusal)) fail("Get_Value refused with an unknown text", refusal);
        return false;
    }
}

struct AcUnit {
    using Device = KAVEXAC;
    static constexpr int kParsers = 3;
    static constexpr std::size_t kRecordSize = sizeof(tele_c_kavex_ac);
    static constexpr std::size_t kBlockSize = sizeof(tele_c_kavex_ac_channel);
    static constexpr std::size_t kTimeOffset = offsetof(tele_c_kavex_ac, update_time);

    // An image is the record and exactly one block per input its count names, at least one.
    static bool acceptable(const unsigned char* p, int len)
    {
        if (len <= static_cast<int>(kRecordSize)) return false;
        return static_cast<std::size_t>(len) - kRecordSize == kBlockSize * p[offsetof(tele_c_kavex_ac, channel_count)];
    }

    static int parse(Device& d, int which, const unsigned char* p, int n)
    {
        switch (which % kParsers) {
        case 0: return d.parse40_41(p, n);
        case 1: return d.parse40_43(p, n);
        default: return d.parse40_44(p, n);
        }
    }
    static std::size_t blocks(const Device& d) { return d.Channels().size(); }
    static void check(const Device& d)
    {
        if (d.Channels().size() != d.Record().channel_count) fail("AC channel list differs from its channel count");
    }
    static std::size_t image_size(const Device& d) { return kRecordSize + kBlockSize * d.Channels().size(); }
};

struct DcUnit {
    using Device = KAVEXDC;
    static constexpr int kParsers = 2;
    static constexpr std::size_t kRecordSize = sizeof(tele_c_kavex_dc);
    static constexpr std::size_t kBlockSize = 0;
    static constexpr std::size_t kTimeOffset = offsetof(tele_c_kavex_dc, update_time);

    static bool acceptable(const unsigned char*, int len) { return len == static_cast<int>(kRecordSize); }

    static int parse(Device& d, int which, const unsigned char* p, int n)
    {
        return which % kParsers == 0 ? d.parse42_41(p, n) : d.parse42_44(p, n);
    }
    static std::size_t blocks(const Device&) { return 0; }
    static void check(const Device&) {}
    static std::size_t image_size(const Device&) { return kRecordSize; }
};

struct RcUnit {
    using Device = KAVEXRC;
    static constexpr int kParsers = 8;
    static constexpr std::size_t kRecordSize = sizeof(tele_c_kavex_rc);
    static constexpr std::size_t kBlockSize = sizeof(tele_c_kavex_rc_channel);
    static constexpr std::size_t kTimeOffset = offsetof(tele_c_kavex_rc, update_time);

    // The record and one block per rectifier module; solar blocks are not restored.
    static bool acceptable(const unsigned char* p, int len)
    {
        if (len < static_cast<int>(kRecordSize)) return false;
        return static_cast<std::size_t>(len) - kRecordSize == kBlockSize * p[offsetof(tele_c_kavex_rc, channel_count)];
    }

    static int parse(Device& d, int which, const unsigned char* p, int n)
    {
        switch (which % kParsers) {
        case 0: return d.parse41_41(p, n);
        case 1: return d.parse41_43(p, n);
        case 2: return d.parse41_44(p, n);
        case 3: return d.parse40_46(p, n);
        case 4: return d.parse42_46(p, n);
        case 5: return d.parse43_41(p, n);
        case 6: return d.parse43_43(p, n);
        default: return d.parse43_44(p, n);
        }
    }
    static std::size_t blocks(const Device& d) { return d.Modules().size(); }
    static void check(const Device& d)
    {
        if (d.Modules().size() != d.Record().channel_count) fail("rectifier blocks differ from the module count");
    }
    static std::size_t image_size(const Device& d)
    {
        return kRecordSize + kBlockSize * (d.Modules().size() + d.SolarModules().size());
    }
};

// Records what the last round published, to compare with what the device holds.
struct PublishingController : NullController {
    std::vector<unsigned char> last_image;
    std::size_t published = 0;
    void SendSP(unsigned int id, int kind, const unsigned char* d, unsigned int n, bool flag) override
    {
        NullController::SendSP(id, kind, d, n, flag);
        last_image.assign(d, d + n);
        ++published;
    }
};

}  // namespace fuzz
