#include "rc/KAVEXRC.h"

KAVEXRC::KAVEXRC() { device_type_ = "kavex-rc"; }
KAVEXRC::~KAVEXRC() = default;
void KAVEXRC::RoundDone() {}
void KAVEXRC::DoImpCheckAlert() {}
