#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sys/types.h>

#include "byteorder.h"
#include "file_text.h"
#include "temp_dir.h"
#include "wire_formats.h"

using gw::test::TempDir;

namespace {

// Expected bytes are written big-endian, as on the appliance, and turned
// into the host's order here, so one table holds on both build machines.
std::string host_i32(const std::string& big_endian) {
    std::string bytes = big_endian;
    if (!gw::host_is_big_endian()) std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

std::string raw(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

using gw::test::read_file;

TEST(ByteOrder, ProbeAgreesWithCompiler) {
    EXPECT_EQ(gw::host_is_big_endian(), __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
}

// The appliance is 32-bit: without the large-time and large-file build
// flags its clock would wrap in 2038.
TEST(Platform, TimeAndFileOffsetsAre64Bit) {
    EXPECT_EQ(sizeof(std::time_t), 8u);
    EXPECT_EQ(sizeof(off_t), 8u);
}

TEST(TypedHeader, BytesInHostOrder) {
    const struct Case {
        gw::TypedHeader header;
        std::string type_be, value_be;
    } cases[] = {
        {{gw::TYPED_RECEIVED_MESSAGE, 45}, raw({0, 0, 0, 1}), raw({0, 0, 0, 45})},
        {{gw::TYPED_RECEIVED_MESSAGE, 512}, raw({0, 0, 0, 1}), raw({0, 0, 2, 0})},
        {{gw::TYPED_NONPOLLING_SWITCH, 0}, raw({0, 0, 0, 4}), raw({0, 0, 0, 0})},
        {{gw::TYPED_NONPOLLING_SWITCH, -1}, raw({0, 0, 0, 4}), raw({0xff, 0xff, 0xff, 0xff})},
        {{0x01020304, -2147483647 - 1}, raw({1, 2, 3, 4}), raw({0x80, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        const std::string bytes = gw::encode_typed_header(c.header);
        EXPECT_EQ(bytes, host_i32(c.type_be) + host_i32(c.value_be)) << c.header.type << " " << c.header.value;
        gw::TypedHeader back;
        ASSERT_TRUE(gw::decode_typed_header(bytes, back));
        EXPECT_EQ(back.type, c.header.type);
        EXPECT_EQ(back.value, c.header.value);
    }
}

TEST(TypedHeader, DecodeNeedsEightBytes) {
    const std::string bytes = host_i32(raw({0, 0, 0, 4})) + host_i32(raw({0, 0, 0, 1}));
    gw::TypedHeader header{7, 7};
    EXPECT_FALSE(gw::decode_typed_header(bytes.substr(0, 7), header));
    EXPECT_EQ(header.type, 7);  // untouched
    ASSERT_TRUE(gw::decode_typed_header(bytes + "tail", header));
    EXPECT_EQ(header.type, gw::TYPED_NONPOLLING_SWITCH);
    EXPECT_EQ(header.value, 1);
}

TEST(JobFile, WrittenBytesInHostOrder) {
    TempDir dir;
    const std::string fifty(50, '9');
    gw::JobFile job;
    job.no_of_recp = 3;
    job.enctype = 2;
    job.sms_text = "00480069";  // "Hi" as UCS2 hexadecimal text
    job.numbers = {"+4917012345", fifty, fifty + "12"};
    const std::string path = dir.file("job-17-0-2");
    ASSERT_TRUE(gw::write_job_file(path.c_str(), job));

    std::string expected = host_i32(raw({0, 0, 0, 3})) + host_i32(raw({0, 0, 0, 2})) + host_i32(raw({0, 0, 0, 8}));
    expected += "00480069";
    expected += "+4917012345" + std::string(40, '\0');
    expected += fifty + std::string(1, '\0');
    expected += fifty + std::string(1, '\0');  // cut: the driver reads 50 bytes
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(bytes.size(), gw::recipient_record_offset(job.sms_text.size(), job.numbers.size()));

    gw::JobFile back;
    ASSERT_TRUE(gw::read_job_file(path.c_str(), back));
    EXPECT_EQ(back.no_of_recp, 3);
    EXPECT_EQ(back.enctype, 2);
    EXPECT_EQ(back.sms_text, job.sms_text);
    EXPECT_EQ(back.numbers, (std::vector<std::string>{"+4917012345", fifty, fifty}));
}

TEST(JobFile, DecodeLimits) {
    const auto header = [](int n, int enc, const std::string& len_be) {
        return host_i32(raw({0, 0, 0, static_cast<unsigned char>(n)})) +
               host_i32(raw({0, 0, 0, static_cast<unsigned char>(enc)})) + host_i32(len_be);
    };
    const std::string record = gw::encode_recipient_record("123");
    const struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        std::size_t numbers;
    } cases[] = {
        {"header cut short", header(1, 0, raw({0, 0, 0, 2})).substr(0, 11), false, 0},
        {"negative text length", header(1, 0, raw({0xff, 0xff, 0xff, 0xfe})) + "hi", false, 0},
        {"text cut short", header(1, 0, raw({0, 0, 0, 3})) + "hi", false, 0},
        {"no records", header(0, 0, raw({0, 0, 0, 2})) + "hi", true, 0},
        {"two records", header(2, 0, raw({0, 0, 0, 2})) + "hi" + record + record, true, 2},
        {"last record without its final NUL", header(2, 0, raw({0, 0, 0, 2})) + "hi" + record + record.substr(0, 50),
         true, 2},
        {"last record shorter than a number", header(2, 0, raw({0, 0, 0, 2})) + "hi" + record + record.substr(0, 49),
         true, 1},
        {"count is not checked against records", header(5, 1, raw({0, 0, 0, 0})) + record, true, 1},
    };
    for (const auto& c : cases) {
        gw::JobFile job;
        ASSERT_EQ(gw::decode_job_file(c.bytes, job), c.ok) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(job.numbers.size(), c.numbers) << c.what;
        for (const auto& n : job.numbers) EXPECT_EQ(n, "123") << c.what;
    }
}

TEST(JobFile, RecordOffsetsFollowTheText) {
    EXPECT_EQ(gw::recipient_record_offset(0, 0), 12u);
    EXPECT_EQ(gw::recipient_record_offset(160, 0), 172u);
    EXPECT_EQ(gw::recipient_record_offset(160, 2), 172u + 102u);
}

TEST(JobFile, ReadMissingFileFails) {
    TempDir dir;
    gw::JobFile job;
    EXPECT_FALSE(gw::read_job_file(dir.file("absent").c_str(), job));
}

}  // namespace
