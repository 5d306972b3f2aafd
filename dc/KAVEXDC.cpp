#include "dc/KAVEXDC.h"

KAVEXDC::KAVEXDC() { device_type_ = "kavex-dc"; }
KAVEXDC::~KAVEXDC() = default;
void KAVEXDC::DoImpCheckAlert() {}
