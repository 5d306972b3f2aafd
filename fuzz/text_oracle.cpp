/*
 * Delegates UTF-8 validity to the test support library and scans the bytes for terminal controls.
 */
#include "text_oracle.h"

#include "support/utf8.h"

namespace fuzz {

bool well_formed_utf8(const std::string& s) { return testsupport::valid_utf8(s); }

const char* terminal_control(const std::string& s)
{
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return "control byte";
    }
    // U+0085 is encoded as C2 85, so adjacent bytes are tested as pairs; C2 A0 passes.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0)
            return "C1 control";
    }
    return nullptr;
}

}  // namespace fuzz
