/*
 * Turns request bodies and query parameters into typed requests, or into the ApiError to answer
 * with, and writes a send request out as request-file text. A decode_* function parses the body to
 * a JSON object, refuses unknown members, copies the known ones out with the take_* and require_*
 * helpers and checks them with the validate_* functions. The steps return an optional error and
 * GW_TRY passes on the first one, so a client learns of one problem at a time. Sending also picks
 * an encoding and measures the finished file; the only lasting state is a pair of character tables
 * built once.
 */
#include "api_requests.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <initializer_list>

#include "api_http.h"
#include "json_reader.h"
#include "textutil.h"

namespace gw::apigate {

namespace {

// Leaves the enclosing function with the error if expr yields one. It returns the ApiError itself,
// which converts both to a Check and to the result variants, so the same macro serves the helpers
// and the public decoders. The expression is evaluated once, and the do/while makes the macro a
// single statement, usable as the body of a for.
#define GW_TRY(expr)                      \
    do {                                  \
        if (auto error_ = (expr)) return *error_; \
    } while (0)

using Check = std::optional<ApiError>;

// Request-file delimiters.
constexpr std::string_view FIELD_DELIM = ")|(";
// Ends each item of a list instead of standing between items, so the last item is followed by it
// too.
constexpr std::string_view ITEM_DELIM = "^|^";
constexpr std::string_view ALL_CONTACTS = "__ALL__";
constexpr std::string_view ALL_GROUPS = "__GALL__";
constexpr std::string_view NAME_BY_KEY = "0";  // NAME pair: resolve the name in the address book

// The driver cuts a message into at most 255 parts; the shortest part
// carries 160 septets less a "(255of255)" prefix. A request file of
// MAX_REQUEST_FILE bytes holds fewer septets (two per escaped character)
// than that, so its size is the limit that binds (8-bit and UCS2 parts
// carry fewer characters than they take bytes, so they bind even less).
constexpr std::size_t DRIVER_MAX_PARTS = 255;
// The prefix "(255of255)" is 10 characters long, which leaves 150 septets.
constexpr std::size_t SHORTEST_7BIT_PART = 160 - 10;
// Rounds the part count up. 255 parts of 150 septets hold 38250, so the check passes for a
// MAX_REQUEST_FILE of up to 19125 bytes; at 19126 it comes to 256 parts and the build stops.
static_assert((2 * MAX_REQUEST_FILE + SHORTEST_7BIT_PART - 1) / SHORTEST_7BIT_PART <= DRIVER_MAX_PARTS);

// The default status 400 stands for a malformed request; callers pass 413 for an oversized body,
// 422 for content that is well formed but cannot be sent, and 503 when decoding itself broke off.
ApiError bad(std::string code, std::string message, int status = 400) {
    return ApiError{status, std::move(code), std::move(message)};
}

std::string quoted(std::string_view field) { return "\"" + std::string(field) + "\""; }

// An unknown member's name as a message may show it: printable ASCII,
// cut short.
std::string shown_name(std::string_view key) {
    constexpr std::size_t SHOWN = 40;
    std::string out;
    for (char c : key.substr(0, SHOWN)) out.push_back(c >= 0x20 && c <= 0x7E ? c : '?');
    if (key.size() > SHOWN) out += "...";
    return out;
}

// The body as a JSON object.
Check parse_object(std::string_view body, JsonValue& out) {
    // Tested before parsing, so an oversized body costs no parse.
    if (body.size() > MAX_BODY)
        return bad("body_too_large", "the body is larger than " + std::to_string(MAX_BODY) + " bytes", 413);
    auto parsed = parse_json(body);
    if (auto* error = std::get_if<JsonError>(&parsed)) return bad("invalid_json", error->message);
    out = std::move(std::get<JsonValue>(parsed));
    if (out.kind != JsonKind::object) return bad("wrong_type", "the body must be a JSON object");
    return {};
}

// Runs before the members are read, because the take_* helpers treat a missing member as fine:
// without this check a misspelt "prioritty" would be dropped and the default used without a word.
Check known_members(const JsonValue& object, std::initializer_list<std::string_view> allowed, std::string_view where) {
    for (const auto& m : object.members) {
        bool known = false;
        for (auto name : allowed) known = known || m.key == name;
        if (!known) return bad("unknown_field", "unknown field \"" + shown_name(m.key) + "\"" + std::string(where));
    }
    return {};
}

// An absent member is no error and leaves out as it was, so the caller's default survives. The
// other take_* helpers keep the same rule; require_string is the one that insists.
Check take_string(const JsonValue& object, std::string_view key, std::optional<std::string>& out) {
    const JsonValue* v = object.find(key);
    if (!v) return {};
    if (v->kind != JsonKind::string) return bad("wrong_type", quoted(key) + " must be a string");
    out = v->text;
    return {};
}

// The text in where is added only to the missing-field message, to say which list item lacks the
// member.
Check require_string(const JsonValue& object, std::string_view key, std::string& out, std::string_view where = "") {
    std::optional<std::string> value;
    GW_TRY(take_string(object, key, value));
    if (!value) return bad("missing_field", quoted(key) + " is required" + std::string(where));
    out = std::move(*value);
    return {};
}

// Appends to out, which callers pass in empty. After an error out may hold the items before the
// bad one, so it must not be used then.
Check take_string_array(const JsonValue& object, std::string_view key, std::vector<std::string>& out) {
    const JsonValue* v = object.find(key);
    if (!v) return {};
    if (v->kind != JsonKind::array) return bad("wrong_type", quoted(key) + " must be an array of strings");
    for (const auto& e : v->elements) {
        if (e.kind != JsonKind::string) return bad("wrong_type", quoted(key) + " must be an array of strings");
        out.push_back(e.text);
    }
    return {};
}

Check take_bool(const JsonValue& object, std::string_view key, bool& out) {
    const JsonValue* v = object.find(key);
    if (!v) return {};
    if (v->kind != JsonKind::boolean) return bad("wrong_type", quoted(key) + " must be true or false");
    out = v->boolean;
    return {};
}

// An integer within [min, max]; "2.0" or "2e0" is no integer.
Check take_int(const JsonValue& object, std::string_view key, int min, int max, int& out) {
    const JsonValue* v = object.find(key);
    if (!v) return {};
    // Decided on the number as written, not on its value, so "2e0" is a wrong type while a plain 7
    // for a range of 1 to 3 is an invalid value.
    const bool integral = v->kind == JsonKind::number && v->text.find_first_of(".eE") == std::string::npos;
    if (!integral) return bad("wrong_type", quoted(key) + " must be an integer");
    // The range test also makes the narrowing below lossless, since min and max are themselves
    // ints.
    if (!v->is_integer || v->integer < min || v->integer > max)
        return bad("invalid_value", quoted(key) + " must be from " + std::to_string(min) + " to " + std::to_string(max));
    out = static_cast<int>(v->integer);
    return {};
}

// "field" or "field[3]".
std::string item_name(std::string_view field, std::size_t index) {
    return std::string(field) + "[" + std::to_string(index) + "]";
}

// Text that goes into the "^|^" fields and lists of the GUI commands and
// request files: a delimiter inside would split it, and a text ending in
// "^|" would end before its own last two characters once "^|^" follows.
Check field_text(std::string_view text, std::string_view field, const char* code) {
    if (!valid_utf8(text)) return bad(code, quoted(field) + " is not valid UTF-8");
    for (char c : text) {
        // Without the cast, bytes of multi-byte UTF-8 characters would be negative where char is
        // signed and would count as control characters.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return bad(code, quoted(field) + " must not hold control characters");
    }
    for (std::string_view delim : {"^|^", "]|[", ")|("})
        if (text.find(delim) != std::string_view::npos)
            return bad(code, quoted(field) + " must not hold \"" + std::string(delim) + "\"");
    // For example "a^|" followed by the delimiter gives "a^|^|^": a reader finds "^|^" at offset
    // 1, takes the item for "a" and is left with a stray "|^".
    if (text.size() >= 2 && text.substr(text.size() - 2) == "^|")
        return bad(code, quoted(field) + " must not end with \"^|\"");
    return {};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Per ISO-8859-1 character: does it come back unchanged through the
// project's converters? The conversion takes one character at a time and
// its codes read back unambiguously, so a text survives exactly when each
// of its characters does. Built once per table (the converters trace each
// escape to standard error; a per-request round trip would repeat that).
std::array<bool, 256> build_gsm_table(SevenBitTables tables) {
    std::array<bool, 256> ok{};
    // Starts at 1, so entry 0 stays false and gsm_text turns down a NUL.
    for (int c = 1; c < 256; ++c) {
        const std::string iso(1, static_cast<char>(c));
        ok[static_cast<std::size_t>(c)] = sevenbit_to_iso(iso_to_7bit(iso, tables), tables) == iso;
    }
    return ok;
}

// Both tables are built on the first call, whichever is asked for. Initialising a local static is
// thread-safe and the arrays are const afterwards, so worker threads can share the returned
// reference without a lock.
const std::array<bool, 256>& gsm_table(SevenBitTables tables) {
    static const std::array<bool, 256> plain = build_gsm_table(SevenBitTables::plain);
    static const std::array<bool, 256> gsm = build_gsm_table(SevenBitTables::gsm);
    return tables == SevenBitTables::gsm ? gsm : plain;
}

// Writes the tag, the length of the list in bytes, a colon and the list. With the tag "NUMBER:"
// and the list "+491^|^" that is "NUMBER:7:+491^|^", the 7 counting the delimiter as well. An
// empty list gets no length at all, not a 0: "NUMBER::".
std::string list_field(std::string_view tag, std::string_view list) {
    std::string out(tag);
    if (!list.empty()) out += std::to_string(list.size());
    out += ':';
    out += list;
    return out;
}

// The bytes that hex digits spell; nullopt unless they are pairs of them.
std::optional<std::string> hex_bytes(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string data;
    data.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (!is_hex(hex[i]) || !is_hex(hex[i + 1])) return std::nullopt;
        // is_hex has vetted both digits by now, so the result lies within 0 to 255: "7C" gives 7 *
        // 16 + 12 = 124, the byte '|'.
        data.push_back(static_cast<char>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1])));
    }
    return data;
}

