#include "gui_records.h"

#include <cstdlib>

#include "api_requests.h"
#include "encoding.h"
#include "inbox_link.h"
#include "json_reader.h"
#include "json_writer.h"
#include "textutil.h"

namespace gw::apigate {

namespace {

constexpr std::string_view DELIM = "^|^";
constexpr std::string_view ELEMENT_END = "]|[";
constexpr std::string_view NULL_LIST = "[null]]|[";
constexpr std::size_t LENGTH_DIGITS_MAX = 7;

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

void text_member(JsonWriter& w, const char* key, const std::vector<std::string>& fields, std::size_t i, int enc) {
    w.key(key);
    if (i >= fields.size()) {
        w.null();
        return;
    }
    if (const auto t = record_text(fields[i], enc))
        w.value(*t);
    else
        w.null();
}

void list_member(JsonWriter& w, const char* key, const std::vector<std::string>& fields, std::size_t i) {
    w.key(key).begin_array();
    if (i < fields.size())
        for (const auto& e : list_elements(fields[i])) w.value(e);
    w.end_array();
}

}  // namespace

RecordFile parse_record_file(std::string_view text) {
    RecordFile out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t digits = 0;
        std::size_t length = 0;
        while (pos + digits < text.size() && digits < LENGTH_DIGITS_MAX && text[pos + digits] >= '0' &&
               text[pos + digits] <= '9')
            length = length * 10 + static_cast<std::size_t>(text[pos + digits++] - '0');
        if (digits == 0 || length == 0 || length > text.size() - pos - digits) {
            out.truncated = true;
            return out;
        }
        const std::string_view body = text.substr(pos + digits, length);
        pos += digits + length;
        if (body.compare(0, DELIM.size(), DELIM) != 0) {
            out.truncated = true;
            return out;
        }
        std::vector<std::string> fields;
        std::size_t f = DELIM.size();
        for (;;) {
            const std::size_t end = body.find(DELIM, f);
            if (end == std::string_view::npos) break;  // text after the last delimiter belongs to no field
            fields.emplace_back(body.substr(f, end - f));
            f = end + DELIM.size();
        }
        out.records.push_back(std::move(fields));
    }
    return out;
}

std::vector<std::string> list_elements(std::string_view field) {
    std::vector<std::string> out;
    if (field == NULL_LIST) return out;
    std::size_t pos = 0;
    while (pos < field.size()) {
        const std::size_t end = field.find(ELEMENT_END, pos);
        if (end == std::string_view::npos) {
            out.emplace_back(field.substr(pos));  // an unended last element is still shown
            break;
        }
        out.emplace_back(field.substr(pos, end - pos));
        pos = end + ELEMENT_END.size();
    }
    return out;
}

std::string list_field(const std::vector<std::string>& elements) {
    if (elements.empty()) return std::string(NULL_LIST);
    std::string out;
    for (const auto& e : elements) out.append(e).append(ELEMENT_END);
    return out;
}

int record_encoding(std::string_view field) {
    const auto eq = field.find('=');
    const std::string digits(eq == std::string_view::npos ? field : field.substr(eq + 1));
    return leading_int(digits.substr(0, 9));
}

std::optional<std::string> record_text(std::string_view field, int encoding) {
    if (encoding >= 2) return utf16_hex_to_utf8(field);
    return latin1_to_utf8(field);
}

EncodedTexts encode_record_texts(const std::vector<std::string>& utf8_texts) {
    EncodedTexts out;
    std::vector<std::string> latin;
    bool gsm = true;
    for (const auto& t : utf8_texts) {
        auto iso = gsm_text(t, sevenbit_tables());
        if (!iso) {
            gsm = false;
            break;
        }
        latin.push_back(std::move(*iso));
    }
    if (gsm) {
        out.encoding_field = "enc=0";
        out.texts = std::move(latin);
        return out;
    }
    out.encoding_field = "enc=4";
    for (const auto& t : utf8_texts) {
        std::string e;
        std::size_t pos = 0;
        std::uint32_t cp = 0;
        while (pos < t.size() && utf8_next(t, pos, cp)) {
            if (cp < 0x80 && cp != '&') {
                e.push_back(static_cast<char>(cp));
            } else if (cp < 0x10000) {
                e += "&#" + std::to_string(cp) + ";";
            } else {
                const std::uint32_t v = cp - 0x10000;
                e += "&#" + std::to_string(0xD800 + (v >> 10)) + ";&#" + std::to_string(0xDC00 + (v & 0x3FF)) + ";";
            }
        }
        out.texts.push_back(std::move(e));
    }
    return out;
}

