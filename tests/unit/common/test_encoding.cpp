/*
 * Checks the conversion between ISO text and 7-bit codes, the packing of those codes into hex
 * octets, and the small hex helpers below them. The first two parts run from tables of input and
 * expected output, and packed values are unpacked again to prove both directions. A conversion can
 * be given its character table or take it from a settings file whose path is shared by the
 * process. Output sizes are tested on both sides of the limit, since the converters and packers
 * need room for a closing NUL.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture_sink.h"
#include "encoding.h"
#include "temp_dir.h"

using gw::SevenBitTables;
using gw::test::TempDir;

namespace {

// Builds the string code by code because 0x00 is a valid code; a plain literal would end at the
// first zero when turned into a string.
std::string codes(std::initializer_list<int> list) {
    std::string s;
    for (int c : list) s.push_back(static_cast<char>(c));
    return s;
}

// Both conversion tests use this type: iso is the input in one direction and the expected result
// in the other.
struct Iso7Case {
    const char* name;
    SevenBitTables tables;
    std::string iso;
    std::string sevenbit;
};

TEST(ConvertIsoTo7bit, Table) {
    // Conversions write debug lines to stderr, so they are caught here.
    gw::test::ScopedCapture capture;
    // Characters of the extension set take two codes, an escape 0x1B and a second one, so "a[b"
    // grows from three characters to four codes. Some characters share a code: 0xE7 gives 0x09
    // just as 0xC7 does, and 0xA6 gives the same pair as '|'.
    const Iso7Case cases[] = {
        {"plain e acute blank", SevenBitTables::plain, "\xe9", " "},
        {"plain at stays", SevenBitTables::plain, "@", "@"},
        {"plain lf cr", SevenBitTables::plain, "a\nb\r", "a\nb\r"},
        {"plain del and controls", SevenBitTables::plain, "\x7f\x01\x09\xff", "    "},
        {"plain brackets", SevenBitTables::plain, "[]{}", "[]{}"},
        {"gsm a[b", SevenBitTables::gsm, "a[b", codes({0x61, 0x1B, 0x3C, 0x62})},
        {"gsm currency", SevenBitTables::gsm, "\xa4", codes({0x24})},
        {"gsm dollar at", SevenBitTables::gsm, "$@", codes({0x02, 0x00})},
        {"gsm extension set", SevenBitTables::gsm, "[\\]^{|}~",
         codes({0x1B, 0x3C, 0x1B, 0x2F, 0x1B, 0x3E, 0x1B, 0x14, 0x1B, 0x28, 0x1B, 0x40, 0x1B, 0x29, 0x1B, 0x3D})},
        {"gsm grave cedilla brokenbar ff", SevenBitTables::gsm, "`\xe7\xa6\x0c",
         codes({0x27, 0x09, 0x1B, 0x40, 0x20})},
        {"gsm latin letters", SevenBitTables::gsm, "\xa3\xa5\xe8\xe9\xf9\xec\xf2\xc7\xd8\xf8\xc5\xe5_\xc6\xe6\xdf\xc9",
         codes({0x01, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0C, 0x0E, 0x0F, 0x11, 0x1C, 0x1D, 0x1E, 0x1F})},
        {"gsm upper block", SevenBitTables::gsm, "\xa1\xc4\xd6\xd1\xdc\xa7\xbf\xe4\xf6\xf1\xfc\xe0",
         codes({0x40, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F})},
        {"gsm unmapped and controls", SevenBitTables::gsm, "\x01\x7f\xe1\xff\n\r", codes({0x20, 0x20, 0x20, 0x20, 0x0A, 0x0D})},
    };
    for (const auto& c : cases) {
        char out[64];
        const int n = gw::convert_ISO_to_7bit(c.iso.data(), static_cast<int>(c.iso.size()), out, sizeof out, c.tables);
        // Checked before n is used as a length and an index, because a failed conversion returns
        // -1.
        ASSERT_EQ(n, static_cast<int>(c.sevenbit.size())) << c.name;
        EXPECT_EQ(std::string(out, n), c.sevenbit) << c.name;
        // The NUL is looked for at position n, as strlen would stop early at a 0x00 code such as
        // the one for '@'.
        EXPECT_EQ(out[n], '\0') << c.name;
    }
}

TEST(ConvertIsoTo7bit, BufferLimitCountsTheNul) {
    gw::test::ScopedCapture capture;
    char out[8];
    // Two brackets become four codes, and the NUL makes five bytes. A buffer of 4 is refused and
    // one of 5 fits, with the NUL left out of the returned length.
    EXPECT_EQ(gw::convert_ISO_to_7bit("[[", 2, out, 4, SevenBitTables::gsm), -1);
    EXPECT_EQ(gw::convert_ISO_to_7bit("[[", 2, out, 5, SevenBitTables::gsm), 4);
    EXPECT_EQ(gw::convert_ISO_to_7bit("abc", 3, out, 3, SevenBitTables::plain), -1);
    EXPECT_EQ(gw::convert_ISO_to_7bit("abc", 3, out, 4, SevenBitTables::plain), 3);
    // The logged size of 4 ties the message to the first call above. The lines are searched
    // because other calls log to the same sink.
    bool overflow_logged = false;
    for (const auto& line : capture.sink.stderr_lines)
        overflow_logged |= line.find("Error! 7 bit buffer overflow. pcc_pos: 3, 7 bit buffer size: 4") != std::string::npos;
    EXPECT_TRUE(overflow_logged);
}

TEST(ConvertIsoTo7bit, ReadsTheSettingOnEveryCall) {
    gw::test::ScopedCapture capture;
    TempDir dir;
    gw::set_encoding_config_path(dir.file("api.conf").c_str());
    char out[16];
    EXPECT_EQ(gw::sevenbit_tables(), SevenBitTables::plain);  // missing file
    // Without a table argument the setting decides. '[' is one code in the plain table and two in
    // the gsm table, so the returned length shows which was used.
    EXPECT_EQ(gw::convert_ISO_to_7bit("[", 1, out, sizeof out), 1);
    dir.write("api.conf", "pdu-status=enable\nsevenbit-charset=3gpp\n");
    EXPECT_EQ(gw::convert_ISO_to_7bit("[", 1, out, sizeof out), 2);
    // The carriage return stays part of the value, which then no longer equals "3gpp", and the
    // plain table is used. The unknown value further down ends the same way.
    dir.write("api.conf", "sevenbit-charset=3gpp\r\n");  // compared exactly
    EXPECT_EQ(gw::sevenbit_tables(), SevenBitTables::plain);
    dir.write("api.conf", "sevenbit-charset=pccp437\n");
    EXPECT_EQ(gw::sevenbit_tables(), SevenBitTables::plain);
    // The path outlives this test, so the temporary one must not stay set for later tests.
    gw::set_encoding_config_path(nullptr);
    ASSERT_FALSE(capture.sink.stderr_lines.empty());
    // The first captured line comes from the first conversion, with its buffer size of 16. It is
    // checked in two pieces because the text between them is not fixed by this test.
    EXPECT_NE(capture.sink.stderr_lines.front().find(
                  "debug: encoding: "),
              std::string::npos);
    EXPECT_NE(capture.sink.stderr_lines.front().find(
                  ": convert_ISO_to_7bit: converting ISO to 7 bit. sms text: [[], iso size: 1, 7 bit buffer size: 16\n"),
              std::string::npos);
}

TEST(Convert7bitToIso, Table) {
    gw::test::ScopedCapture capture;
    // An escape and the code after it give one character. When the escape is the last code, the
    // NUL behind the string is read as its partner and comes out as '@', since code 0 is '@' in
    // this table. An escaped code without a meaning of its own is read as if it were not escaped.
    const Iso7Case cases[] = {
        {"gsm euro as e", SevenBitTables::gsm, "e", codes({0x1B, 0x65})},
        {"gsm page break", SevenBitTables::gsm, "\n", codes({0x1B, 0x0A})},
        {"gsm extension set", SevenBitTables::gsm, "^{}\\[~]|",
         codes({0x1B, 0x14, 0x1B, 0x28, 0x1B, 0x29, 0x1B, 0x2F, 0x1B, 0x3C, 0x1B, 0x3D, 0x1B, 0x3E, 0x1B, 0x40})},
        {"gsm other escaped code as plain", SevenBitTables::gsm, "A", codes({0x1B, 0x41})},
        {"gsm trailing escape takes the NUL", SevenBitTables::gsm, "a@", codes({0x61, 0x1B})},
        {"gsm greek blank", SevenBitTables::gsm, "   ", codes({0x10, 0x12, 0x1A})},
        {"gsm at dollar currency", SevenBitTables::gsm, "@$\xa4", codes({0x00, 0x02, 0x24})},
        {"gsm high codes blank", SevenBitTables::gsm, " ", codes({0x80})},
        {"plain", SevenBitTables::plain, "a b\n", codes({0x61, 0x01, 0x62, 0x0A})},
        {"plain high", SevenBitTables::plain, "  ", codes({0x80, 0xFF})},
    };
    for (const auto& c : cases) {
        // The result has at most one character per code, so the input length plus one for the NUL
        // is enough. The filler keeps a missing NUL from passing unnoticed.
        std::vector<char> out(c.sevenbit.size() + 1, 'x');
        gw::convert_7bit_to_ISO(c.sevenbit.data(), static_cast<int>(c.sevenbit.size()), out.data(), c.tables);
        EXPECT_EQ(std::string(out.data()), c.iso) << c.name;
    }
}

TEST(Convert7bit, GsmRoundTripOfEveryMappedCharacter) {
    gw::test::ScopedCapture capture;
    std::string iso;
    for (int c = 0x20; c < 0x7F; ++c)
        if (c != '`') iso.push_back(static_cast<char>(c));
    iso += "\n\r\xa1\xa3\xa4\xa5\xa7\xbf\xc4\xc5\xc6\xc7\xc9\xd1\xd6\xd8\xdc\xdf\xe0\xe4\xe5\xe6\xe8\xe9\xec\xf1\xf2\xf6\xf8\xf9\xfc";
    const std::string sevenbit = gw::iso_to_7bit(iso, SevenBitTables::gsm);
    EXPECT_EQ(gw::sevenbit_to_iso(sevenbit, SevenBitTables::gsm), iso);
}

// fill is the number of empty bits in front of the first code, and hex is the packed result in
// lower case.
struct PackCase {
    std::string codes;
    int fill;
    const char* hex;
};

TEST(Pack7bit, TableAndUnpackBack) {
    // Codes are packed with the low bits first. "A" is 0x41, and one fill bit shifts it to 0x82.
    // 0x7F behind seven fill bits is 0x3F80, written low octet first as "803f". Five codes need 35
    // bits and so five octets.
    const PackCase cases[] = {
        {"hello", 0, "e8329bfd06"},
        {"hello", 1, "d06536fb0d"},
        {"hellohel", 0, "e8329bfd4697d9"},  // eight septets fill seven octets exactly
        {"A", 0, "41"},
        {"A", 1, "82"},
        {codes({0x7F}), 7, "803f"},
        {codes({0x00, 0x1B, 0x3C}), 0, "800d0f"},
    };
    for (const auto& c : cases) {
        char out[64];
        ASSERT_EQ(gw::pack_7bit_to_hex(c.codes.data(), static_cast<int>(c.codes.size()), c.fill, out, sizeof out), 0);
        EXPECT_STREQ(out, c.hex) << c.codes;
        char back[64];
        // The number of codes has to be passed in because the hex does not reveal it: seven octets
        // can hold seven codes or eight.
        ASSERT_EQ(gw::unpack_7bit_from_hex(c.hex, static_cast<int>(c.codes.size()), c.fill, back, sizeof back),
                  static_cast<int>(c.codes.size()))
            << c.hex;
        EXPECT_EQ(std::string(back, c.codes.size()), c.codes) << c.hex;
    }
}

TEST(Pack7bit, Limits) {
    char out[16];
    // A length of 0 makes the packer measure the string itself. Five octets are ten hex digits, so
    // with the NUL the buffer needs 11 bytes.
    EXPECT_EQ(gw::pack_7bit_to_hex("hello", 0, 0, out, 10), -1);
    EXPECT_EQ(gw::pack_7bit_to_hex("hello", 0, 0, out, 11), 0);
    EXPECT_STREQ(out, "e8329bfd06");
    EXPECT_EQ(gw::unpack_7bit_from_hex("e8329bfd06", 5, 0, out, sizeof out), 5);
    EXPECT_EQ(std::string(out), "hello");
    // Six codes need 42 bits, more than the 40 in these five octets. The next call fails for want
    // of room for the NUL, and the last because unpacking does not accept a count of 0.
    EXPECT_EQ(gw::unpack_7bit_from_hex("e8329bfd06", 6, 0, out, sizeof out), -1);
    EXPECT_EQ(gw::unpack_7bit_from_hex("e8329bfd06", 5, 0, out, 5), -1);
    EXPECT_EQ(gw::unpack_7bit_from_hex("e8329bfd06", 0, 0, out, sizeof out), -1);
}

TEST(Hex, Helpers) {
    EXPECT_EQ(gw::hex_pair_to_byte("Ff"), 255);
    // A character that is not a hex digit counts as 0, so "g1" gives 0 * 16 + 1 = 1. A string with
    // one digit gives 0 as a whole.
    EXPECT_EQ(gw::hex_pair_to_byte("g1"), 1);
    EXPECT_EQ(gw::hex_pair_to_byte("f"), 0);
    EXPECT_EQ(gw::hex_digit_value('B'), 11);
    EXPECT_EQ(gw::hex_digit_value('z'), 0);
    unsigned char bytes[4];
    EXPECT_EQ(gw::hex_to_bytes("00ff7a", 6, bytes, sizeof bytes), 3);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0x7A);
    // The buffer must be larger than the result: three bytes fit into four, but four do not.
    EXPECT_EQ(gw::hex_to_bytes("00ff7a11", 8, bytes, sizeof bytes), -1);  // n == out size
    EXPECT_EQ(gw::hex_to_bytes("00f", 4, bytes, sizeof bytes), -1);       // shorter than length
    EXPECT_EQ(gw::hex_to_bytes("0", 1, bytes, sizeof bytes), -1);
    char hex[8];
    const unsigned char data[] = {0x00, 0xAB, 0x1F};
    // Three bytes give six digits and a NUL, so a size of 6 is refused and 7 is enough.
    EXPECT_EQ(gw::bytes_to_hex(data, 3, hex, 6), -1);
    EXPECT_EQ(gw::bytes_to_hex(data, 3, hex, 7), 0);
    EXPECT_STREQ(hex, "00ab1f");
}

}  // namespace
