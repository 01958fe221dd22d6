// JSON text in: a strict parser (nothing beyond the standard is
// accepted) with limits on nesting, size and string length, so a hostile
// body costs bounded time and memory. Errors name a byte offset, never
// the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gw::apigate {

struct JsonLimits {
    std::size_t max_depth = 16;        // arrays and objects inside each other (the parser's recursion depth)
    std::size_t max_items = 2000;      // members and elements of the whole document
    std::size_t max_string = 16 * 1024;  // bytes of one string or key (decoded), or one number
};

enum class JsonKind { null, boolean, number, string, array, object };

struct JsonMember;

struct JsonValue {
    JsonKind kind = JsonKind::null;
    bool boolean = false;
    std::string text;            // string: the decoded UTF-8 (may hold NUL); number: as written
    bool is_integer = false;     // number: no fraction or exponent, and within int64
    std::int64_t integer = 0;    // number, when is_integer
    std::vector<JsonValue> elements;   // array
    std::vector<JsonMember> members;   // object, in document order (keys unique)

    // The member named key, or nullptr (also when this is no object).
    const JsonValue* find(std::string_view key) const;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

struct JsonError {
    std::size_t offset = 0;  // byte of the input where the fault was seen
    std::string message;     // short, ends with "at byte <offset>"
};

std::variant<JsonValue, JsonError> parse_json(std::string_view text, const JsonLimits& limits = {});

// One UTF-8 sequence at text[pos]: its code point, and pos moved past it.
// False (pos unchanged) for an invalid sequence: a stray or missing
// continuation byte, an overlong form, a surrogate, or beyond U+10FFFF.
bool utf8_next(std::string_view text, std::size_t& pos, std::uint32_t& code_point);
bool valid_utf8(std::string_view text);

}  // namespace gw::apigate
