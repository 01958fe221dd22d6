#include "json_reader.h"

#include "json_writer.h"
#include "textutil.h"

#include <charconv>
#include <new>

namespace gw::apigate {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent; the depth check comes before every step down, so the
// stack never holds more than max_depth container frames.
class Parser {
public:
    Parser(std::string_view text, const JsonLimits& limits) : text_(text), limits_(limits) {}

    bool document(JsonValue& out) {
        skip_blanks();
        if (!value(out, 0)) return false;
        skip_blanks();
        if (pos_ != text_.size()) return fail("unexpected data after the document");
        return true;
    }

    JsonError error() const { return {error_at_, message_}; }

private:
    bool fail(const char* what) { return fail_at(pos_, what); }
    bool fail_at(std::size_t at, const char* what) {
        error_at_ = at;
        message_ = std::string(what) + " at byte " + std::to_string(at);
        return false;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_blanks() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    bool count_item() {
        if (++items_ > limits_.max_items) return fail("too many members and elements");
        return true;
    }

    bool value(JsonValue& out, std::size_t depth) {
        if (at_end()) return fail("unexpected end of the document");
        switch (peek()) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': out.kind = JsonKind::string; return string(out.text);
            case 't': return literal(out, "true", JsonKind::boolean, true);
            case 'f': return literal(out, "false", JsonKind::boolean, false);
            case 'n': return literal(out, "null", JsonKind::null, false);
            default: break;
        }
        if (peek() == '-' || is_digit(peek())) return number(out);
        return fail("unexpected character");
    }

    bool literal(JsonValue& out, std::string_view word, JsonKind kind, bool flag) {
        if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
        pos_ += word.size();
        out.kind = kind;
        out.boolean = flag;
        return true;
    }

    bool at_char(char c) const { return !at_end() && peek() == c; }

    // One digit or more; nothing read when there is none.
    bool digits() {
        if (at_end() || !is_digit(peek())) return false;
        while (!at_end() && is_digit(peek())) ++pos_;
        return true;
    }

    // A lone zero, or digits that do not start with one.
    bool integer_part() {
        if (!at_char('0')) return digits() || fail("invalid number");
        ++pos_;
        if (!at_end() && is_digit(peek())) return fail("leading zero in a number");
        return true;
    }

    // An optional part after one of the marks: "." or "e" with its sign.
    bool number_part(std::string_view marks, bool sign, bool& integral) {
        if (at_end() || marks.find(peek()) == std::string_view::npos) return true;
        integral = false;
        ++pos_;
        if (sign && (at_char('+') || at_char('-'))) ++pos_;
        return digits() || fail("invalid number");
    }

    bool number(JsonValue& out) {
        const std::size_t start = pos_;
        bool integral = true;
        if (peek() == '-') ++pos_;
        if (!integer_part() || !number_part(".", false, integral) || !number_part("eE", true, integral)) return false;
        if (pos_ - start > limits_.max_string) return fail_at(start, "number too long");
        out.kind = JsonKind::number;
        out.text = std::string(text_.substr(start, pos_ - start));
        if (integral) {
            const char* end = text_.data() + pos_;
            const auto [ptr, ec] = std::from_chars(text_.data() + start, end, out.integer);
            out.is_integer = ec == std::errc() && ptr == end;
            if (!out.is_integer) out.integer = 0;
        }
        return true;
    }

    // Four hex digits after "\u".
    bool hex4(std::uint32_t& unit) {
        if (text_.size() - pos_ < 4) return fail("invalid \\u escape");
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int v = hex_digit(text_[pos_ + static_cast<std::size_t>(i)]);
            if (v < 0) return fail("invalid \\u escape");
            unit = unit * 16 + static_cast<std::uint32_t>(v);
        }
        pos_ += 4;
        return true;
    }

    // At "\u" (pos at the backslash): one code point, a surrogate pair
    // taken whole.
    bool unicode_escape(std::uint32_t& cp) {
        const std::size_t start = pos_;
        pos_ += 2;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(start, "unpaired surrogate");
        if (cp < 0xD800 || cp > 0xDBFF) return true;
        if (text_.substr(pos_, 2) != "\\u") return fail_at(start, "unpaired surrogate");
        pos_ += 2;
        std::uint32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_at(start, "unpaired surrogate");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        return true;
    }

