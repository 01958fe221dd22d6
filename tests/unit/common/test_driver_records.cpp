#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <string>

#include "driver_records.h"
#include "file_text.h"
#include "temp_dir.h"

namespace {

using gw::PidRecord;
using gw::test::TempDir;

// The two bytes of n as this host stores them.
std::string host_order(std::uint16_t n) {
    const char hi = static_cast<char>(n >> 8), lo = static_cast<char>(n & 0xff);
    return std::endian::native == std::endian::big ? std::string{hi, lo} : std::string{lo, hi};
}

TEST(PidRecord, NamePaddedToSixteenThenPidAndDialoutInHostOrder) {
    struct Case { std::string device; std::uint16_t pid, dialout; std::string kept; };
    for (const Case& c : {Case{"/dev/ttyS0", 0x1234, 0, "/dev/ttyS0"}, Case{"", 0, 1, ""},
                          Case{"/dev/ttyUSB12345", 0xfffe, 0x0100, "/dev/ttyUSB1234"},  // 16: cut to 15
                          Case{"/dev/ttyUSB1234", 7, 1, "/dev/ttyUSB1234"},
                          Case{std::string(40, 'x'), 1, 0, std::string(15, 'x')}}) {
        const std::string bytes = gw::encode_pid_record({c.device, c.pid, c.dialout});
        ASSERT_EQ(bytes.size(), gw::PID_RECORD_SIZE) << c.device;
        EXPECT_EQ(bytes.substr(0, 16), c.kept + std::string(16 - c.kept.size(), '\0')) << c.device;
        EXPECT_EQ(bytes.substr(16, 2), host_order(c.pid)) << c.device;
        EXPECT_EQ(bytes.substr(18, 2), host_order(c.dialout)) << c.device;
        const PidRecord back = gw::decode_pid_record(bytes);
        EXPECT_EQ(back.device, c.kept);
        EXPECT_EQ(back.pid, c.pid);
        EXPECT_EQ(back.dialout, c.dialout);
    }
    // A name that fills all sixteen bytes (another writer's) ends at the field.
    const PidRecord full = gw::decode_pid_record(std::string(16, 'n') + host_order(9) + host_order(0));
    EXPECT_EQ(full.device, std::string(16, 'n'));
    EXPECT_EQ(full.pid, 9);
    // Too few bytes: no driver.
    const PidRecord shorter = gw::decode_pid_record(std::string(19, '\x01'));
    EXPECT_EQ(shorter.device, "");
    EXPECT_EQ(shorter.pid, 0);
}

TEST(PidRecordFile, TheFirstRecordIsRewrittenInPlaceAndNoFileIsCreated) {
    TempDir dir;
    const std::string path = dir.write("pid_file", std::string(gw::PID_FILE_SIZE, 'z'));
    ASSERT_TRUE(gw::write_pid_record(path.c_str(), {"/dev/ttyS0", 321, 1}));
    const std::string bytes = gw::test::read_file(path);
    ASSERT_EQ(bytes.size(), gw::PID_FILE_SIZE);
    EXPECT_EQ(bytes.substr(0, gw::PID_RECORD_SIZE), gw::encode_pid_record({"/dev/ttyS0", 321, 1}));
    EXPECT_EQ(bytes.substr(gw::PID_RECORD_SIZE), std::string(gw::PID_FILE_SIZE - gw::PID_RECORD_SIZE, 'z'));
    PidRecord r;
    ASSERT_TRUE(gw::read_pid_record(path.c_str(), r));
    EXPECT_EQ(r.device, "/dev/ttyS0");
    EXPECT_EQ(r.pid, 321);
    EXPECT_EQ(r.dialout, 1);

    const std::string missing = dir.file("none");
    EXPECT_FALSE(gw::write_pid_record(missing.c_str(), {"/dev/ttyS0", 1, 0}));
    EXPECT_FALSE(std::filesystem::exists(missing));
    PidRecord untouched{"keep", 5, 0};
    EXPECT_FALSE(gw::read_pid_record(missing.c_str(), untouched));
    const std::string torn = dir.write("torn", std::string(gw::PID_RECORD_SIZE - 1, 'a'));
    EXPECT_FALSE(gw::read_pid_record(torn.c_str(), untouched));
    EXPECT_EQ(untouched.device, "keep");
    EXPECT_EQ(untouched.pid, 5);
}

}  // namespace
