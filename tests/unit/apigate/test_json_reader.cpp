// The strict JSON reader: a table of documents it must read (with the
// value it must give) and must refuse (with the message and offset), the
// same table checked against Python's json module where that applies, and
// the limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "json_reader.h"
#include "temp_dir.h"

namespace gw::apigate {
namespace {

// One line per value: strings as their bytes, everything outside
// printable ASCII (and quote, backslash) as \xNN; numbers as written.
std::string canon(const JsonValue& v) {
    // Shared by string values and member names, so both are written in the same way.
    auto str = [](const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            const auto b = static_cast<unsigned char>(c);
            // The byte has to be unsigned here: as a signed char 0xC3 would be negative, and %02x
            // would print it as ffffffc3.
            if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') {
                out.push_back(c);
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", b);
                out += buf;
            }
        }
        return out + "\"";
    };
    switch (v.kind) {
        case JsonKind::null: return "null";
        case JsonKind::boolean: return v.boolean ? "true" : "false";
        // The text of the document, not a computed value, so "2.5e+3" and "-0" must come through
        // unchanged.
        case JsonKind::number: return v.text;
        case JsonKind::string: return str(v.text);
        case JsonKind::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < v.elements.size(); ++i) out += (i ? "," : "") + canon(v.elements[i]);
            return out + "]";
        }
        case JsonKind::object: {
            std::string out = "{";
            // Members appear in the order of the document: {"b":1,"a":2} isn't sorted.
            for (std::size_t i = 0; i < v.members.size(); ++i)
                out += (i ? "," : "") + str(v.members[i].key) + ":" + canon(v.members[i].value);
            return out + "}";
        }
    }
    // Reached only by a kind outside the cases above, and it matches no expected value.
    return "?";
}

// "ok <canon>" or "error <message>".
std::string outcome(const std::string& doc, const JsonLimits& limits = {}) {
    // The message already ends with "at byte N", so comparing it checks the offset as well.
    auto r = parse_json(doc, limits);
    if (auto* e = std::get_if<JsonError>(&r)) return "error " + e->message;
    return "ok " + canon(std::get<JsonValue>(r));
}

// nested(2) is "[[]]". The opening bracket of level n stands at byte n - 1.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

struct Case {
    std::string doc;
    std::string expected;
    bool oracle = true;  // Python's json must agree (not for our limits)
};