    bool string(std::string& out) {
        const std::size_t start = pos_;
        ++pos_;  // the opening quote
        out.clear();
        for (;;) {
            if (out.size() > limits_.max_string) return fail_at(start, "string too long");
            if (at_end()) return fail_at(start, "unterminated string");
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail("control character in a string");
            if (c == '\\') {
                if (text_.size() - pos_ < 2) return fail("unterminated string");
                const char e = text_[pos_ + 1];
                char plain = 0;
                switch (e) {
                    case '"': plain = '"'; break;
                    case '\\': plain = '\\'; break;
                    case '/': plain = '/'; break;
                    case 'b': plain = '\b'; break;
                    case 'f': plain = '\f'; break;
                    case 'n': plain = '\n'; break;
                    case 'r': plain = '\r'; break;
                    case 't': plain = '\t'; break;
                    case 'u': {
                        std::uint32_t cp = 0;
                        if (!unicode_escape(cp)) return false;
                        append_utf8(out, cp);
                        continue;
                    }
                    default: return fail("invalid escape");
                }
                out.push_back(plain);
                pos_ += 2;
                continue;
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            const std::size_t at = pos_;
            std::uint32_t cp = 0;
            if (!utf8_next(text_, pos_, cp)) return fail("invalid UTF-8");
            out.append(text_.substr(at, pos_ - at));
        }
    }

    // A container's items after its opening mark, each read by item, up
    // to close.
    template <class Item>
    bool items(char close, const char* expected, Item item) {
        ++pos_;
        skip_blanks();
        if (at_char(close)) {
            ++pos_;
            return true;
        }
        for (;;) {
            if (!count_item() || !item()) return false;
            skip_blanks();
            if (at_end()) return fail("unexpected end of the document");
            if (peek() == close) {
                ++pos_;
                return true;
            }
            if (peek() != ',') return fail(expected);
            ++pos_;
        }
    }

    bool array(JsonValue& out, std::size_t depth) {
        if (depth > limits_.max_depth) return fail("nesting too deep");
        out.kind = JsonKind::array;
        return items(']', "expected ',' or ']'", [&] {
            skip_blanks();
            out.elements.emplace_back();
            return value(out.elements.back(), depth);
        });
    }

    bool object_member(JsonValue& out, std::size_t depth) {
        skip_blanks();
        if (at_end()) return fail("unexpected end of the document");
        if (peek() != '"') return fail("expected a member name");
        const std::size_t key_at = pos_;
        JsonMember item;
        if (!string(item.key)) return false;
        for (const auto& m : out.members)
            if (m.key == item.key) return fail_at(key_at, "duplicate member name");
        skip_blanks();
        if (!at_char(':')) return fail("expected ':'");
        ++pos_;
        skip_blanks();
        if (!value(item.value, depth)) return false;
        out.members.push_back(std::move(item));
        return true;
    }

    bool object(JsonValue& out, std::size_t depth) {
        if (depth > limits_.max_depth) return fail("nesting too deep");
        out.kind = JsonKind::object;
        return items('}', "expected ',' or '}'", [&] { return object_member(out, depth); });
    }

    std::string_view text_;
    const JsonLimits& limits_;
    std::size_t pos_ = 0;
    std::size_t items_ = 0;
    std::size_t error_at_ = 0;
    std::string message_;
};

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const {
    for (const auto& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

bool utf8_next(std::string_view text, std::size_t& pos, std::uint32_t& code_point) {
    if (pos >= text.size()) return false;
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t n;
    std::uint32_t cp, min;
    if (b0 < 0x80) {
        code_point = b0;
        ++pos;
        return true;
    }
    if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1Fu; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0Fu; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07u; min = 0x10000; }
    else return false;
    if (text.size() - pos < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    code_point = cp;
    pos += n;
    return true;
}

bool valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    std::uint32_t cp = 0;
    while (pos < text.size())
        if (!utf8_next(text, pos, cp)) return false;
    return true;
}

std::variant<JsonValue, JsonError> parse_json(std::string_view text, const JsonLimits& limits) {
    try {
        Parser parser(text, limits);
        JsonValue value;
        if (!parser.document(value)) return parser.error();
        return value;
    } catch (const std::bad_alloc&) {
        return JsonError{0, "out of memory"};
    } catch (...) {
        return JsonError{0, "document not readable"};
    }
}

}  // namespace gw::apigate
