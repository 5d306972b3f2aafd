// The order of the operations the plug-in's classes add after the controller's serial-device
// operations, slot by slot (the controller's own classes are pinned in the host tests). The
// master calls the children's parsers, and the controller the master's callbacks, through these
// slots.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "master/KAVEX.h"
#include "support/vtable_slots.h"

namespace {

using Slots = std::vector<std::pair<std::string, long>>;

// Right after ClosePort, the last operation of the serial-port device.
constexpr long kFirstAdded = 31;

struct AcProbe : KAVEXAC {
    virtual void Probe() {}
    static Slots Read()
    {
        return {{"parse40_41", slots::of(&KAVEXAC::parse40_41)},
                {"parse40_43", slots::of(&KAVEXAC::parse40_43)},
                {"parse40_44", slots::of(&KAVEXAC::parse40_44)},
                {"DoImpCheckAlert", slots::of(&KAVEXAC::DoImpCheckAlert)},
                {"(next)", slots::of(&AcProbe::Probe)}};
    }
};

struct DcProbe : KAVEXDC {
    virtual void Probe() {}
    static Slots Read()
    {
        return {{"parse42_41", slots::of(&KAVEXDC::parse42_41)},
                {"parse42_44", slots::of(&KAVEXDC::parse42_44)},
                {"DoImpCheckAlert", slots::of(&KAVEXDC::DoImpCheckAlert)},
                {"(next)", slots::of(&DcProbe::Probe)}};
    }
};

struct RcProbe : KAVEXRC {
    virtual void Probe() {}
    static Slots Read()
    {
        return {{"parse41_41", slots::of(&KAVEXRC::parse41_41)},
                {"parse41_43", slots::of(&KAVEXRC::parse41_43)},
                {"parse41_44", slots::of(&KAVEXRC::parse41_44)},
                {"parse40_46", slots::of(&KAVEXRC::parse40_46)},
                {"parse42_46", slots::of(&KAVEXRC::parse42_46)},
                {"DoImpCheckAlert", slots::of(&KAVEXRC::DoImpCheckAlert)},
                {"parse43_41", slots::of(&KAVEXRC::parse43_41)},
                {"parse43_43", slots::of(&KAVEXRC::parse43_43)},
                {"parse43_44", slots::of(&KAVEXRC::parse43_44)},
                {"(next)", slots::of(&RcProbe::Probe)}};
    }
};

// The master adds nothing: its callbacks stay where the engine put them.
struct MasterProbe : KAVEX {
    virtual void Probe() {}
    static Slots Read()
    {
        return {{"process_payload", slots::of(&KAVEX::process_payload)},
                {"process_error", slots::of(&KAVEX::process_error)},
                {"(next)", slots::of(&MasterProbe::Probe)}};
    }
};

TEST(UnitSlots, ChildrenAddTheirOperationsInOrderAndTheMasterAddsNone)
{
    if (!slots::kItaniumX86) GTEST_SKIP() << "member pointers are read as the Itanium ABI lays them out on x86";
    const std::pair<const char*, Slots> cases[] = {
        {"KAVEXAC", AcProbe::Read()}, {"KAVEXDC", DcProbe::Read()}, {"KAVEXRC", RcProbe::Read()},
        {"KAVEX", MasterProbe::Read()}};
    for (const auto& [name, read] : cases) {
        Slots want;
        long slot = kFirstAdded;
        for (const auto& entry : read) want.emplace_back(entry.first, slot++);
        EXPECT_EQ(read, want) << name;
    }
}

}  // namespace
