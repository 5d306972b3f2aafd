// Building a JSON object key by key, in the order the keys are added, with every text escaped
// (texts from the wire can hold any byte). Used for the event lines and the broker messages.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "app/common/text_escape.h"

namespace powermon {

template <class Self>
class JsonFields {
public:
    Self& Int(std::string_view key, long long value)
    {
        Key(key);
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        body_.append(digits, end);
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
        append_json_number(body_, value);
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
    // Built in `buffer`, whose room is kept (a buffer used before).
    explicit JsonFields(std::string buffer) : body_(std::move(buffer)) { body_.assign(1, '{'); }
    // The object so far, without its closing brace.
    const std::string& Body() const { return body_; }
    std::string& Buffer() { return body_; }
    // Keys are mostly this program's own names (letters, digits and underscores), which stand
    // as they are; any other key (a value's name) is escaped as a text is.
    void Key(std::string_view key)
    {
        if (body_.size() > 1) body_ += ',';
        if (plain_name(key)) {
            body_ += '"';
            body_.append(key);
            body_ += "\":";
        } else {
            append_json_quote(body_, key);
            body_ += ':';
        }
    }
    static bool plain_name(std::string_view key)
    {
        for (const char c : key) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (c >= 'A' && c <= 'Z');
            if (!plain) return false;
        }
        return true;
    }

private:
    Self& self() { return static_cast<Self&>(*this); }
    std::string body_;
};

// A JSON object of its own, such as a message for the broker.
class JsonObject : public JsonFields<JsonObject> {
public:
    std::string Str() const { return Body() + "}"; }
};

}  // namespace powermon
