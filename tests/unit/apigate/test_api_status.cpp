#include "api_status.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>

#include "byteorder.h"
#include "file_text.h"
#include "temp_dir.h"

namespace gw::apigate {
namespace {

using test::TempDir;

constexpr std::time_t NOW = 1800000000;  // 2027-01-15

using gw::test::read_file;

// A file of count records from first_id, as the other programs leave it.
std::string status_file(std::uint32_t first_id, int count, int status = 2) {
    std::string data(API_STATUS_HEADER, '\0');
    for (int i = 0; i < count; ++i) data += encode_status_record(first_id + i, status, NOW);
    return data;
}

// The bytes of a 32-bit and a 16-bit value as the appliance (big-endian)
// or this host stores them.
std::string bytes32(std::uint32_t v) {
    const unsigned char be[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                 static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    std::string s(reinterpret_cast<const char*>(be), 4);
    return host_is_big_endian() ? s : std::string(s.rbegin(), s.rend());
}
std::string bytes16(std::uint16_t v) {
    const char be[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
    return host_is_big_endian() ? std::string(be, 2) : std::string{be[1], be[0]};
}

TEST(ApiStatusFile, ANewFileGetsHeaderZeroAndIdOneInTheHostsByteOrder) {
    TempDir dir;
    ApiStatusFile file(dir.file("api_stat.st"));
    ASSERT_EQ(file.allocate(NOW), 1u);
    ASSERT_EQ(file.allocate(NOW + 60), 2u);

    const std::string data = read_file(file.path());
    ASSERT_EQ(data.size(), API_STATUS_HEADER + 2 * API_STATUS_RECORD);
    EXPECT_EQ(data.substr(0, 4), std::string(4, '\0'));
    const std::string first = data.substr(4, API_STATUS_RECORD);
    EXPECT_EQ(first.substr(0, 4), bytes32(1));
    EXPECT_EQ(first.substr(4, 4), bytes16(1000 << 6) + std::string(2, '\0'));
    std::tm tm{};
    const std::time_t now = NOW;
    localtime_r(&now, &tm);
    EXPECT_EQ(first.substr(8, 4), bytes32(static_cast<std::uint32_t>(tm.tm_sec)));
    EXPECT_EQ(first.substr(28, 4), bytes32(static_cast<std::uint32_t>(tm.tm_year)));
    EXPECT_EQ(first.substr(52), std::string(20, '\0'));
    EXPECT_EQ(data.substr(4 + API_STATUS_RECORD, 4), bytes32(2));

    struct stat st{};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const auto record = file.read(2);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, API_STATUS_ACCEPTED);
    EXPECT_EQ(record->updated, NOW + 60);
}

TEST(ApiStatusFile, IdsFollowTheFirstRecordAndATornRecordIsOverwritten) {
    TempDir dir;
    const std::string path = dir.write("api_stat.st", status_file(100, 3) + std::string(10, 'x'));
    ApiStatusFile file(path);
    EXPECT_EQ(file.allocate(NOW), 103u);
    EXPECT_EQ(read_file(path).size(), API_STATUS_HEADER + 4 * API_STATUS_RECORD);
    EXPECT_EQ(file.read(103)->status, API_STATUS_ACCEPTED);

    dir.write("header_only.st", std::string(4, '\0'));
    EXPECT_EQ(ApiStatusFile(dir.file("header_only.st")).allocate(NOW), 1u);
}

TEST(ApiStatusFile, ReadsAndMarksOnlyRecordsTheFileHolds) {
    TempDir dir;
    std::string data = status_file(100, 3);
    // msghub's status 606 for id 101, and a record without a time.
    data.replace(4 + API_STATUS_RECORD, API_STATUS_RECORD, encode_status_record(101, 606, NOW));
    data.replace(4 + 2 * API_STATUS_RECORD, API_STATUS_RECORD, bytes32(102) + std::string(68, '\0'));
    const std::string path = dir.write("api_stat.st", data);
    ApiStatusFile file(path);

    EXPECT_EQ(file.read(101)->status, 606);
    EXPECT_EQ(file.read(101)->updated, NOW);
    EXPECT_EQ(file.read(102)->status, 0);
    EXPECT_EQ(file.read(102)->updated, 0);
    for (std::uint32_t id : {0u, 99u, 103u}) EXPECT_FALSE(file.read(id)) << id;
    EXPECT_FALSE(ApiStatusFile(dir.file("missing")).read(1));

    EXPECT_TRUE(file.mark(100, 4, NOW + 5));
    EXPECT_EQ(file.read(100)->status, 4);
    EXPECT_EQ(file.read(100)->updated, NOW + 5);
    EXPECT_FALSE(file.mark(103, 4, NOW));
    EXPECT_EQ(read_file(path).size(), data.size());
}

TEST(ApiStatusFile, CleanupKeepsTheNewestRecordsAndIdsGoOn) {
    TempDir dir;
    const std::string path = dir.write("api_stat.st", status_file(1, 5));
    ::chmod(path.c_str(), 0644);
    ApiStatusFile file(path);

    EXPECT_TRUE(file.cleanup(10));  // nothing to drop
    EXPECT_EQ(read_file(path), status_file(1, 5));

    ASSERT_TRUE(file.cleanup(2));
    EXPECT_EQ(read_file(path), status_file(4, 2));
    EXPECT_FALSE(file.read(3));
    EXPECT_EQ(file.read(5)->status, 2);
    EXPECT_EQ(file.allocate(NOW), 6u);

    ASSERT_TRUE(file.cleanup(0));  // the newest one stays, so the ids go on
    EXPECT_EQ(read_file(path).size(), API_STATUS_HEADER + API_STATUS_RECORD);
    EXPECT_EQ(file.allocate(NOW), 7u);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ApiStatusFile, StatesAndReasons) {
    const struct {
        int status;
        std::string_view state;
        std::string_view reason;
    } cases[] = {
        {1000, "queued", "waiting to be sent"},
        {2, "sending", "being sent"},
        {6, "sending", ""},
        {8, "sending", ""},
        {0, "sent", "sent to every recipient"},
        {1, "partly_failed", "not sent to some recipients"},
        {4, "failed", "not sent to any recipient"},
        {7, "failed", ""},
        {606, "failed", "a recipient name or group is not in the address book"},
        {608, "failed", "the job store is full"},
        {610, "failed", ""},
        {611, "failed", ""},
        {20, "delivered", "delivered to every recipient"},
        {21, "partly_delivered", "delivered to some recipients"},
        {22, "not_delivered", "not delivered to any recipient"},
        {23, "sent_no_report", "sent, no delivery report came in time"},
        {5, "sending", ""},
        {1023, "sending", ""},
    };
    for (const auto& c : cases) {
        const auto d = describe_status(c.status);
        EXPECT_EQ(d.state, c.state) << c.status;
        if (!c.reason.empty()) {
            EXPECT_EQ(d.reason, c.reason) << c.status;
        }
        EXPECT_FALSE(d.reason.empty()) << c.status;
    }
}

}  // namespace
}  // namespace gw::apigate
