// The DC distribution screen of the KAVEX power system.
#pragma once

#include "dc/PMBusPowerDC.h"
#include "dc/tele_kavex_dc.h"

class KAVEXDC : public PMBusPowerDC<tele_c_kavex_dc, 5171> {
public:
    KAVEXDC();
    ~KAVEXDC() override;
    // The KAVEX screen has no alarm rules of its own beyond the DC rules.
    void DoImpCheckAlert() override;
};
