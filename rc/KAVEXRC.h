// The rectifier and solar modules of the KAVEX power system: the rectifier child plus the solar
// modules (command group 0x43), its own round completion with the solar blocks in the image and
// the KAVEX per-module alarm rules.
#pragma once

#include <cstddef>
#include <vector>

#include "host/staged_state.h"
#include "rc/PMBusPowerRC.h"
#include "rc/tele_kavex_rc.h"

class KAVEXRC : public PMBusPowerRC<tele_c_kavex_rc, tele_c_kavex_rc_channel, 5172> {
public:
    // The solar replies have the heads of their rectifier counterparts.
    static constexpr int kHead43_41 = kHead41_41;
    static constexpr int kHead43_43 = kHead41_43;
    static constexpr int kHead43_44 = kHead41_44;

    KAVEXRC();
    ~KAVEXRC() override;

    void RoundDone() override;
    void DoImpCheckAlert() override;
    virtual int parse43_41(const unsigned char* data, int size);
    virtual int parse43_43(const unsigned char* data, int size);
    virtual int parse43_44(const unsigned char* data, int size);

    // A copy of the solar blocks, taken under the device lock.
    std::vector<tele_c_kavex_solar_channel> SolarModules() const;

private:
    using Solar = tele_c_kavex_solar_channel;

    // The solar modules the state and alarm replies walk: the fixed count, never more than the
    // blocks there are (a restored record brings a count but no blocks).
    static std::size_t SolarWalkCount(const State& s, const std::vector<Solar>& solar);
    int RefuseShortSolarHead(const char* reply, int size, int head) const;

    // The solar blocks, staged like the record: the solar parsers edit both.
    host::StagedState<std::vector<Solar>> solar_;
    host::CountRule solar_rule_;  // when a solar analog reply's other module count is taken
};
