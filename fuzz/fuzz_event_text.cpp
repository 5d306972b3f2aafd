// The event writer's escaping fed arbitrary bytes: the texts from the wire (a model name, a log
// line) that end up in the event stream, the log and the terminal.
//
// Input: the bytes of one text.
//
// Checks, beyond "no crash, no over-read":
// - json_quote gives a JSON string that a strict reader takes, that is well-formed UTF-8, and
//   that reads back as the very bytes when they were well-formed UTF-8 without a NUL;
// - a whole event line with the text in it is one JSON object on one line;
// - terminal_text gives well-formed UTF-8 with no control character and no escape byte, so no
//   terminal acts on it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

#include "app/common/text_escape.h"
#include "app/outputs/event_writer.h"
#include "fuzz_support.h"
#include "text_oracle.h"

namespace {

const Json::CharReader& strict_reader()
{
    static const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder b;
        Json::CharReaderBuilder::strictMode(&b.settings_);
        return std::unique_ptr<Json::CharReader>(b.newCharReader());
    }();
    return *reader;
}

Json::Value read_json(const std::string& text, const char* what)
{
    Json::Value v;
    std::string err;
    if (!const_cast<Json::CharReader&>(strict_reader()).parse(text.data(), text.data() + text.size(), &v, &err)) {
        fuzz::fail(what, err);
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::string quoted = powermon::json_quote(bytes);
    if (!fuzz::well_formed_utf8(quoted)) fuzz::fail("json_quote gave malformed UTF-8");
    const Json::Value list = read_json("[" + quoted + "]", "json_quote gave no JSON string:");
    if (!list[0].isString()) fuzz::fail("json_quote gave no string");
    if (fuzz::well_formed_utf8(bytes) && bytes.find('\0') == std::string::npos && list[0].asString() != bytes) {
        fuzz::fail("well-formed text did not read back as itself");
    }

    const std::string line = powermon::Event("log", 1.5, std::chrono::system_clock::time_point{}).Text("text", bytes).Hex("info", data, size).Line();
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) fuzz::fail("event not one line");
    const Json::Value event = read_json(line, "event line is not JSON:");
    if (!event.isObject() || event["event"].asString() != "log" || event["info"].asString().size() != 2 * size) {
        fuzz::fail("event line lost a key");
    }

    const std::string shown = powermon::terminal_text(bytes);
    if (!fuzz::well_formed_utf8(shown)) fuzz::fail("terminal_text gave malformed UTF-8");
    if (const char* what = fuzz::terminal_control(shown)) fuzz::fail("terminal_text let through a", what);
    return 0;
}