// Built once and returned by reference, so the Python test can keep pointers to the rows.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // Read.
        {"{}", "ok {}"},
        {" \t\r\n[ ] ", "ok []"},
        {R"({"b":1,"a":[true,false,null,-0,2.5e+3,1E-2,0.0]})", R"(ok {"b":1,"a":[true,false,null,-0,2.5e+3,1E-2,0.0]})"},
        {"5", "ok 5"},
        {"\"x\"", "ok \"x\""},
        {R"("\"\\\/\b\f\n\r\t")", "ok \"\\x22\\x5c/\\x08\\x0c\\x0a\\x0d\\x09\""},
        {R"("\u00e9\u20AC\ud83d\ude00")", "ok \"\\xc3\\xa9\\xe2\\x82\\xac\\xf0\\x9f\\x98\\x80\""},
        {R"("a\u0000b")", "ok \"a\\x00b\""},
        {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\x7f\"", "ok \"\\xc3\\xa9\\xe2\\x82\\xac\\xf0\\x9f\\x98\\x80\\xf4\\x8f\\xbf\\xbf\\x7f\""},
        {R"({"":"","a\u0000":{"a":[]}})", "ok {\"\":\"\",\"a\\x00\":{\"a\":[]}}"},
        {"99999999999999999999999", "ok 99999999999999999999999"},
        {nested(16), "ok " + nested(16), false},
        // Refused.
        {"", "error unexpected end of the document at byte 0"},
        {"   ", "error unexpected end of the document at byte 3"},
        {"[1,]", "error unexpected character at byte 3"},
        {R"({"a":1,})", "error expected a member name at byte 7"},
        {"[1 2]", "error expected ',' or ']' at byte 3"},
        {R"({"a" 1})", "error expected ':' at byte 5"},
        {"{1:2}", "error expected a member name at byte 1"},
        {"{'a':1}", "error expected a member name at byte 1"},
        {"[01]", "error leading zero in a number at byte 2"},
        {"-01", "error leading zero in a number at byte 2"},
        {"1.", "error invalid number at byte 2"},
        {".5", "error unexpected character at byte 0"},
        {"1e", "error invalid number at byte 2"},
        {"1e+", "error invalid number at byte 3"},
        {"+1", "error unexpected character at byte 0"},
        {"-", "error invalid number at byte 1"},
        {"0x10", "error unexpected data after the document at byte 1"},
        {"NaN", "error unexpected character at byte 0"},
        {"[Infinity]", "error unexpected character at byte 1"},
        {"[-Infinity]", "error invalid number at byte 2"},
        {"tru", "error invalid literal at byte 0"},
        {"nulls", "error unexpected data after the document at byte 4"},
        {"{} {}", "error unexpected data after the document at byte 3"},
        {std::string("{}\0", 3), "error unexpected data after the document at byte 2"},
        {"/**/{}", "error unexpected character at byte 0"},
        {"\xef\xbb\xbf{}", "error unexpected character at byte 0"},
        {"\"abc", "error unterminated string at byte 0"},
        {"[\"a\\", "error unterminated string at byte 3"},
        {"\"a\x01\"", "error control character in a string at byte 2"},
        {"\"a\tb\"", "error control character in a string at byte 2"},
        {"\"a\nb\"", "error control character in a string at byte 2"},
        {R"("\x")", "error invalid escape at byte 1"},
        {R"("\U0041")", "error invalid escape at byte 1"},
        {R"("\u12")", "error invalid \\u escape at byte 3"},
        {R"("\u12G4")", "error invalid \\u escape at byte 3"},
        {R"("\ud800")", "error unpaired surrogate at byte 1"},
        {R"("\udc00")", "error unpaired surrogate at byte 1"},
        {R"("\ud800\u0041")", "error unpaired surrogate at byte 1"},
        {R"("\ud800\ud800")", "error unpaired surrogate at byte 1"},
        {R"("\ude00\ud83d")", "error unpaired surrogate at byte 1"},
        {R"("x\ud800z")", "error unpaired surrogate at byte 2"},
        {"\"\xc0\xaf\"", "error invalid UTF-8 at byte 1"},          // overlong '/'
        {"\"\xc1\xbf\"", "error invalid UTF-8 at byte 1"},          // overlong
        {"\"\xe0\x80\xaf\"", "error invalid UTF-8 at byte 1"},      // overlong
        {"\"\xf0\x80\x80\xaf\"", "error invalid UTF-8 at byte 1"},  // overlong
        {"\"\xed\xa0\x80\"", "error invalid UTF-8 at byte 1"},      // U+D800 in UTF-8
        {"\"\xed\xbf\xbf\"", "error invalid UTF-8 at byte 1"},      // U+DFFF in UTF-8
        {"\"\xf4\x90\x80\x80\"", "error invalid UTF-8 at byte 1"},  // U+110000
        {"\"\xf8\x88\x80\x80\x80\"", "error invalid UTF-8 at byte 1"},
        {"\"a\x80\"", "error invalid UTF-8 at byte 2"},
        {"\"\xe2\x82\"", "error invalid UTF-8 at byte 1"},
        {"\"\xff\"", "error invalid UTF-8 at byte 1"},
        {R"({"a":1,"a":2})", "error duplicate member name at byte 7"},
        {R"({"a":1,"\u0061":2})", "error duplicate member name at byte 7"},
        {R"({"a":{"b":1},"c":{"b":2,"b":3}})", "error duplicate member name at byte 24"},
        {nested(17), "error nesting too deep at byte 16", false},
        {std::string(100000, '['), "error nesting too deep at byte 16", false},
        {std::string(50000, '{') , "error expected a member name at byte 1"},
        {std::string(10, '{') , "error expected a member name at byte 1"},
    };
    return table;
}

TEST(JsonReader, ReadsAndRefusesTheTable) {
    // The document is cut to 60 bytes in a failure message, as some rows are 50000 bytes or
    // longer.
    for (const Case& c : cases()) EXPECT_EQ(outcome(c.doc), c.expected) << "document: " << c.doc.substr(0, 60);
}