std::optional<ApiError> validate_text(std::string_view text, std::string_view field, std::size_t max,
                                      bool may_be_empty) {
    if (text.empty() && !may_be_empty) return ApiError{400, "invalid_value", quoted(field) + " must not be empty"};
    if (text.size() > max)
        return ApiError{400, "invalid_value", quoted(field) + " is longer than " + std::to_string(max) + " bytes"};
    if (!valid_utf8(text)) return ApiError{400, "invalid_value", quoted(field) + " is not valid UTF-8"};
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            return ApiError{400, "invalid_value", quoted(field) + " must not hold control characters"};
    }
    for (std::string_view d : {"^|^", "]|[", ")|("})
        if (text.find(d) != std::string_view::npos)
            return ApiError{400, "invalid_value", quoted(field) + " must not hold \"" + std::string(d) + "\""};
    // A field ending so would end early once its delimiter follows.
    if (text.size() >= 2 && text.substr(text.size() - 2) == "^|")
        return ApiError{400, "invalid_value", quoted(field) + " must not end with \"^|\""};
    return std::nullopt;
}

bool known_action(std::string_view action) {
    for (const char* a : ACTIONS)
        if (action == a) return true;
    return false;
}

std::string broadcast_command_fields(const BroadcastTrigger& t) {
    const EncodedTexts enc = encode_record_texts({t.keyword, t.message});
    std::vector<std::string> pairs;
    for (const auto& s : t.senders) {
        pairs.push_back(s.name);
        pairs.push_back(s.number);
    }
    std::string out = enc.encoding_field;
    out.append(DELIM).append(std::to_string(t.priority)).append(DELIM);
    out.append(enc.texts[0]).append(DELIM).append(enc.texts[1]).append(DELIM);
    out.append(list_field(t.groups)).append(DELIM);
    out.append(pairs.empty() ? "NO" : "YES").append(DELIM);
    out.append(list_field(pairs)).append(DELIM);
    return out;
}

std::string preconf_command_fields(const Preconf& p) {
    const EncodedTexts enc = encode_record_texts({p.message});
    std::string out = enc.encoding_field;
    out.append(DELIM).append(enc.texts[0]).append(DELIM).append(list_field(p.groups)).append(DELIM);
    return out;
}

std::string action_command_fields(const ActionTrigger& a) {
    const EncodedTexts enc = encode_record_texts({a.keyword});
    std::string out = enc.encoding_field;
    out.append(DELIM).append(a.action).append(DELIM).append(enc.texts[0]).append(DELIM);
    out.append(a.authenticate ? "YES" : "NO").append(DELIM);
    return out;
}

std::string broadcast_json(const std::vector<std::string>& f, long id) {
    const int enc = f.empty() ? 0 : record_encoding(f[0]);
    JsonWriter w;
    w.begin_object().key("id").value(id);
    w.key("priority");
    if (f.size() > 1 && f[1].size() == 1 && f[1][0] >= '1' && f[1][0] <= '3')
        w.value(f[1][0] - '0');
    else
        w.null();
    text_member(w, "keyword", f, 2, enc);
    text_member(w, "message", f, 3, enc);
    list_member(w, "groups", f, 4);
    w.key("restricted").value(f.size() > 5 && f[5] == "YES");
    w.key("senders").begin_array();
    if (f.size() > 6) {
        const auto e = list_elements(f[6]);
        for (std::size_t i = 0; i + 1 < e.size(); i += 2)
            w.begin_object().key("name").value(e[i]).key("number").value(e[i + 1])
                .end_object();
    }
    w.end_array().end_object();
    return w.text();
}

std::string preconf_json(const std::vector<std::string>& f, long id) {
    const int enc = f.empty() ? 0 : record_encoding(f[0]);
    JsonWriter w;
    w.begin_object().key("id").value(id);
    text_member(w, "message", f, 1, enc);
    list_member(w, "groups", f, 2);
    w.end_object();
    return w.text();
}

std::string action_json(const std::vector<std::string>& f) {
    const int enc = f.empty() ? 0 : record_encoding(f[0]);
    JsonWriter w;
    w.begin_object();
    w.key("action").value(f.size() > 2 ? f[2] : "");
    text_member(w, "keyword", f, 1, enc);
    w.key("authenticate").value(f.size() > 3 && f[3] == "YES");
    w.end_object();
    return w.text();
}

std::string authorised_json(const std::vector<std::string>& f) {
    JsonWriter w;
    w.begin_object().key("name").value(f.size() > 0 ? f[0] : "");
    w.key("number").value(f.size() > 1 ? f[1] : "").end_object();
    return w.text();
}

}  // namespace gw::apigate
