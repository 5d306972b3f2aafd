// The one reader of JSON objects that come from outside while powermon runs (a control request
// over MQTT or HTTP): exactly one object, nothing after it, no duplicate keys, no comments, no
// NUL anywhere, a bounded size and depth.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <json/value.h>

namespace powermon {

// Reads `text` into `out`; false with the reason in `error` when it is not one such object.
bool parse_strict_object(std::string_view text, std::size_t max_bytes, Json::Value& out, std::string& error);

}  // namespace powermon