// Stores the decoded bytes, not the hex digits, as the text. The checks for reserved bytes
// therefore have to run on the decoded data: in the hex form neither a 00 byte nor the delimiter
// would show.
Check binary_text(const std::optional<std::string>& text, const std::optional<std::string>& data_hex, SendRequest& req) {
    if (text) return bad("invalid_value", "\"text\" is not allowed with encoding \"binary\"; send \"data_hex\"");
    if (!data_hex || data_hex->empty()) return bad("missing_field", "\"data_hex\" is required with encoding \"binary\"");
    auto data = hex_bytes(*data_hex);
    if (!data) return bad("invalid_value", "\"data_hex\" must be an even number of hex digits");
    // msghub ends the request at a NUL and splits its fields at ")|(".
    if (data->find('\0') != std::string::npos)
        return bad("not_representable", "binary data cannot hold a 00 byte", 422);
    if (data->find(FIELD_DELIM) != std::string::npos)
        return bad("not_representable", "binary data cannot hold the bytes 29 7C 28", 422);
    req.encoding = 1;
    req.text = std::move(*data);
    return {};
}

// Chooses the form of the text: encoding 0 carries ISO-8859-1, 1 raw bytes and 2 hex digits of
// UTF-16 units. With "auto" the 7-bit form is tried first and UCS2 is the fallback. A euro sign
// (U+20AC) lies above 0xFF, so gsm_text gives up and the text becomes "20AC"; with "gsm7" the same
// text is refused.
Check send_text(const JsonValue& object, SevenBitTables tables, const std::string& encoding, SendRequest& req) {
    std::optional<std::string> text, data_hex;
    GW_TRY(take_string(object, "text", text));
    GW_TRY(take_string(object, "data_hex", data_hex));
    if (encoding == "binary") return binary_text(text, data_hex, req);
    if (data_hex) return bad("invalid_value", "\"data_hex\" needs encoding \"binary\"");
    if (!text || text->empty()) return bad("missing_field", "\"text\" is required");
    if (text->find('\0') != std::string::npos) return bad("invalid_text", "\"text\" must not hold NUL");
    // Checking the UTF-8 text is enough for what is stored later: gsm_text maps character to
    // character and keeps ASCII as it is, and ucs2_hex puts out hex digits only, so neither can
    // bring forth a new delimiter.
    if (text->find(FIELD_DELIM) != std::string::npos) return bad("invalid_text", "\"text\" must not hold \")|(\"");
    if (encoding != "ucs2") {
        if (auto iso = gsm_text(*text, tables)) {
            req.encoding = 0;
            req.text = std::move(*iso);
            return {};
        }
        if (encoding == "gsm7")
            return bad("not_representable", "\"text\" has characters without a GSM 7-bit code", 422);
    }
    req.encoding = 2;
    req.text = ucs2_hex(*text);
    return {};
}