// Containers and numbers cut or run on at every step name the byte.
TEST(JsonReader, CutContainersAndNumbersNameTheByte) {
    // These rows stay out of the shared table, so Python isn't asked about them. Where the
    // document ends too early, the offset equals its length: {"a": has five bytes and fails at
    // byte 5.
    for (const Case& c : std::vector<Case>{
             {R"( { "a" : 1 , "b" : [ 2 , { } ] } )", R"(ok {"a":1,"b":[2,{}]})"},
             {R"({"a")", "error expected ':' at byte 4"},
             {R"({"a":)", "error unexpected end of the document at byte 5"},
             {R"({"a":1)", "error unexpected end of the document at byte 6"},
             {R"({"a":1 "b":2})", "error expected ',' or '}' at byte 7"},
             {R"({"a":1,)", "error unexpected end of the document at byte 7"},
             {R"({"a":1])", "error expected ',' or '}' at byte 6"},
             {"{", "error unexpected end of the document at byte 1"},
             {"[", "error unexpected end of the document at byte 1"},
             {"[1", "error unexpected end of the document at byte 2"},
             {"[1}", "error expected ',' or ']' at byte 2"},
             {"-x", "error invalid number at byte 1"},
             {"1.x", "error invalid number at byte 2"},
             {"1e-x", "error invalid number at byte 3"},
             {"0.5e", "error invalid number at byte 4"},
             {"-0.0e-0", "ok -0.0e-0"},
             {"[00]", "error leading zero in a number at byte 2"},
             {"[-0,10,1.25E+2]", "ok [-0,10,1.25E+2]"},
         }) {
        EXPECT_EQ(outcome(c.doc), c.expected) << "document: " << c.doc;
    }
}

TEST(JsonReader, ErrorsNameTheOffsetNotTheInput) {
    // The opening brace, the quoted name of 14 characters, the colon and the opening quote fill
    // bytes 0 to 18, so the bad byte is at 19.
    auto r = parse_json("{\"secret-key-123\":\"\xff\"}");
    ASSERT_TRUE(std::holds_alternative<JsonError>(r));
    const JsonError& e = std::get<JsonError>(r);
    EXPECT_EQ(e.offset, 19u);
    // A message must not repeat the document's content, since the input can hold secrets.
    EXPECT_EQ(e.message.find("secret"), std::string::npos);
}

// A number keeps its text in every case; is_integer is set only when it is written without
// fraction or exponent and fits 64 bits.
TEST(JsonReader, KeepsNumbersAndMarksInt64Integers) {
    struct Row {
        const char* doc;
        bool is_integer;
        std::int64_t value;
    };
    // The two limits fit and one step beyond each doesn't, which leaves integer at 0 instead of a
    // wrapped or clamped value. "1.0" and "1e2" have whole values but not the form of an integer.
    // "-0" is the integer 0, though its text keeps the sign.
    for (const Row& r : {Row{"0", true, 0}, Row{"-0", true, 0}, Row{"42", true, 42},
                         Row{"9223372036854775807", true, INT64_MAX}, Row{"-9223372036854775808", true, INT64_MIN},
                         Row{"9223372036854775808", false, 0}, Row{"-9223372036854775809", false, 0},
                         Row{"99999999999999999999", false, 0}, Row{"1.0", false, 0}, Row{"1e2", false, 0},
                         Row{"2E0", false, 0}}) {
        auto v = parse_json(r.doc);
        ASSERT_TRUE(std::holds_alternative<JsonValue>(v)) << r.doc;
        const JsonValue& n = std::get<JsonValue>(v);
        EXPECT_EQ(n.kind, JsonKind::number) << r.doc;
        EXPECT_EQ(n.text, r.doc);
        EXPECT_EQ(n.is_integer, r.is_integer) << r.doc;
        EXPECT_EQ(n.integer, r.value) << r.doc;
    }
}

TEST(JsonReader, CountsMembersAndElementsOfTheWholeDocument) {
    // Gives n zeros, with element i at byte 1 + 2i.
    auto items = [](int n) {
        std::string doc = "[";
        for (int i = 0; i < n; ++i) doc += i ? ",0" : "0";
        return doc + "]";
    };
    EXPECT_EQ(outcome(items(2000)).substr(0, 3), "ok ");
    // The default limit is 2000 items. The 2001st has i = 2000 and so stands at byte 1 + 4000 =
    // 4001.
    EXPECT_EQ(outcome(items(2001)), "error too many members and elements at byte 4001");
    // Nested containers and object members count alike.
    JsonLimits small;
    small.max_items = 4;
    // Exactly four items: the inner array, its 1, the object and its member "a". The outermost
    // array isn't counted.
    EXPECT_EQ(outcome(R"([[1],{"a":2}])", small), R"(ok [[1],{"a":2}])");
    // "b" is the fifth item, and its name starts at byte 12.
    EXPECT_EQ(outcome(R"([[1],{"a":2,"b":3}])", small), "error too many members and elements at byte 12");
    // The limit of four items still holds, but these documents stay below it, so only the depth
    // decides. In the second one the third container opens at byte 6.
    small.max_depth = 2;
    EXPECT_EQ(outcome("[[]]", small), "ok [[]]");
    EXPECT_EQ(outcome("[{\"a\":[]}]", small), "error nesting too deep at byte 6");
}

