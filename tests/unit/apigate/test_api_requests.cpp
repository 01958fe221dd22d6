// Request bodies and query values of the API: tables of bodies with the
// error (status and code) each must give, the encoding each text gets with
// its exact bytes, and the request file msghub reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_requests.h"

namespace gw::apigate {
namespace {

// Flattens either result into one string, so that tables can hold the expected outcome as plain
// text: status 400 with code invalid_json gives "400 invalid_json", and a decoded value of
// whatever type gives "ok".
template <class T>
std::string outcome(const std::variant<T, ApiError>& r) {
    if (auto* e = std::get_if<ApiError>(&r)) return std::to_string(e->http_status) + " " + e->code;
    return "ok";
}

std::string message_of(const auto& r) {
    auto* e = std::get_if<ApiError>(&r);
    return e ? e->message : "";
}

// A send body to one number with the given text member(s).
std::string to_one(const std::string& rest) { return R"({"to":["+4917"],)" + rest + "}"; }

// Callers pass JSON escapes with a doubled backslash, so that the decoder under test resolves them
// and not the C++ compiler.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Item a with n 3 gives ["a","a","a"]. The item goes in unescaped, so it must not hold quotes,
// backslashes or control characters.
std::string string_list(const std::string& item, int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + item + "\"";
    return out + "]";
}

TEST(ApiRequestSend, RefusesWhatIsNotAValidRequest) {
    // The name rows follow from the list format of the request file, where each entry is followed
    // by ^|^. A name ending in ^| would put that separator two bytes too early: ab^| plus ^|^
    // reads ab^|^|^, which already matches right after ab. The 25 escaped characters take two
    // bytes each in UTF-8, so names are measured in bytes.
    struct Case {
        std::string body;
        const char* expected;
    };
    // Several rows fix a limit or an order of checks. The first body is too long and also blank,
    // so 413 shows that size is tested before parsing. Recipients are counted over all three
    // lists: 50 numbers, 50 contacts and one group make 101, one more than allowed. An integer too
    // large for 64 bits is still invalid_value, while 1.0 and 2e0 are wrong_type although their
    // values are in range. The rule against )|( in a text also holds for ucs2, so it applies to
    // the characters and not to the hex digits written.
    const Case cases[] = {
        {std::string(MAX_BODY + 1, ' '), "413 body_too_large"},
        {"", "400 invalid_json"},
        {"{\"to\":[\"1\"],\"text\":\"x\",}", "400 invalid_json"},
        {"[]", "400 wrong_type"},
        {"\"text\"", "400 wrong_type"},
        {to_one(R"("text":"x","foo":1)"), "400 unknown_field"},
        {to_one(R"("text":"x","Text":"y")"), "400 unknown_field"},
        {to_one(R"("text":"x","text":"y")"), "400 invalid_json"},
        {R"({"to":"+4917","text":"x"})", "400 wrong_type"},
        {R"({"to":[4917],"text":"x"})", "400 wrong_type"},
        {R"({"contacts":"Ann","text":"x"})", "400 wrong_type"},
        {R"({"groups":[null],"text":"x"})", "400 wrong_type"},
        {R"({"everybody":"yes","text":"x"})", "400 wrong_type"},
        {to_one(R"("text":5)"), "400 wrong_type"},
        {to_one(R"("text":"x","encoding":2)"), "400 wrong_type"},
        {to_one(R"("text":"x","encoding":"utf8")"), "400 invalid_value"},
        {to_one(R"("text":"x","encoding":"GSM7")"), "400 invalid_value"},
        // Recipients.
        {R"({"text":"x"})", "400 no_recipients"},
        {R"({"to":[],"contacts":[],"groups":[],"everybody":false,"text":"x"})", "400 no_recipients"},
        {R"({"everybody":true,"to":["1"],"text":"x"})", "400 invalid_value"},
        {R"({"everybody":true,"groups":["g"],"text":"x"})", "400 invalid_value"},
        {R"({"to":)" + string_list("1", 101) + R"(,"text":"x"})", "400 too_many_recipients"},
        {R"({"to":)" + string_list("1", 50) + R"(,"contacts":)" + string_list("a", 50) + R"(,"groups":["g"],"text":"x"})",
         "400 too_many_recipients"},
        // Numbers.
        {R"({"to":["123^|^456"],"text":"x"})", "400 invalid_number"},
        {R"({"to":["1;rm"],"text":"x"})", "400 invalid_number"},
        {R"({"to":["../x"],"text":"x"})", "400 invalid_number"},
        {R"({"to":["+"],"text":"x"})", "400 invalid_number"},
        {R"({"to":[""],"text":"x"})", "400 invalid_number"},
        {R"({"to":["++1"],"text":"x"})", "400 invalid_number"},
        {R"({"to":["1+"],"text":"x"})", "400 invalid_number"},
        {R"({"to":[" 1"],"text":"x"})", "400 invalid_number"},
        {R"({"to":["1 "],"text":"x"})", "400 invalid_number"},
        {R"({"to":["12-34"],"text":"x"})", "400 invalid_number"},
        {R"({"to":["1\u0000"],"text":"x"})", "400 invalid_number"},
        {R"({"to":["\uff11\uff12"],"text":"x"})", "400 invalid_number"},  // fullwidth digits
        {R"({"to":["\u0663"],"text":"x"})", "400 invalid_number"},        // Arabic-Indic three
        {R"({"to":["123456789012345678901"],"text":"x"})", "400 invalid_number"},
        {R"({"to":["+123456789012345678901"],"text":"x"})", "400 invalid_number"},
        {R"({"to":["1","2","x"],"text":"x"})", "400 invalid_number"},
        // Names and groups.
        {R"({"contacts":[""],"text":"x"})", "400 invalid_name"},
        {R"({"contacts":[" Ann"],"text":"x"})", "400 invalid_name"},
        {R"({"contacts":["Ann "],"text":"x"})", "400 invalid_name"},
        {R"({"contacts":["[null]"],"text":"x"})", "400 invalid_name"},
        {R"({"contacts":["a^|^b"],"text":"x"})", "400 invalid_name"},
        {R"({"contacts":["a]|[b"],"text":"x"})", "400 invalid_name"},
        {R"({"contacts":["a)|(b"],"text":"x"})", "400 invalid_name"},
        {R"({"contacts":["ab^|"],"text":"x"})", "400 invalid_name"},
        {R"({"contacts":["a\tb"],"text":"x"})", "400 invalid_name"},
        {R"({"contacts":["a\u007f"],"text":"x"})", "400 invalid_name"},
        {R"({"contacts":["a\u0000"],"text":"x"})", "400 invalid_name"},
        {R"({"contacts":[")" + std::string(MAX_NAME + 1, 'a') + R"("],"text":"x"})", "400 invalid_name"},
        {R"({"contacts":[")" + repeat("\\u00e9", 25) + R"("],"text":"x"})", "400 invalid_name"},  // 50 bytes
        {R"({"groups":["__ALL__"],"text":"x"})", "400 invalid_name"},
        {R"({"groups":["__GALL__"],"text":"x"})", "400 invalid_name"},
        {R"({"groups":["ok","a^|^b"],"text":"x"})", "400 invalid_name"},
        // Priority.
        {to_one(R"("text":"x","priority":0)"), "400 invalid_value"},
        {to_one(R"("text":"x","priority":4)"), "400 invalid_value"},
        {to_one(R"("text":"x","priority":-1)"), "400 invalid_value"},
        {to_one(R"("text":"x","priority":99999999999999999999)"), "400 invalid_value"},
        {to_one(R"("text":"x","priority":1.0)"), "400 wrong_type"},
        {to_one(R"("text":"x","priority":2e0)"), "400 wrong_type"},
        {to_one(R"("text":"x","priority":"2")"), "400 wrong_type"},
        {to_one(R"("text":"x","priority":true)"), "400 wrong_type"},
        // Text and data.
        {to_one(R"("encoding":"auto")"), "400 missing_field"},
        {to_one(R"("text":"")"), "400 missing_field"},
        {to_one(R"("text":"a)|(b")"), "400 invalid_text"},
        {to_one(R"("text":"a)|(b","encoding":"ucs2")"), "400 invalid_text"},
        {to_one(R"("text":"a\u0000b")"), "400 invalid_text"},
        {to_one(R"("text":"x","data_hex":"41")"), "400 invalid_value"},
        {to_one(R"("encoding":"binary")"), "400 missing_field"},
        {to_one(R"("encoding":"binary","data_hex":"")"), "400 missing_field"},
        {to_one(R"("encoding":"binary","text":"x","data_hex":"41")"), "400 invalid_value"},
        {to_one(R"("encoding":"binary","data_hex":"414")"), "400 invalid_value"},
        {to_one(R"("encoding":"binary","data_hex":"4g")"), "400 invalid_value"},
        {to_one(R"("encoding":"binary","data_hex":" 41")"), "400 invalid_value"},
        {to_one(R"("encoding":"binary","data_hex":7)"), "400 wrong_type"},
        {to_one(R"("encoding":"binary","data_hex":"410042")"), "422 not_representable"},
        {to_one(R"("encoding":"binary","data_hex":"61297c2862")"), "422 not_representable"},
        {to_one(R"("text":"\u00aa","encoding":"gsm7")"), "422 not_representable"},
        {to_one(R"("text":"\u20ac","encoding":"gsm7")"), "422 not_representable"},
        {to_one(R"("text":"\u041f","encoding":"gsm7")"), "422 not_representable"},
        {to_one(R"("text":")" + std::string(5100, 'a') + R"(")"), "422 text_too_long"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(decode_send(c.body, SevenBitTables::gsm)), c.expected) << c.body.substr(0, 120);
}

TEST(ApiRequestSend, MessagesNameTheFieldButNotForeignText) {
    // The key comes from the caller, so the message must not pass its control characters on: the
    // one between foo and bar comes out as a question mark.
    EXPECT_EQ(message_of(decode_send(to_one(R"("text":"x","foo\u0001bar":1)"), SevenBitTables::gsm)),
              "unknown field \"foo?bar\"");
    EXPECT_EQ(message_of(decode_send(R"({"to":["1","2","x"],"text":"x"})", SevenBitTables::gsm)),
              "\"to[2]\" must be an optional \"+\" and 1 to 20 digits");
    const std::string long_key(200, 'k');
    const std::string m = message_of(decode_send(to_one("\"text\":\"x\",\"" + long_key + "\":1"), SevenBitTables::gsm));
    EXPECT_LT(m.size(), 70u) << m;
}

struct Encoded {
    int encoding;
    std::string text;
    bool operator==(const Encoded&) const = default;
};

// gtest finds this operator through the namespace of Encoded, so the two must stay together.
// Without it a mismatch would be shown as a dump of the object's memory.
std::ostream& operator<<(std::ostream& os, const Encoded& e) {
    os << e.encoding << " [";
    for (char c : e.text) {
        // char may be signed, in which case 0xE9 would be negative and print as a long
        // sign-extended number; as unsigned it prints as \xe9.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) os << c; else os << "\\x" << std::hex << int(b) << std::dec;
    }
    return os << "]";
}

// Runs the members through decode_send with one number as recipient. A refusal comes back as
// encoding -1 with the code and message as text; no expected row uses -1, so the comparison fails
// and prints the reason.
Encoded encoded(const std::string& members, SevenBitTables tables) {
    auto r = decode_send(to_one(members), tables);
    if (auto* e = std::get_if<ApiError>(&r)) return {-1, e->code + ": " + e->message};
    const SendRequest& req = std::get<SendRequest>(r);
    return {req.encoding, req.text};
}

// Encoding 0 carries ISO-8859-1 bytes, 1 carries the raw bytes from data_hex, and 2 carries
// upper-case hex digits, four for each UTF-16 unit. So a 5, a blank and a euro sign become 0035,
// 0020 and 20AC run together, and a character that needs a surrogate pair takes eight digits.
TEST(ApiRequestSend, ChoosesTheEncodingAndGivesTheExactBytes) {
    struct Case {
        std::string members;
        SevenBitTables tables;
        Encoded expected;
    };
    const auto gsm = SevenBitTables::gsm, plain = SevenBitTables::plain;
    const Case cases[] = {
        // GSM basic table, ISO-8859-1 bytes.
        {R"("text":"Hello @\u00a3$\u00a5\u00e8 \u00c4\u00d6\u00d1\u00dc\u00a7\u00bf\u00e4\u00f6\u00f1\u00fc\u00e0")", gsm,
         {0, "Hello @\xa3$\xa5\xe8 \xc4\xd6\xd1\xdc\xa7\xbf\xe4\xf6\xf1\xfc\xe0"}},
        {R"("text":"\u00a4 \u00a1 \u00c9 \u00df line\r\nend")", gsm, {0, "\xa4 \xa1 \xc9 \xdf line\r\nend"}},
        // The escape table.
        {R"("text":"[]{}~^\\|")", gsm, {0, "[]{}~^\\|"}},
        // Euro is no ISO-8859-1 character: the request file cannot carry it as GSM text.
        {R"("text":"5 \u20ac")", gsm, {2, "0035002020AC"}},
        // ISO-8859-1 characters the tables change or lack.
        {R"("text":"\u00aa")", gsm, {2, "00AA"}},
        {R"("text":"a\u00e7")", gsm, {2, "006100E7"}},   // c cedilla would become capital C cedilla
        {R"("text":"`")", gsm, {2, "0060"}},             // grave accent would become an apostrophe
        {R"("text":"\u00a6")", gsm, {2, "00A6"}},        // broken bar would become '|'
        {R"("text":"a\tb")", gsm, {2, "006100090062"}},
        {R"("text":"\f")", gsm, {2, "000C"}},
        {R"("text":"\u00ff")", gsm, {2, "00FF"}},
        // Beyond ISO-8859-1.
        {R"("text":"\u041f\u0440\u0438\u0432\u0435\u0442")", gsm, {2, "041F04400438043204350442"}},
        {R"("text":"ok \ud83d\ude00")", gsm, {2, "006F006B0020D83DDE00"}},
        {R"("text":"\ud83d\ude00")", gsm, {2, "D83DDE00"}},
        {R"("text":"\ud800\udc00\udbff\udfff")", gsm, {2, "D800DC00DBFFDFFF"}},
        // The plain tables carry printable ASCII and line ends only.
        {R"("text":"[x] @ ~\r\n")", plain, {0, "[x] @ ~\r\n"}},
        {R"("text":"\u00e9")", plain, {2, "00E9"}},
        {R"("text":"\u00a3")", plain, {2, "00A3"}},
        // Forced encodings.
        {R"("text":"A","encoding":"ucs2")", gsm, {2, "0041"}},
        {R"("text":"\u00c4\u00f6{","encoding":"gsm7")", gsm, {0, "\xc4\xf6{"}},
        {R"("encoding":"binary","data_hex":"0aFF7c29")", gsm, {1, "\x0a\xff\x7c\x29"}},
        {R"("encoding":"binary","data_hex":"80")", plain, {1, "\x80"}},
    };
    for (const Case& c : cases) EXPECT_EQ(encoded(c.members, c.tables), c.expected) << c.members;
}

TEST(ApiRequestSend, AGsmTextSurvivesTheConvertersWhole) {
    // Every ISO-8859-1 character the decoder takes as GSM text, in one
    // text: the converters give it back unchanged; each one it refuses
    // would come back changed.
    for (const auto tables : {SevenBitTables::plain, SevenBitTables::gsm}) {
        // taken and utf8 collect the same characters in the same order, so the first can serve as
        // the expected result of decoding the second.
        std::string taken, utf8;
        int refused = 0;
        for (int c = 1; c < 256; ++c) {
            std::string one;
            if (c < 0x80) {
                one.push_back(static_cast<char>(c));
            } else {
                // Below 0x100 two UTF-8 bytes are enough: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 |
                // 0x29 = 0xA9.
                one.push_back(static_cast<char>(0xC0 | (c >> 6)));
                one.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
            const std::string iso(1, static_cast<char>(c));
            if (gsm_text(one, tables)) {
                taken += iso;
                utf8 += one;
            } else {
                ++refused;
                // This is the other direction: a character that the converters keep must not be
                // refused, or its text would go out as UCS2 and take four bytes a character for no
                // gain.
                EXPECT_NE(sevenbit_to_iso(iso_to_7bit(iso, tables), tables), iso) << c;
            }
        }
        EXPECT_EQ(gsm_text(utf8, tables), taken);
        EXPECT_EQ(sevenbit_to_iso(iso_to_7bit(taken, tables), tables), taken);
        // The loop tries 255 characters, as zero is left out. The gsm tables take 117 basic
        // characters and 8 escaped ones, which leaves 130 refused; the plain tables take 95
        // printable ASCII characters and 2 line ends, which leaves 158. A change to what either
        // table takes has to change these numbers.
        EXPECT_EQ(refused, tables == SevenBitTables::gsm ? 255 - 117 - 8 : 255 - 95 - 2);
    }
}

TEST(ApiRequestSend, KeepsRecipientsAndPriority) {
    auto r = decode_send(
        R"({"to":["+4917","22","+4917"],"contacts":["Ann","B\u00f6b ^|x"],"groups":["friends"],"text":"hi","priority":3})",
        SevenBitTables::gsm);
    ASSERT_EQ(outcome(r), "ok") << message_of(r);
    const SendRequest& req = std::get<SendRequest>(r);
    EXPECT_EQ(req.numbers, (std::vector<std::string>{"+4917", "22", "+4917"}));
    // A ^| in the middle of a name is accepted, unlike one at its end. The literal is split
    // because the b after \xb6 would be read as another hex digit.
    EXPECT_EQ(req.contacts, (std::vector<std::string>{"Ann", "B\xc3\xb6" "b ^|x"}));
    EXPECT_EQ(req.groups, std::vector<std::string>{"friends"});
    EXPECT_FALSE(req.everybody);
    EXPECT_EQ(req.priority, 3);

    // everybody goes with an empty number list, though not with a filled one. With no priority
    // given, the decoder sets 2.
    auto all = decode_send(R"({"everybody":true,"to":[],"text":"hi"})", SevenBitTables::gsm);
    ASSERT_EQ(outcome(all), "ok");
    EXPECT_TRUE(std::get<SendRequest>(all).everybody);
    EXPECT_EQ(std::get<SendRequest>(all).priority, 2);

    // Exactly the limits.
    EXPECT_EQ(outcome(decode_send(R"({"to":)" + string_list("1", 100) + R"(,"text":"x"})", SevenBitTables::gsm)), "ok");
    // The plus sign does not count towards the 20 digits.
    EXPECT_EQ(outcome(decode_send(R"({"to":["+12345678901234567890"],"contacts":[")" + std::string(MAX_NAME, 'a') +
                                      R"("],"text":"x"})",
                                  SevenBitTables::gsm)),
              "ok");
}

// The fields are joined by )|( in a fixed order: the word api, encoding, text length, text, then
// numbers, names and groups, with no closing bracket at the end. Each filled list carries its own
// length in bytes.
TEST(ApiRequestSend, BuildsTheRequestFileMsghubReads) {
    SendRequest req;
    req.numbers = {"+4911", "222"};
    req.contacts = {"Ann", "Bob"};
    req.groups = {"friends"};
    req.text = "Hi";
    // NUMBER is 14 because +4911 and 222 take 5 and 3 bytes, plus 3 for each separator. Each name
    // has 0^|^ in front, so Ann takes 4 + 3 + 3 = 10 bytes and the two names make 20.
    EXPECT_EQ(request_file_text(req),
              "api)|(0)|(2)|(Hi)|(NUMBER:14:+4911^|^222^|^)|(NAME:20:0^|^Ann^|^0^|^Bob^|^)|(GROUP:10:friends^|^");

    SendRequest all;
    all.everybody = true;
    all.encoding = 2;
    all.text = "0041";
    // For everybody the number field holds the bare word __ALL__ of 7 bytes, with no separator
    // after it. Empty lists leave both length and content blank, not 0. The text length is 4, the
    // hex digits written, although they make one character.
    EXPECT_EQ(request_file_text(all), "api)|(2)|(4)|(0041)|(NUMBER:7:__ALL__)|(NAME::)|(GROUP::");

    SendRequest group;
    group.groups = {"x"};
    group.encoding = 1;
    group.text = "\x01\xff";
    EXPECT_EQ(request_file_text(group), "api)|(1)|(2)|(\x01\xff)|(NUMBER::)|(NAME::)|(GROUP:4:x^|^");

    // The length field counts bytes: ISO-8859-1 text is one byte a character.
    auto r = decode_send(R"({"contacts":["J\u00fcrgen"],"text":"\u00e9t\u00e9"})", SevenBitTables::gsm);
    ASSERT_EQ(outcome(r), "ok");
    // Text and names differ in charset within one file. The text is ISO-8859-1 with 3 bytes, while
    // the name stays UTF-8, where the u umlaut takes two bytes: 4 + 7 + 3 gives 14.
    EXPECT_EQ(request_file_text(std::get<SendRequest>(r)),
              "api)|(0)|(3)|(\xe9t\xe9)|(NUMBER::)|(NAME:14:0^|^J\xc3\xbcrgen^|^)|(GROUP::");
}

// The limit applies to the finished file and not to the text alone, so recipients lower the room
// left for text. Each contact costs its name plus 7 bytes, which is why 100 names of full length
// are refused with a text of just 400.
TEST(ApiRequestSend, RefusesARequestFileOverTheLimit) {
    // To one number the file takes 52 bytes besides a text of 1000 to 9999 bytes.
    auto size_of = [](const std::string& body) {
        // A refusal gives 0, which cannot equal MAX_REQUEST_FILE, so an unexpected refusal fails
        // the comparison.
        auto r = decode_send(body, SevenBitTables::gsm);
        return std::holds_alternative<SendRequest>(r) ? request_file_text(std::get<SendRequest>(r)).size() : 0;
    };
    const auto gsm_body = [](int n) { return R"({"to":["1"],"text":")" + std::string(static_cast<std::size_t>(n), 'a') + "\"}"; };
    // 52 + 5068 is 5120, exactly the limit, so one more byte is refused. The 52 include the four
    // digits of the text length.
    EXPECT_EQ(size_of(gsm_body(5068)), MAX_REQUEST_FILE);
    EXPECT_EQ(outcome(decode_send(gsm_body(5069), SevenBitTables::gsm)), "422 text_too_long");
    // UCS2 takes four bytes a character, surrogate pairs eight.
    const auto euro_body = [](int n, const char* extra) {
        return R"({"to":["1"],"text":")" + repeat("\\u20ac", n) + extra + "\"}";
    };
    EXPECT_EQ(size_of(euro_body(1267, "")), MAX_REQUEST_FILE);  // 52 + 4 * 1267
    // The added a would cost one byte in a GSM text, but the euro signs have already made the
    // whole text UCS2, so it costs four.
    EXPECT_EQ(outcome(decode_send(euro_body(1267, "a"), SevenBitTables::gsm)), "422 text_too_long");
    // 1266 euro signs leave room for four more digits, while the surrogate pair needs eight: 52 +
    // 5064 + 8 is 5124.
    EXPECT_EQ(outcome(decode_send(euro_body(1266, "\\ud83d\\ude00"), SevenBitTables::gsm)), "422 text_too_long");
    // Recipients take room too.
    EXPECT_EQ(outcome(decode_send(R"({"contacts":)" + string_list(std::string(MAX_NAME, 'n'), 100) + R"(,"text":")" +
                                      std::string(400, 'a') + "\"}",
                                  SevenBitTables::gsm)),
              "422 text_too_long");
}

TEST(ApiRequestContacts, DecodesAndRefuses) {
    struct Case {
        std::string body;
        const char* expected;
    };
    // Description and groups may be left out, but null does not count as left out. More than 100
    // groups gives invalid_value here, not the too_many_recipients of a send.
    const Case cases[] = {
        {R"({"name":"Ann","number":"+4917"})", "ok"},
        {R"({"name":"Ann","number":"+4917","description":"","groups":[]})", "ok"},
        {R"({"number":"+4917"})", "400 missing_field"},
        {R"({"name":"Ann"})", "400 missing_field"},
        {R"({"name":"Ann","number":"+4917","extra":1})", "400 unknown_field"},
        {R"({"name":"Ann","number":4917})", "400 wrong_type"},
        {R"({"name":"Ann","number":"+4917","description":null})", "400 wrong_type"},
        {R"({"name":"Ann","number":"+4917","groups":"g"})", "400 wrong_type"},
        {R"({"name":"Ann ","number":"+4917"})", "400 invalid_name"},
        {R"({"name":"Ann","number":"49 17"})", "400 invalid_number"},
        {R"({"name":"Ann","number":"+4917","description":"a]|[b"})", "400 invalid_value"},
        {R"({"name":"Ann","number":"+4917","description":"a\nb"})", "400 invalid_value"},
        {R"({"name":"Ann","number":"+4917","description":"x^|"})", "400 invalid_value"},
        {R"({"name":"Ann","number":"+4917","description":")" + std::string(MAX_DESCRIPTION + 1, 'd') + "\"}",
         "400 invalid_value"},
        {R"({"name":"Ann","number":"+4917","groups":["__ALL__"]})", "400 invalid_name"},
        {R"({"name":"Ann","number":"+4917","groups":)" + string_list("g", 101) + "}", "400 invalid_value"},
        {"", "400 invalid_json"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(decode_contact(c.body)), c.expected) << c.body.substr(0, 100);

    auto r = decode_contact(R"({"name":"Ann","number":"+4917","description":" a ^ | b ","groups":["g1","g2"]})");
    ASSERT_EQ(outcome(r), "ok");
    const NewContact& nc = std::get<NewContact>(r);
    EXPECT_EQ(nc.contact.name, "Ann");
    EXPECT_EQ(nc.contact.number, "+4917");
    // Blanks at the ends are kept in a description, though a name with them is refused.
    EXPECT_EQ(nc.contact.description, " a ^ | b ");
    EXPECT_EQ(nc.groups, (std::vector<std::string>{"g1", "g2"}));

    // An edit takes no groups: even an empty list is an unknown field.
    EXPECT_EQ(outcome(decode_contact_edit(R"({"name":"Ann","number":"1","groups":[]})")), "400 unknown_field");
    auto e = decode_contact_edit(R"({"name":"Bo","number":"2"})");
    ASSERT_EQ(outcome(e), "ok");
    // A description left out of an edit decodes as an empty one, so its value does not show
    // whether it was sent.
    EXPECT_EQ(std::get<Contact>(e).description, "");
    EXPECT_EQ(outcome(decode_contact_edit(R"({"number":"2"})")), "400 missing_field");
}

TEST(ApiRequestGroups, DecodesAndRefuses) {
    struct Case {
        std::string body;
        const char* group, *rename, *members;
    };
    // The members are joined without the surrounding brackets, so that one row can close the list
    // at 100 and the next can add a 101st.
    const std::string hundred = [] {
        std::string m;
        for (int i = 0; i < 100; ++i) m += std::string(i ? "," : "") + R"({"name":"n","number":"1"})";
        return m;
    }();
    // The rows also show which error wins when a body has several faults. An unknown field comes
    // before a missing one: a rename given just members reports unknown_field, not the missing
    // name. A missing group name comes before faults inside members, so decode_group reports
    // missing_field even where a member has a bad number. An empty members list is accepted for a
    // new group but is invalid for decode_members.
    const Case cases[] = {
        {R"({"name":"g"})", "ok", "ok", "400 unknown_field"},
        {R"({"name":"g","members":[]})", "ok", "400 unknown_field", "400 unknown_field"},
        {R"({"members":[{"name":"Ann","number":"1"}]})", "400 missing_field", "400 unknown_field", "ok"},
        {R"({"members":[]})", "400 missing_field", "400 unknown_field", "400 invalid_value"},
        {R"({})", "400 missing_field", "400 missing_field", "400 missing_field"},
        {R"({"name":""})", "400 invalid_name", "400 invalid_name", "400 unknown_field"},
        {R"({"name":"__GALL__"})", "400 invalid_name", "400 invalid_name", "400 unknown_field"},
        {R"({"name":7})", "400 wrong_type", "400 wrong_type", "400 unknown_field"},
        {R"({"members":[{"name":"Ann"}]})", "400 missing_field", "400 unknown_field", "400 missing_field"},
        {R"({"members":[{"number":"1"}]})", "400 missing_field", "400 unknown_field", "400 missing_field"},
        {R"({"members":[{"name":"Ann","number":"1","x":1}]})", "400 missing_field", "400 unknown_field",
         "400 unknown_field"},
        {R"({"members":["Ann"]})", "400 missing_field", "400 unknown_field", "400 wrong_type"},
        {R"({"members":{"name":"Ann","number":"1"}})", "400 missing_field", "400 unknown_field", "400 wrong_type"},
        {R"({"members":[{"name":"Ann","number":"1x"}]})", "400 missing_field", "400 unknown_field", "400 invalid_number"},
        {R"({"members":[{"name":"A^|^B","number":"1"}]})", "400 missing_field", "400 unknown_field", "400 invalid_name"},
        {R"({"members":[)" + hundred + "]}", "400 missing_field", "400 unknown_field", "ok"},
        {R"({"members":[)" + hundred + R"(,{"name":"n","number":"1"}]})", "400 missing_field", "400 unknown_field",
         "400 too_many_recipients"},
        {"[]", "400 wrong_type", "400 wrong_type", "400 wrong_type"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(decode_group(c.body)), c.group) << c.body.substr(0, 100);
        EXPECT_EQ(outcome(decode_group_rename(c.body)), c.rename) << c.body.substr(0, 100);
        EXPECT_EQ(outcome(decode_members(c.body)), c.members) << c.body.substr(0, 100);
    }

    auto g = decode_group(R"({"name":"team","members":[{"name":"Ann","number":"1"},{"name":"Bob","number":"+2"}]})");
    ASSERT_EQ(outcome(g), "ok");
    EXPECT_EQ(std::get<NewGroup>(g).name, "team");
    ASSERT_EQ(std::get<NewGroup>(g).members.size(), 2u);
    EXPECT_EQ(std::get<NewGroup>(g).members[1].name, "Bob");
    EXPECT_EQ(std::get<NewGroup>(g).members[1].number, "+2");
    EXPECT_EQ(std::get<std::string>(decode_group_rename(R"({"name":"new name"})")), "new name");
    // Positions count from zero, so the second member, which lacks a number, is members[1].
    EXPECT_EQ(message_of(decode_members(R"({"members":[{"name":"Ann","number":"1"},{"name":"Ann"}]})")),
              "\"number\" is required in \"members[1]\"");
}

// Unlike a send or contact body, an empty or blank one is accepted here and means the defaults, a
// max of 10 and no sender. An overlong blank body is still 413, so the size is checked first. max
// runs from 1 to 99, and an empty sender is refused rather than taken as none.
TEST(ApiRequestFetch, DecodesAndRefuses) {
    struct Case {
        std::string body;
        const char* expected;
        int max;
        const char* sender;
    };
    const Case cases[] = {
        {"", "ok", 10, ""},
        {" \r\n", "ok", 10, ""},
        {"{}", "ok", 10, ""},
        {R"({"max":1,"sender":"+4917"})", "ok", 1, "+4917"},
        {R"({"max":99})", "ok", 99, ""},
        {R"({"max":0})", "400 invalid_value", 0, ""},
        {R"({"max":100})", "400 invalid_value", 0, ""},
        {R"({"max":10.5})", "400 wrong_type", 0, ""},
        {R"({"max":"10"})", "400 wrong_type", 0, ""},
        {R"({"sender":"49^17"})", "400 invalid_number", 0, ""},
        {R"({"sender":"49|17"})", "400 invalid_number", 0, ""},
        {R"({"sender":""})", "400 invalid_number", 0, ""},
        {R"({"limit":5})", "400 unknown_field", 0, ""},
        {"null", "400 wrong_type", 0, ""},
        {"x", "400 invalid_json", 0, ""},
        {std::string(MAX_BODY + 1, ' '), "413 body_too_large", 0, ""},
    };
    for (const Case& c : cases) {
        auto r = decode_fetch(c.body);
        EXPECT_EQ(outcome(r), c.expected) << c.body.substr(0, 60);
        // In refused rows the expected max and sender are fillers that nothing reads.
        if (auto* f = std::get_if<FetchRequest>(&r)) {
            EXPECT_EQ(f->max, c.max) << c.body;
            EXPECT_EQ(f->sender, c.sender) << c.body;
        }
    }
}

// An empty string means the parameter was not given: limit becomes 10 and start becomes
// default_start. default_start is also the lowest start allowed, so 0 passes with a default of 0
// and is refused with 1.
TEST(ApiRequestPaging, ParsesQueryIntegersStrictly) {
    struct Case {
        const char* start;
        const char* limit;
        int default_start;
        const char* expected;
        int start_value, limit_value;
    };
    // Overflow must be caught, not wrapped. 2147483647 is the largest 32-bit signed int and
    // passes, while one more is refused; 4294967306 cut to 32 bits would be 10, a valid limit, and
    // so slip through. limit itself runs from 1 to 100.
    const Case cases[] = {
        {"", "", 0, "ok", 0, 10},
        {"", "", 1, "ok", 1, 10},
        {"0", "1", 0, "ok", 0, 1},
        {"25", "100", 1, "ok", 25, 100},
        {"2147483647", "7", 0, "ok", 2147483647, 7},
        {"0", "", 1, "400 invalid_value", 0, 0},
        {"-1", "", 0, "400 invalid_value", 0, 0},
        {"1x", "", 0, "400 invalid_value", 0, 0},
        {" 1", "", 0, "400 invalid_value", 0, 0},
        {"+1", "", 0, "400 invalid_value", 0, 0},
        {"0x10", "", 0, "400 invalid_value", 0, 0},
        {"2147483648", "", 0, "400 invalid_value", 0, 0},
        {"99999999999999999999", "", 0, "400 invalid_value", 0, 0},
        {"", "0", 0, "400 invalid_value", 0, 0},
        {"", "101", 0, "400 invalid_value", 0, 0},
        {"", "1.5", 0, "400 invalid_value", 0, 0},
        {"", "-5", 0, "400 invalid_value", 0, 0},
        {"", "4294967306", 0, "400 invalid_value", 0, 0},  // 2^32 + 10
    };
    for (const Case& c : cases) {
        auto r = parse_paging(c.start, c.limit, c.default_start);
        EXPECT_EQ(outcome(r), c.expected) << c.start << " / " << c.limit;
        if (auto* p = std::get_if<Paging>(&r)) {
            EXPECT_EQ(p->start, c.start_value);
            EXPECT_EQ(p->limit, c.limit_value);
        }
    }
}

TEST(ApiRequestValues, QueryValuesAreCheckedLikeBodies) {
    // The validators return an optional error, so false means the value is accepted.
    EXPECT_FALSE(validate_name("Ann Lee"));
    EXPECT_FALSE(validate_name("J\xc3\xbcrgen"));
    EXPECT_FALSE(validate_name("a^b|c"));
    // If the value were accepted, value_or would supply an ApiError with an empty code, so the
    // comparison fails instead of reading an empty optional.
    EXPECT_EQ(validate_name("J\xfcrgen").value_or(ApiError{}).code, "invalid_name");  // ISO-8859-1, not UTF-8
    // These bytes follow the three-byte pattern of UTF-8 but stand for a surrogate, which UTF-8
    // does not allow, so checking the pattern alone is not enough.
    EXPECT_EQ(validate_name("\xed\xa0\x80").value_or(ApiError{}).code, "invalid_name");
    EXPECT_EQ(validate_name("a\r").value_or(ApiError{}).code, "invalid_name");
    EXPECT_FALSE(validate_number("+491701234567"));
    EXPECT_EQ(validate_number("0049 170").value_or(ApiError{}).code, "invalid_number");
    EXPECT_FALSE(validate_description(""));
    EXPECT_EQ(validate_description("\xc3").value_or(ApiError{}).code, "invalid_value");
    // The reserved name is matched whole, so one that merely begins like it is accepted.
    EXPECT_FALSE(validate_group_name("__ALL"));
    EXPECT_EQ(validate_group_name("__ALL__").value_or(ApiError{}).code, "invalid_name");
}

}  // namespace
}  // namespace gw::apigate