// Each item of a list, named "field[i]" when refused.
Check each_item(const std::vector<std::string>& items, std::string_view field,
                std::optional<ApiError> (*check)(std::string_view, std::string_view)) {
    // The index in the name counts from 0, so the second bad number of a request would be reported
    // as "to[1]".
    for (std::size_t i = 0; i < items.size(); ++i) GW_TRY(check(items[i], item_name(field, i)));
    return {};
}

// The send request's members as given; encoding "auto" when it names none.
Check send_fields(const JsonValue& object, SendRequest& req, std::string& encoding) {
    // The request starts out fresh, so members that are not given keep the defaults of
    // SendRequest, priority among them.
    GW_TRY(take_string_array(object, "to", req.numbers));
    GW_TRY(take_string_array(object, "contacts", req.contacts));
    GW_TRY(take_string_array(object, "groups", req.groups));
    GW_TRY(take_bool(object, "everybody", req.everybody));
    std::optional<std::string> named;
    GW_TRY(take_string(object, "encoding", named));
    GW_TRY(take_int(object, "priority", 1, 3, req.priority));
    encoding = named.value_or("auto");
    if (encoding != "auto" && encoding != "gsm7" && encoding != "ucs2" && encoding != "binary")
        return bad("invalid_value", "\"encoding\" must be \"auto\", \"gsm7\", \"ucs2\" or \"binary\"");
    return {};
}

