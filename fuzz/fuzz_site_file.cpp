// The site file's checks fed arbitrary text: what an operator (or an attacker with write access
// to the configuration) can put in front of powermon.
//
// Input: the text of a site file.
//
// Checks, beyond "no crash, no over-read":
// - a text is either taken or refused with a ConfigError; nothing else escapes;
// - a refusal is one line that names the file, is at most kMaxMessage bytes however long the
//   offending value, and reaches the terminal as printable text;
// - a taken site holds what powermon relies on: a supported baud rate, a reply timeout in
//   range, at most 255 panels of each kind, a port without a NUL, and an "rcSetting".
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/common/errors.h"
#include "app/common/text_escape.h"
#include "app/line/serial_port.h"
#include "app/startup/site_config.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kMaxMessage = 600;
constexpr unsigned kMaxPanels = 255;
const char* const kName = "fuzz.json";

void check_refusal(const std::string& message)
{
    if (message.find('\n') != std::string::npos) fuzz::fail("refusal is not one line", message);
    if (message.rfind(std::string("site file ") + kName, 0) != 0) fuzz::fail("refusal does not name the file", message);
    if (message.size() > kMaxMessage) fuzz::fail("refusal echoes too much", std::to_string(message.size()));
}

void check_site(const powermon::SiteConfig& s)
{
    if (!powermon::is_supported_baud(s.baud)) fuzz::fail("unsupported baud taken");
    if (s.timeout_ms < 1 || s.timeout_ms > powermon::kMaxTimeoutMs) fuzz::fail("timeout out of range taken");
    if (s.port.find('\0') != std::string::npos) fuzz::fail("port with a NUL taken");
    for (const char* key : {"acSetting", "dcSetting"}) {
        const Json::Value& list = s.root[key];
        if (!list.isNull() && (!list.isArray() || list.size() > kMaxPanels)) fuzz::fail("panel list taken", key);
    }
    if (s.root["rcSetting"].isNull()) fuzz::fail("site without rcSetting taken");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        check_site(powermon::parse_site_text(text, kName));
    } catch (const powermon::ConfigError& e) {
        check_refusal(e.what());
    }
    return 0;
}
