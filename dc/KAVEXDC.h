// The DC distribution panel of the KAVEX power system.
#pragma once

#include "dc/PMBusPowerDC.h"
#include "dc/tele_kavex_dc.h"

class KAVEXDC : public PMBusPowerDC<tele_c_kavex_dc, 5171> {
public:
    KAVEXDC();
    ~KAVEXDC() override;
    void DoImpCheckAlert() override;
};
