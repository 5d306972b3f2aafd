// The event text target's judgements of the texts it gets back: kept in a library of their own,
// built without the fuzzer's coverage instrumentation, so that the fuzzer explores the escaping
// code rather than the checks of its output (and does not pay for them on every byte).
#pragma once

#include <string>

namespace fuzz {

// Well-formed UTF-8.
bool well_formed_utf8(const std::string& s);

// A byte a terminal would act on: a C0 control, DEL, or a C1 control (U+0080..U+009F) encoded
// as UTF-8. Returns the kind found ("control byte", "C1 control"), or nullptr.
const char* terminal_control(const std::string& s);

}  // namespace fuzz
