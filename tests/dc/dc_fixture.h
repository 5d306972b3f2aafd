// Shared pieces of the DC screen tests: a device wired to a recording controller, exact-size
// copies of byte fixtures (so the address sanitizer sees any read past a block), and views of
// the record's bytes.
#pragma once

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "bytes.h"
#include "dc/KAVEXDC.h"
#include "recording_controller.h"

namespace dcfix {

constexpr unsigned int kDataId = 7;

struct Rig {
    std::shared_ptr<RecordingController> ctrl = std::make_shared<RecordingController>();
    std::shared_ptr<KAVEXDC> dev = std::make_shared<KAVEXDC>();

    Rig()
    {
        dev->InitV(nullptr, kDataId, Json::Value(Json::objectValue));
        dev->SetController(ctrl);
    }
};

// A heap block of exactly the fixture's bytes.
inline std::unique_ptr<unsigned char[]> exact(const std::vector<unsigned char>& bytes)
{
    std::unique_ptr<unsigned char[]> out(new unsigned char[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty()) std::memcpy(out.get(), bytes.data(), bytes.size());
    return out;
}

inline int parse41(KAVEXDC& dev, const std::string& hex)
{
    const auto bytes = fixture::hex(hex);
    const auto block = exact(bytes);
    return dev.parse42_41(block.get(), static_cast<int>(bytes.size()));
}

inline int parse44(KAVEXDC& dev, const std::string& hex)
{
    const auto bytes = fixture::hex(hex);
    const auto block = exact(bytes);
    return dev.parse42_44(block.get(), static_cast<int>(bytes.size()));
}

inline std::vector<unsigned char> image(const tele_c_kavex_dc& r)
{
    const auto* p = reinterpret_cast<const unsigned char*>(&r);
    return std::vector<unsigned char>(p, p + sizeof r);
}

inline std::vector<unsigned char> slice(const tele_c_kavex_dc& r, std::size_t from, std::size_t to)
{
    const auto all = image(r);
    return std::vector<unsigned char>(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(to));
}

// What Get_Value refused with, or "" when it answered.
inline std::string refusal(const KAVEXDC& dev, const std::string& name)
{
    try {
        dev.Get_Value(0, name);
        return "";
    } catch (const std::out_of_range& e) {
        return e.what();
    }
}

}  // namespace dcfix