// Exactly one way of addressing must be used: "everybody" alone, or at least one listed recipient.
// The three lists share one limit, and a recipient named twice counts twice. The total is tested
// before the items, which bounds the work of checking them.
Check send_recipients(const SendRequest& req) {
    const std::size_t listed = req.numbers.size() + req.contacts.size() + req.groups.size();
    if (req.everybody && listed > 0)
        return bad("invalid_value", "\"everybody\" excludes \"to\", \"contacts\" and \"groups\"");
    if (!req.everybody && listed == 0)
        return bad("no_recipients", "name at least one recipient in \"to\", \"contacts\", \"groups\" or \"everybody\"");
    if (listed > MAX_RECIPIENTS)
        return bad("too_many_recipients", "at most " + std::to_string(MAX_RECIPIENTS) + " recipients in one request");
    GW_TRY(each_item(req.numbers, "to", validate_number));
    GW_TRY(each_item(req.contacts, "contacts", validate_name));
    return each_item(req.groups, "groups", validate_group_name);
}

}  // namespace

std::optional<ApiError> validate_name(std::string_view name, std::string_view field) {
    // Must come first: front() and back() further down need at least one character.
    if (name.empty()) return bad("invalid_name", quoted(field) + " must not be empty");
    // Counts bytes, so a name with accented letters reaches the limit with fewer characters.
    if (name.size() > MAX_NAME)
        return bad("invalid_name", quoted(field) + " is longer than " + std::to_string(MAX_NAME) + " bytes");
    GW_TRY(field_text(name, field, "invalid_name"));
    if (name.front() == ' ' || name.back() == ' ')
        return bad("invalid_name", quoted(field) + " must not begin or end with a blank");
    if (name == "[null]") return bad("invalid_name", quoted(field) + " must not be \"[null]\"");
    return {};
}

