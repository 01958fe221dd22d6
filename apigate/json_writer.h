// JSON text out: strings quoted with every character the standard asks
// escaped, so outside text (SMS, names) can never break the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gw::apigate {

// `text` is UTF-8; a byte that is not part of a valid UTF-8 sequence is
// written as U+FFFD (callers that must keep every byte send hex beside it).
std::string json_string(std::string_view text);
// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// ISO-8859-1 bytes as the JSON string of the same characters.
std::string json_latin1_string(std::string_view text);

// Builds one object or array by appending members in order.
class JsonWriter {
public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);  // before each member of an object
    JsonWriter& value(std::string_view utf8);
    JsonWriter& value(const char* utf8) { return value(std::string_view(utf8)); }
    JsonWriter& value(long long number);
    JsonWriter& value(int number) { return value(static_cast<long long>(number)); }
    JsonWriter& value(long number) { return value(static_cast<long long>(number)); }
    JsonWriter& value(unsigned number) { return value(static_cast<long long>(number)); }
    JsonWriter& value(bool flag);
    JsonWriter& null();
    JsonWriter& raw(std::string_view json);  // an already written JSON value

    const std::string& text() const { return out_; }

private:
    void separate();
    std::string out_;
    bool need_comma_ = false;
};

}  // namespace gw::apigate