TEST(JsonReader, LimitsStringsKeysAndNumbers) {
    // One limit of four bytes for strings, names and numbers alike.
    JsonLimits limits;
    limits.max_string = 4;
    EXPECT_EQ(outcome(R"(["abcd","\u00e9\u00e9"])", limits), "ok [\"abcd\",\"\\xc3\\xa9\\xc3\\xa9\"]");
    EXPECT_EQ(outcome(R"(["abcde"])", limits), "error string too long at byte 1");
    EXPECT_EQ(outcome(R"(["\u00e9\u00e9a"])", limits), "error string too long at byte 1");
    EXPECT_EQ(outcome(R"({"abcde":1})", limits), "error string too long at byte 1");
    EXPECT_EQ(outcome("[12345]", limits), "error number too long at byte 1");
    EXPECT_EQ(outcome("[1234]", limits), "ok [1234]");
}

// The checker is also called on its own, so it is tested apart from the parser with overlong
// forms, an encoded surrogate, a value above U+10FFFF, a stray continuation byte, a cut sequence
// and a byte that can't occur.
TEST(JsonReader, Utf8CheckerRefusesWhatTheParserRefuses) {
    EXPECT_TRUE(valid_utf8("plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
    for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xe2\x82", "\xfe"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
}

// Python's json module (strict UTF-8 decoding, duplicates and NaN refused
// by hooks, lone surrogates refused on encoding) reads the same table.
TEST(JsonReader, AgreesWithPython) {
    // A machine without the interpreter skips the comparison; the table itself is still checked by
    // the first test.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    test::TempDir dir;
    // The script reads one document per line in hex and prints one line for each, "ok" with the
    // value or "error". Its canon has to write values exactly as the C++ canon does, so a change
    // to one needs the same change in the other. Num keeps the text of a number, and Obj keeps the
    // pairs in order and tells an object from an array.
    const std::string script = dir.write("oracle.py", R"PY(
import json, sys
class Num:
    def __init__(self, t): self.t = t
class Obj(list): pass
def pairs(p):
    if len(set(k for k, _ in p)) != len(p): raise ValueError('duplicate')
    return Obj(p)
def no_constant(c): raise ValueError(c)
def s(v):
    return '"' + ''.join(chr(c) if 0x20 <= c < 0x7f and c not in (0x22, 0x5c) else '\\x%02x' % c
                         for c in v.encode('utf-8')) + '"'
def canon(v):
    if v is None: return 'null'
    if v is True: return 'true'
    if v is False: return 'false'
    if isinstance(v, Num): return v.t
    if isinstance(v, str): return s(v)
    if isinstance(v, Obj): return '{' + ','.join(s(k) + ':' + canon(e) for k, e in v) + '}'
    return '[' + ','.join(canon(e) for e in v) + ']'
for line in sys.stdin:
    try:
        v = json.loads(bytes.fromhex(line.strip()).decode('utf-8'), object_pairs_hook=pairs,
                       parse_float=Num, parse_int=Num, parse_constant=no_constant)
        print('ok ' + canon(v))
    except Exception:
        print('error')
)PY");
    std::string input;
    std::vector<const Case*> rows;
    for (const Case& c : cases()) {
        // Rows that fail only by our own depth limit, or reach just up to it, are left out, and
        // rows records which were sent.
        if (!c.oracle) continue;
        rows.push_back(&c);
        for (char ch : c.doc) {
            char buf[4];
            // Hex lets line breaks, NULs and invalid UTF-8 travel on a single line. The empty
            // document becomes an empty line and still gets its answer.
            std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(ch));
            input += buf;
        }
        input += "\n";
    }
    const std::string in_path = dir.write("in.txt", input);
    // popen with "r" only gives the output side, so the input comes from a file.
    const std::string command = "/usr/bin/python3 " + script + " < " + in_path;
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    // A nonzero status means the script didn't run to its end, and comparing its lines would then
    // say little.
    ASSERT_EQ(::pclose(p), 0) << output;
    // Line k of the output belongs to rows[k]. The position moves past each line break, and a
    // missing line stops the test at the document concerned.
    std::size_t at = 0;
    for (const Case* c : rows) {
        const auto end = output.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "python stopped before: " << c->doc;
        const std::string theirs = output.substr(at, end - at);
        at = end + 1;
        // Accepted documents must agree to the byte. For refused ones only the refusal is
        // compared, as the messages and offsets are particular to our reader.
        const std::string ours = c->expected.rfind("ok ", 0) == 0 ? c->expected : "error";
        EXPECT_EQ(theirs, ours) << "document: " << c->doc.substr(0, 60);
    }
}

}  // namespace
}  // namespace gw::apigate
