/*
 * Instantiates the KAVEX DC screen's base template and sets its device type.
 */
#include "dc/KAVEXDC.h"

template class PMBusPowerDC<tele_c_kavex_dc, 5171>;

KAVEXDC::KAVEXDC() { device_type_ = "kavex-dc"; }

KAVEXDC::~KAVEXDC() = default;

void KAVEXDC::DoImpCheckAlert() {}
