#include "ac/KAVEXAC.h"

KAVEXAC::KAVEXAC() { device_type_ = "kavex-ac"; }
KAVEXAC::~KAVEXAC() = default;
void KAVEXAC::DoImpCheckAlert() {}