std::optional<ApiError> validate_group_name(std::string_view name, std::string_view field) {
    GW_TRY(validate_name(name, field));
    // A group list of just these words means every contact or every group.
    if (name == ALL_CONTACTS || name == ALL_GROUPS)
        return bad("invalid_name", quoted(field) + " must not be \"" + std::string(name) + "\"");
    return {};
}

std::optional<ApiError> validate_number(std::string_view number, std::string_view field) {
    std::string_view digits = number;
    // The plus is taken off before counting, so a number may be MAX_NUMBER + 1 characters long
    // with it. A lone "+" leaves no digits and is refused.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool ok = !digits.empty() && digits.size() <= MAX_NUMBER;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (!ok)
        return bad("invalid_number", quoted(field) + " must be an optional \"+\" and 1 to " +
                                         std::to_string(MAX_NUMBER) + " digits");
    return {};
}

// Unlike a name, a description may be empty and may begin or end with a blank, but it obeys the
// same delimiter rules.
std::optional<ApiError> validate_description(std::string_view description, std::string_view field) {
    if (description.size() > MAX_DESCRIPTION)
        return bad("invalid_value", quoted(field) + " is longer than " + std::to_string(MAX_DESCRIPTION) + " bytes");
    return field_text(description, field, "invalid_value");
}

std::variant<ContactRef, ApiError> query_contact_ref(const std::string& query) {
    ApiError error;
    const auto name = query_value(query, "name", &error);
    // query_value returns nullopt both for an absent and for a broken parameter; only a filled-in
    // code tells them apart. This needs error to start with an empty code.
    if (!error.code.empty()) return error;
    const auto number = query_value(query, "number", &error);
    if (!error.code.empty()) return error;
    if (!name || !number) return bad("missing_parameter", "name and number are needed");
    GW_TRY(validate_name(*name, "name"));
    GW_TRY(validate_number(*number, "number"));
    return ContactRef{*name, *number};
}

// Converts UTF-8 to ISO-8859-1, one byte per character: "é" comes in as C3 A9 and goes out as E9.
// A single character without a place in the table makes the whole text unfit; nothing is replaced.
// An empty text gives an empty string, not nullopt.
std::optional<std::string> gsm_text(std::string_view utf8, SevenBitTables tables) {
    const auto& ok = gsm_table(tables);
    std::string iso;
    iso.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        std::uint32_t cp = 0;
        // The order matters: the range test keeps a code point above 0xFF from indexing past the
        // 256 entries.
        if (!utf8_next(utf8, pos, cp) || cp > 0xFF || !ok[cp]) return std::nullopt;
        iso.push_back(static_cast<char>(cp));
    }
    return iso;
}

