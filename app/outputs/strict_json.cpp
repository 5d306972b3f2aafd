#include "app/outputs/strict_json.h"

#include <memory>

#include <json/reader.h>

#include "host/json_comment.h"

namespace powermon {

namespace {
// A control request is flat: an object of numbers and texts.
constexpr int kMaxDepth = 10;
}  // namespace

bool parse_strict_object(std::string_view text, std::size_t max_bytes, Json::Value& out, std::string& error)
{
    if (text.size() > max_bytes) {
        error = "longer than " + std::to_string(max_bytes) + " bytes";
        return false;
    }
    // The reader stops at a NUL as at the end, so what follows one would go unseen.
    if (text.find('\0') != std::string_view::npos) {
        error = "not a JSON object: it holds a NUL byte";
        return false;
    }
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    b["stackLimit"] = kMaxDepth;
    const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const Json::Exception&) {
        parsed = false;  // nesting deeper than the stack limit
    }
    // jsoncpp skips comments between members whatever it is told.
    if (!parsed || !out.isObject() || host::json_comment_line(std::string(text)) != 0) {
        error = "not a JSON object";
        return false;
    }
    return true;
}

}  // namespace powermon
