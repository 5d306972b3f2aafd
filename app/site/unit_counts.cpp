#include "app/site/unit_counts.h"

namespace powermon {

namespace {

// AC analog reply: data flag, panel count, then per panel the input count m, per input three
// voltages and the frequency (4 bytes each) and p user values (1 + 4p bytes), then the three
// phase currents.
constexpr std::size_t kAcHead = 2;
constexpr std::size_t kAcInputFixed = 16;
constexpr std::size_t kFloat = 4;
constexpr std::size_t kAcCurrents = 12;
// Rectifier and solar analog replies: data flag, group value, module count.
constexpr std::size_t kModuleCountAt = 5;

}  // namespace

std::optional<unsigned> panels_in_reply(const std::uint8_t* info, std::size_t len)
{
    if (info == nullptr || len < 2) return std::nullopt;
    return info[1];
}

std::vector<unsigned> ac_inputs_in_reply(const std::uint8_t* info, std::size_t len)
{
    std::vector<unsigned> out;
    const auto panels = panels_in_reply(info, len);
    if (!panels) return out;
    std::size_t at = kAcHead;
    for (unsigned panel = 0; panel < *panels; ++panel) {
        if (at >= len) break;
        const unsigned inputs = info[at++];
        bool whole = true;
        for (unsigned k = 0; k < inputs && whole; ++k) {
            if (len - at < kAcInputFixed + 1) {
                whole = false;
                break;
            }
            at += kAcInputFixed;
            const std::size_t user = info[at++];
            if ((len - at) / kFloat < user) {
                whole = false;
                break;
            }
            at += user * kFloat;
        }
        if (!whole || len - at < kAcCurrents) break;
        at += kAcCurrents;
        out.push_back(inputs);
    }
    return out;
}

std::optional<unsigned> modules_in_reply(const std::uint8_t* info, std::size_t len)
{
    if (info == nullptr || len <= kModuleCountAt) return std::nullopt;
    return info[kModuleCountAt];
}

std::string count_of(unsigned n, const char* what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string panel_mismatch(unsigned reported, unsigned listed, const char* what)
{
    if (reported == listed) return {};
    return "the unit reports " + count_of(reported, what) + ", the site file lists " + std::to_string(listed);
}

}  // namespace powermon