std::string ucs2_hex(std::string_view utf8) {
    std::string out;
    // Four digits per input byte is the upper bound: one ASCII byte becomes four digits, and a
    // character of four bytes only eight.
    out.reserve(utf8.size() * 4);
    auto unit = [&out](std::uint32_t u) {
        char buf[8];
        (void)std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(u & 0xFFFF));
        out += buf;
    };
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        std::uint32_t cp = 0;
        if (!utf8_next(utf8, pos, cp)) {
            cp = 0xFFFD;  // never for decoded JSON, which is valid UTF-8
            // Steps over one byte so that the loop moves on after a bad sequence.
            ++pos;
        }
        if (cp >= 0x10000) {
            // Characters beyond U+FFFF become a surrogate pair. For U+1F600 the rest is 0xF600:
            // its upper bits 0x3D give D83D, its lower ten bits 0x200 give DE00, and the output is
            // "D83DDE00".
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// Lays out user, encoding, text length, text, numbers, names and groups, with ")|(" between them
// and none at the end. After the user, "Hi" to +491 in encoding 0 reads
// ")|(0)|(2)|(Hi)|(NUMBER:7:+491^|^)|(NAME::)|(GROUP::". Nothing is escaped here, so the request
// must have passed the checks in read_send.
std::string request_file_text(const SendRequest& req) {
    std::string numbers, names, groups;
    if (req.everybody) {
        // The word stands in the number list without an item delimiter, giving "NUMBER:7:__ALL__";
        // names and groups stay empty.
        numbers = ALL_CONTACTS;
    } else {
        for (const auto& n : req.numbers) numbers.append(n).append(ITEM_DELIM);
        // Each contact takes two items, so "Ann" becomes "0^|^Ann^|^" and the field reads
        // "NAME:10:0^|^Ann^|^".
        for (const auto& c : req.contacts) names.append(NAME_BY_KEY).append(ITEM_DELIM).append(c).append(ITEM_DELIM);
        for (const auto& g : req.groups) groups.append(g).append(ITEM_DELIM);
    }
    std::string out(REQUEST_USER);
    out.append(FIELD_DELIM).append(std::to_string(req.encoding));
    // The length is that of the encoded text in bytes: for UCS2 it counts hex digits, four for
    // each UTF-16 unit.
    out.append(FIELD_DELIM).append(std::to_string(req.text.size()));
    out.append(FIELD_DELIM).append(req.text);
    out.append(FIELD_DELIM).append(list_field("NUMBER:", numbers));
    out.append(FIELD_DELIM).append(list_field("NAME:", names));
    out.append(FIELD_DELIM).append(list_field("GROUP:", groups));
    return out;
}

std::variant<SendRequest, ApiError> decode_send(std::string_view body) { return decode_send(body, sevenbit_tables()); }

namespace {

// Fills req step by step; it is complete only when no error comes back. Recipients are checked
// before the text, so a request wrong in both reports the recipients.
Check read_send(std::string_view body, SevenBitTables tables, SendRequest& req) {
    JsonValue object;
    GW_TRY(parse_object(body, object));
    GW_TRY(known_members(object, {"to", "contacts", "groups", "everybody", "text", "encoding", "data_hex", "priority"}, ""));
    std::string encoding;
    GW_TRY(send_fields(object, req, encoding));
    GW_TRY(send_recipients(req));
    GW_TRY(send_text(object, tables, encoding, req));
    // Builds the whole file just to measure it, as recipients, delimiters and length fields use up
    // the same space as the text. The limit can only be applied after send_text, because UCS2
    // turns each ASCII character into four bytes.
    const std::size_t size = request_file_text(req).size();
    if (size > MAX_REQUEST_FILE)
        return bad("text_too_long",
                   "the message with its recipients takes " + std::to_string(size) + " bytes; at most " +
                       std::to_string(MAX_REQUEST_FILE) + " fit",
                   422);
    return {};
}

}  // namespace

std::variant<SendRequest, ApiError> decode_send(std::string_view body, SevenBitTables tables) {
    try {
        SendRequest req;
        GW_TRY(read_send(body, tables, req));
        return req;
    } catch (...) {
        // Turns an exception from decoding, such as a failed allocation, into a 503 answer, so the
        // client is not told that its request was wrong. The other decoders do the same through
        // out_of_memory.
        return bad("unavailable", "the request could not be read", 503);
    }
}

namespace {

// Item i of the list key: {"name", "number"}.
Check contact_ref(const JsonValue& e, std::string_view key, std::size_t i, ContactRef& ref) {
    const std::string item = item_name(key, i);
    if (e.kind != JsonKind::object) return bad("wrong_type", quoted(key) + " must be an array of objects");
    const std::string where = " in " + quoted(item);
    GW_TRY(known_members(e, {"name", "number"}, where));
    GW_TRY(require_string(e, "name", ref.name, where));
    GW_TRY(require_string(e, "number", ref.number, where));
    GW_TRY(validate_name(ref.name, item + ".name"));
    return validate_number(ref.number, item + ".number");
}

Check contact_refs(const JsonValue& object, std::string_view key, std::vector<ContactRef>& out) {
    const JsonValue* v = object.find(key);
    if (!v) return {};
    if (v->kind != JsonKind::array) return bad("wrong_type", quoted(key) + " must be an array of objects");
    // Refuses an overlong list before any entry is copied or checked.
    if (v->elements.size() > MAX_RECIPIENTS)
        return bad("too_many_recipients", "at most " + std::to_string(MAX_RECIPIENTS) + " members in one request");
    for (std::size_t i = 0; i < v->elements.size(); ++i) {
        ContactRef ref;
        GW_TRY(contact_ref(v->elements[i], key, i, ref));
        out.push_back(std::move(ref));
    }
    return {};
}

Check contact_fields(const JsonValue& object, Contact& contact) {
    GW_TRY(require_string(object, "name", contact.name));
    GW_TRY(require_string(object, "number", contact.number));
    std::optional<std::string> description;
    GW_TRY(take_string(object, "description", description));
    // A missing description and an empty one come out the same. This holds for edits too:
    // decode_contact_edit cannot tell its caller that the description was left out.
    contact.description = description.value_or("");
    GW_TRY(validate_name(contact.name));
    GW_TRY(validate_number(contact.number));
    GW_TRY(validate_description(contact.description));
    return {};
}

// These four are the characters JSON itself allows as white space. An empty body counts as blank
// too.
bool only_blanks(std::string_view body) {
    for (char c : body)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

int parse_query_int(std::string_view text, bool& ok) {
    int value = 0;
    ok = false;
    // Ten digits are enough for the largest 32-bit int, 2147483647. The length limit also turns
    // down longer numbers padded with zeros, while "007" is read as 7.
    if (text.empty() || text.size() > 10) return 0;
    // from_chars would accept a leading minus, so anything but digits is turned away first.
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Ten digits can still be too large: for "9999999999" from_chars reports a range error and ok
    // stays false. The caller must test ok, because the returned 0 could also be a real value.
    ok = ec == std::errc() && ptr == text.data() + text.size();
    return value;
}

ApiError out_of_memory() { return bad("unavailable", "the request could not be read", 503); }

}  // namespace

std::variant<NewContact, ApiError> decode_contact(std::string_view body) {
    try {
        JsonValue object;
        GW_TRY(parse_object(body, object));
        GW_TRY(known_members(object, {"name", "number", "description", "groups"}, ""));
        NewContact out;
        GW_TRY(contact_fields(object, out.contact));
        // The groups are optional. Their names follow the stricter group rules, which also keep
        // out the two reserved words.
        GW_TRY(take_string_array(object, "groups", out.groups));
        if (out.groups.size() > MAX_RECIPIENTS)
            return bad("invalid_value", "at most " + std::to_string(MAX_RECIPIENTS) + " groups in one request");
        GW_TRY(each_item(out.groups, "groups", validate_group_name));
        return out;
    } catch (...) {
        return out_of_memory();
    }
}

std::variant<Contact, ApiError> decode_contact_edit(std::string_view body) {
    try {
        JsonValue object;
        GW_TRY(parse_object(body, object));
        GW_TRY(known_members(object, {"name", "number", "description"}, ""));
        Contact out;
        GW_TRY(contact_fields(object, out));
        return out;
    } catch (...) {
        return out_of_memory();
    }
}

std::variant<NewGroup, ApiError> decode_group(std::string_view body) {
    try {
        JsonValue object;
        GW_TRY(parse_object(body, object));
        GW_TRY(known_members(object, {"name", "members"}, ""));
        NewGroup out;
        GW_TRY(require_string(object, "name", out.name));
        // The reserved words are refused at creation and in decode_group_rename alike, so neither
        // way yields a group that a send request could not name.
        GW_TRY(validate_group_name(out.name));
        GW_TRY(contact_refs(object, "members", out.members));
        return out;
    } catch (...) {
        return out_of_memory();
    }
}

std::variant<std::string, ApiError> decode_group_rename(std::string_view body) {
    try {
        JsonValue object;
        GW_TRY(parse_object(body, object));
        GW_TRY(known_members(object, {"name"}, ""));
        std::string name;
        GW_TRY(require_string(object, "name", name));
        GW_TRY(validate_group_name(name));
        return name;
    } catch (...) {
        return out_of_memory();
    }
}

std::variant<std::vector<ContactRef>, ApiError> decode_members(std::string_view body) {
    try {
        JsonValue object;
        GW_TRY(parse_object(body, object));
        GW_TRY(known_members(object, {"members"}, ""));
        // contact_refs lets an absent list pass, which suits a new group but not this request.
        // Testing for presence here keeps a missing list apart from an empty one, which gets its
        // own message below.
        if (!object.find("members")) return bad("missing_field", "\"members\" is required");
        std::vector<ContactRef> out;
        GW_TRY(contact_refs(object, "members", out));
        if (out.empty()) return bad("invalid_value", "\"members\" must not be empty");
        return out;
    } catch (...) {
        return out_of_memory();
    }
}

std::variant<FetchRequest, ApiError> decode_fetch(std::string_view body) {
    try {
        FetchRequest out;
        // A blank body is a valid request for the defaults, although it is no JSON. The size is
        // tested first, so an oversized body of blanks is not scanned and goes on to parse_object,
        // which answers 413.
        if (body.size() <= MAX_BODY && only_blanks(body)) return out;
        JsonValue object;
        GW_TRY(parse_object(body, object));
        GW_TRY(known_members(object, {"max", "sender"}, ""));
        GW_TRY(take_int(object, "max", 1, FETCH_MAX, out.max));
        std::optional<std::string> sender;
        GW_TRY(take_string(object, "sender", sender));
        if (sender) {
            // Digits and '+' only: the receive-API reader splits its
            // fields at any '^' and '|'.
            GW_TRY(validate_number(*sender, "sender"));
            out.sender = std::move(*sender);
        }
        return out;
    } catch (...) {
        return out_of_memory();
    }
}

std::variant<Paging, ApiError> parse_paging(std::string_view start_text, std::string_view limit_text,
                                            int default_start) {
    Paging out;
    out.start = default_start;
    bool ok = true;
    if (!start_text.empty()) {
        out.start = parse_query_int(start_text, ok);
        // default_start is also the lowest start accepted: with a default of 1, "0" is refused and
        // an empty text gives 1.
        if (!ok || out.start < default_start)
            return bad("invalid_value", "\"start\" must be a whole number of at least " + std::to_string(default_start));
    }
    if (!limit_text.empty()) {
        // An empty limit keeps the default of Paging; a limit above MAX_PAGE is refused, not cut
        // down to it.
        out.limit = parse_query_int(limit_text, ok);
        if (!ok || out.limit < 1 || out.limit > static_cast<int>(MAX_PAGE))
            return bad("invalid_value", "\"limit\" must be a whole number from 1 to " + std::to_string(MAX_PAGE));
    }
    return out;
}

}  // namespace gw::apigate
