#include "json_writer.h"

#include <cstdio>

namespace gw::apigate {

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

void escape_code_point(std::string& out, std::uint32_t cp) {
    switch (cp) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    // Controls, and the two separators some JavaScript parsers choke on.
    if (cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029) {
        char buf[8];
        (void)std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
        out += buf;
        return;
    }
    append_utf8(out, cp);
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 if invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t min;
    if (b0 < 0x80) { cp = b0; return 1; }
    if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07; min = 0x10000; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) {
            escape_code_point(out, 0xFFFD);
            ++i;
        } else {
            escape_code_point(out, cp);
            i += n;
        }
    }
    out.push_back('"');
    return out;
}

std::string json_latin1_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) escape_code_point(out, static_cast<unsigned char>(c));
    out.push_back('"');
    return out;
}

void JsonWriter::separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = false;
}

JsonWriter& JsonWriter::begin_object() { separate(); out_.push_back('{'); return *this; }
JsonWriter& JsonWriter::end_object() { out_.push_back('}'); need_comma_ = true; return *this; }
JsonWriter& JsonWriter::begin_array() { separate(); out_.push_back('['); return *this; }
JsonWriter& JsonWriter::end_array() { out_.push_back(']'); need_comma_ = true; return *this; }

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    out_ += json_string(name);
    out_.push_back(':');
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view utf8) { separate(); out_ += json_string(utf8); need_comma_ = true; return *this; }
JsonWriter& JsonWriter::value(long long number) { separate(); out_ += std::to_string(number); need_comma_ = true; return *this; }
JsonWriter& JsonWriter::value(bool flag) { separate(); out_ += flag ? "true" : "false"; need_comma_ = true; return *this; }
JsonWriter& JsonWriter::null() { separate(); out_ += "null"; need_comma_ = true; return *this; }
JsonWriter& JsonWriter::raw(std::string_view json) { separate(); out_ += json; need_comma_ = true; return *this; }

}  // namespace gw::apigate
