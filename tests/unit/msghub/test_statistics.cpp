#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <gtest/gtest.h>

#include "api_status_file.h"
#include "byteorder.h"
#include "delivery_status.h"
#include "settings.h"
#include "settings_commands.h"
#include "hub_fixture.h"
#include "mailbox_records.h"
#include "statistics.h"

namespace gw::msghub {
namespace {

using test::read_file;

class Statistics : public test::HubFixture {
protected:
    // A status file whose records hold ids first .. first+count-1.
    void make_status_file(std::uint32_t first, int count) {
        std::ofstream(path(API_STAT_FILE), std::ios::binary) << gw::test::api_status_file(first, count);
    }
    std::string record(int k) { return read_file(path(API_STAT_FILE)).substr(API_STAT_HEADER + API_STAT_RECORD * k, API_STAT_RECORD); }
    static int status_of(const std::string& r) { return gw::test::record_status(r); }
    static std::int32_t word(const std::string& r, std::size_t at) {
        return get_i32(reinterpret_cast<const unsigned char*>(r.data()) + at);
    }
};

TEST_F(Statistics, StatusLandsInTheRecordOfItsId) {
    make_status_file(100, 5);
    EXPECT_EQ(update_api_stat(*hub, 103, 611), 1);
    EXPECT_EQ(word(record(3), 0), 103);
    EXPECT_EQ(status_of(record(3)), 611);
    EXPECT_EQ(update_api_stat(*hub, 99, 2), 0);     // below the first id
    EXPECT_EQ(update_api_stat(*hub, 105, 2), 0);    // beyond the records there are
    EXPECT_EQ(update_api_stat(*hub, 4000000000u, 2), 0);
    EXPECT_EQ(read_file(path(API_STAT_FILE)).size(), API_STAT_HEADER + 5 * API_STAT_RECORD);
    std::filesystem::remove(path(API_STAT_FILE));
    EXPECT_EQ(update_api_stat(*hub, 103, 2), 0);
}

TEST_F(Statistics, RecipientOutcomesFromTheDriverReplaceTheirLine) {
    const std::string file = path(dlr::RECIPIENT_STATUS_FILE);
    for (const char* report : {"SMSGdlr 17 1 -1 +4915100001", "SMSGdlr 17 1 -1 222", "SMSGdlr 18 2 0 +4915100001",
                               "SMSGdlr 17 3 65 +4915100001", "SMSGdlr 17 9 0 333", "SMSGdlr 0 2 0 444",
                               "SMSGdlr 17 2 0 ", "SMSGdlr 17 2 0 5 5"})
        handle_driver_message(*hub, report);
    const auto rows = dlr::read_recipient_status(file, 17);
    ASSERT_EQ(rows.size(), 2u);  // malformed reports are dropped
    EXPECT_EQ(rows[0].number, "+4915100001");
    EXPECT_EQ(rows[0].state, dlr::DLR_NOT_DELIVERED);
    EXPECT_EQ(rows[0].code, 65);
    EXPECT_EQ(rows[1].number, "222");
    EXPECT_EQ(rows[1].state, dlr::DLR_SENT);
    EXPECT_EQ(dlr::read_recipient_status(file, 18).size(), 1u);
    EXPECT_TRUE(hub->job_outstanding == 1);  // not taken for a job request
}

TEST_F(Statistics, FinalOutcomesArePushedOnlyWithBothSettings) {
    const std::string socket_path = path(POSTRELAY_SOCKET);
    const int relay = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, socket_path.c_str(), sizeof at.sun_path - 1);
    ASSERT_EQ(::bind(relay, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    const auto pushed = [&]() {
        std::vector<std::string> out;
        char buf[512];
        for (ssize_t n; (n = ::recv(relay, buf, sizeof buf, 0)) > 0;) out.emplace_back(buf, static_cast<std::size_t>(n));
        return out;
    };
    struct Case {
        const char* api_conf;
        const char* delivery;
        bool pushed;
    } cases[] = {
        {"delivery-report-push=enable\n", "status=enable\n", true},
        {"delivery-report-push=enable\n", "status=disable\n", false},
        {"", "status=enable\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api_conf);
        std::ofstream(path(settings::API_CONF)) << c.api_conf;
        std::ofstream(path(settings::HTTP_SERVER_CONF)) << c.delivery;
        handle_driver_message(*hub, "SMSGdlr 17 1 -1 111");  // not final: never pushed
        handle_driver_message(*hub, "SMSGdlr 17 3 65 111");
        const auto got = pushed();
        ASSERT_EQ(got.size(), c.pushed ? 1u : 0u);
        if (!c.pushed) continue;
        dlr::StatusPush p;
        const std::string text = got[0].substr(0, got[0].find('\0'));
        ASSERT_EQ(text.rfind("post-delivery-status ", 0), 0u) << text;
        ASSERT_TRUE(dlr::decode_status_push(text.substr(21), p)) << text;
        EXPECT_EQ(p.id, 17u);
        EXPECT_EQ(p.number, "111");
        EXPECT_EQ(p.state, dlr::DLR_NOT_DELIVERED);
        EXPECT_EQ(p.code, 65);
    }
    ::close(relay);
}

TEST_F(Statistics, LbResultsGoIntoTheRecord) {
    make_status_file(1, 10);
    handle_lb_message(*hub, "LB_OK x 5 0 10.0.0.7:3:42");
    const std::string r = record(4);
    EXPECT_EQ(status_of(r), API_STATUS_LB_DONE);
    in_addr expected{};
    inet_pton(AF_INET, "10.0.0.7", &expected);
    EXPECT_EQ(std::memcmp(r.data() + 52, &expected, 4), 0);
    EXPECT_EQ(static_cast<unsigned char>(r[56]), 3u << 5);
    EXPECT_EQ(word(r, 60), 42);
    EXPECT_EQ(hub->lb.code, -1);

    handle_lb_message(*hub, "LB_OK x 6 -1 ERROR");
    EXPECT_EQ(status_of(record(5)), API_STATUS_LB_ERROR);
    handle_lb_message(*hub, "LB_OK x 7 -1 fine");  // -1 without ERROR changes nothing
    EXPECT_EQ(status_of(record(6)), 0);
    handle_lb_message(*hub, "LB_UP x 8 2");
    handle_lb_message(*hub, "hello 8 2");
    EXPECT_EQ(status_of(record(7)), 0);
}

TEST_F(Statistics, SlaveIdsAreAppendedForCodeOne) {
    make_status_file(1, 5);
    std::ofstream(path(SLAVE_MSGID_INPUT)) << "10.0.0.5:80;11;12;\n";
    handle_lb_message(*hub, "LB_OK x 3 1 3");
    const std::string r = record(2);
    EXPECT_EQ(status_of(r), API_STATUS_LB_DONE);
    std::uint16_t count;
    std::memcpy(&count, r.data() + 68, 2);
    EXPECT_EQ(count >> 5, 2);
    EXPECT_EQ(word(r, 64), 0);
    const std::string slave = read_file(path(SLAVE_MSGID_FILE));
    ASSERT_EQ(slave.size(), SLAVE_HEADER + 2 * SLAVE_ENTRY);
    EXPECT_EQ(word(slave, 4), 2);
    EXPECT_EQ(word(slave, 8), 3);
    EXPECT_EQ(word(slave, 8 + 8), 11);
    EXPECT_EQ(word(slave, 8 + SLAVE_ENTRY + 8), 12);
}

TEST_F(Statistics, OutboxRecordIsMarkedAndOffered) {
    sent_items = test::bound_unix(path(SQL_PEER_PATH));
    const std::string outbox = path("/var/tmp/outbox");
    std::string bytes;
    append_i32(bytes, 4);
    bytes += ",123";
    append_i32(bytes, 1);  // handed to the LB peer
    std::ofstream(outbox, std::ios::binary) << bytes;
    hub->lb.outbox_path = outbox;
    handle_lb_message(*hub, "LB_OK x 0 2");
    EXPECT_EQ(word(read_file(outbox), 8), 5);
    EXPECT_EQ(test::receive(sent_items), "add " + outbox + std::string(1, '\0'));

    // Without a listener the record is dropped.
    ::close(sent_items);
    sent_items = -1;
    std::filesystem::remove(path(SQL_PEER_PATH));
    set_outbox_status(*hub, 3);
    EXPECT_FALSE(std::filesystem::exists(outbox));
}

TEST_F(Statistics, CounterFilesAreMadeOnceAndBumped) {
    init_counter_files(*hub);
    EXPECT_EQ(read_file(path(SMS_STATS_FILE)), std::string(24, '\0'));
    EXPECT_EQ(read_file(path(TRIG_STAT_FILE)), std::string(8, '\0'));
    bump_sms_stat(*hub, 16);
    bump_sms_stat(*hub, 16);
    init_counter_files(*hub);  // kept
    EXPECT_EQ(word(read_file(path(SMS_STATS_FILE)), 16), 2);
}

TEST_F(Statistics, ReceivedMessagesReachTheInboxTyped) {
    const int inbox = test::bound_unix(path(INBOXSQL_PEER_PATH));
    const std::string message = "SMSG0^|^+123^|^15/12/31^|^23:59:58^|^hi^|^0^|^";
    handle_driver_message(*hub, message);
    const std::string header = test::receive(inbox);
    ASSERT_EQ(header.size(), 8u);
    EXPECT_EQ(word(header, 0), 1);
    EXPECT_EQ(word(header, 4), static_cast<std::int32_t>(message.size() + 1));
    EXPECT_EQ(test::receive(inbox), message + std::string(1, '\0'));
    EXPECT_EQ(hub->clock_date, "15/12/31");
    EXPECT_EQ(hub->clock_time, "23:59:58");
    ::close(inbox);
}

}  // namespace
}  // namespace gw::msghub
