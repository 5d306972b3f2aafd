// The AC distribution panel of the KAVEX power system.
#pragma once

#include <cstdint>

#include "ac/PMBusPowerAC.h"
#include "ac/tele_kavex_ac.h"

class KAVEXAC : public PMBusPowerAC<tele_c_kavex_ac, tele_c_kavex_ac_channel, 5170> {
public:
    KAVEXAC();
    ~KAVEXAC() override;
    // The eight user-defined alarm bytes of the first input, as this model assigns them.
    void DoImpCheckAlert() override;
};
