// Building a JSON object key by key, in the order the keys are added, with every text escaped
// (texts from the wire can hold any byte). Used for the event lines and the broker messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/common/text_escape.h"

namespace powermon {

template <class Self>
class JsonFields {
public:
    Self& Int(std::string_view key, long long value)
    {
        Key(key);
        body_ += std::to_string(value);
        return self();
    }
    Self& Bool(std::string_view key, bool value)
    {
        Key(key);
        body_ += value ? "true" : "false";
        return self();
    }
    Self& Number(std::string_view key, double value)
    {
        Key(key);
        body_ += json_number(value);
        return self();
    }
    Self& Text(std::string_view key, std::string_view bytes)
    {
        Key(key);
        append_json_quote(body_, bytes);
        return self();
    }
    Self& Hex(std::string_view key, const unsigned char* data, std::size_t len)
    {
        Key(key);
        body_ += '"';
        if (data != nullptr) append_hex_upper(body_, data, len);
        body_ += '"';
        return self();
    }
    // A value that is already JSON (a list or an object built with the helpers).
    Self& Raw(std::string_view key, std::string_view json)
    {
        Key(key);
        body_ += json;
        return self();
    }

protected:
    JsonFields() : body_("{") {}
    // The object so far, without its closing brace.
    const std::string& Body() const { return body_; }

private:
    Self& self() { return static_cast<Self&>(*this); }
    void Key(std::string_view key)
    {
        if (body_.size() > 1) body_ += ',';
        append_json_quote(body_, key);
        body_ += ':';
    }
    std::string body_;
};

// A JSON object of its own, such as a message for the broker.
class JsonObject : public JsonFields<JsonObject> {
public:
    std::string Str() const { return Body() + "}"; }
};

}  // namespace powermon
