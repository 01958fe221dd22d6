#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "test_receive_fixture.h"
#include "utilities.h"

namespace gw::test {

std::vector<std::string>& server_datagrams() {
    static std::vector<std::string> all;
    return all;
}
int& captured_server_fd() {
    static int fd = -1;
    return fd;
}
bool& server_refusing() {
    static bool refusing = false;
    return refusing;
}
int& server_takes() {
    static int left = -1;
    return left;
}

}  // namespace gw::test

// The driver reports to a fixed socket path; in this test program its
// datagrams on the captured descriptor are kept instead of sent.
extern "C" ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* addr,
                          socklen_t addr_len) {
    if (fd >= 0 && fd == gw::test::captured_server_fd()) {
        if (gw::test::server_refusing() || gw::test::server_takes() == 0) {
            errno = ECONNREFUSED;
            return -1;
        }
        if (gw::test::server_takes() > 0) --gw::test::server_takes();
        gw::test::server_datagrams().emplace_back(static_cast<const char*>(buf), n);
        return static_cast<ssize_t>(n);
    }
    iovec iov{const_cast<void*>(buf), n};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(addr);
    msg.msg_namelen = addr_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return ::sendmsg(fd, &msg, flags);
}

using gw::test::ReceiveTest;
using gw::test::record;
using namespace gw::mdmlink;
using ::testing::ElementsAre;

namespace {

const std::string HEADER_TAIL = "\",145,4,0,0,\"+15555550000\",145,";

// A detailed text-mode report.
std::string cmt(const std::string& sender, const std::string& text, int dcs = 0, int length = -1,
                const std::string& alpha = "", const std::string& first_octet = "4",
                const std::string& dcs_field = "") {
    return "+CMT: \"" + sender + "\"," + alpha + ",\"15/12/31,23:59:58+04\",145," + first_octet + ",0," +
           (dcs_field.empty() ? std::to_string(dcs) : dcs_field) +
           ",\"+15555550000\",145," + std::to_string(length < 0 ? static_cast<int>(text.size()) : length) + "\r\n" +
           text + "\r\n";
}

TEST(CmtTextParse, Fields) {
    struct Case {
        const char* name;
        std::string text;
        int charset_set;
        int charset_wanted;
        CmtParse result;
        const char* sender = nullptr;
        const char* body = nullptr;
        int encoding = 0;
    } cases[] = {
        {"plain", cmt("+123", "hi"), 0, 0, CmtParse::ok, "+123", "hi", 0},
        {"quoted empty alpha", cmt("+123", "hi", 0, -1, "\"\""), 0, 0, CmtParse::ok, "+123", "hi", 0},
        {"quoted alpha with a comma", cmt("+123", "hi", 0, -1, "\"Doe, J\""), 0, 0, CmtParse::ok, "+123", "hi", 0},
        {"bare alpha", cmt("+123", "hi", 0, -1, "Bob"), 0, 0, CmtParse::ok, "+123", "hi", 0},
        {"50-character originator", cmt(std::string(50, '1'), "hi"), 0, 0, CmtParse::ok,
         "11111111111111111111111111111111111111111111111111", "hi", 0},
        {"8-bit", cmt("+1", "ab", 4), 0, 0, CmtParse::ok, "+1", "ab", 1},
        {"UCS2 of 3 characters", cmt("+1", "006100620063", 8, 3), 0, 0, CmtParse::ok, "+1", "006100620063", 2},
        {"HEX character set", cmt("+1", "6869", 0, 2), 2, 2, CmtParse::ok, "+1", "hi", 0},
        {"flash class is 7-bit", cmt("+1", "hi", 16), 0, 1, CmtParse::ok, "+1", "hi", 0},
        {"reserved DCS takes the wanted set", cmt("+1", "hi", 128), 0, 1, CmtParse::ok, "+1", "hi", 1},
        {"text beyond 280 is cut", cmt("+1", std::string(300, 'x')), 0, 0, CmtParse::ok, "+1", nullptr, 0},
        {"user data header without MMS", cmt("+1", "hi", 0, -1, "", "68"), 0, 0, CmtParse::ok, "+1", "hi", 0},

        {"no quote after the tag", "+CMT: +123,,\"15/12/31,23:59:58+04\"\r\nhi\r\n", 0, 0, CmtParse::error},
        {"empty originator", cmt("", "hi"), 0, 0, CmtParse::error},
        {"51-character originator", cmt(std::string(51, '1'), "hi"), 0, 0, CmtParse::error},
        {"short date", "+CMT: \"+1\",,\"15/12/3,23:59:58+04" + HEADER_TAIL + "2\r\nhi\r\n", 0, 0, CmtParse::error},
        {"long time", "+CMT: \"+1\",,\"15/12/31,23:59:581+04" + HEADER_TAIL + "2\r\nhi\r\n", 0, 0, CmtParse::error},
        {"header line cut", "+CMT: \"+1\",,\"15/12/31,23:59", 0, 0, CmtParse::error},
        {"unterminated originator", "+CMT: \"+1\r\n", 0, 0, CmtParse::error},
        {"PDU form", "+CMT: ,24\r\n0791\r\n", 0, 0, CmtParse::error},

        {"no detailed header", "+CMT: \"+1\",,\"15/12/31,23:59:58+04\"\r\nhi\r\n", 0, 0, CmtParse::lost_csdh},
        {"zone without digits", "+CMT: \"+1\",,\"15/12/31,23:59:58+x4" + HEADER_TAIL + "2\r\nhi\r\n", 0, 0,
         CmtParse::lost_csdh},
        {"six length digits", cmt("+1", "hi", 0, 100000), 0, 0, CmtParse::lost_csdh},
        {"length not a number", "+CMT: \"+1\",,\"15/12/31,23:59:58+04" + HEADER_TAIL + "2x\r\nhi\r\n", 0, 0,
         CmtParse::lost_csdh},
        {"SCA over 32 characters", "+CMT: \"+1\",,\"15/12/31,23:59:58+04\",145,4,0,0,\"" + std::string(32, '1') +
                                       "\",145,2\r\nhi\r\n", 0, 0, CmtParse::lost_csdh},
        {"five-character DCS", cmt("+1", "hi", 0, -1, "", "4", "00000"), 0, 0, CmtParse::lost_csdh},

        {"MMS notification", cmt("+1", "hi", 245, -1, "", "68"), 0, 0, CmtParse::mms},
        {"zero length", cmt("+1", "", 0, 0), 0, 0, CmtParse::zero_length},
        {"UCS2 text short", cmt("+1", "0061006200", 8, 3), 0, 0, CmtParse::incomplete},
        {"text not all read", cmt("+1", "hello").substr(0, 70), 0, 0, CmtParse::incomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CmtTextReport report;
        ASSERT_EQ(CMT_parse_text_report(c.text, c.charset_set, c.charset_wanted, report), c.result) << c.text;
        if (c.result != CmtParse::ok) continue;
        EXPECT_EQ(report.sms.sender, c.sender);
        EXPECT_EQ(report.sms.date, "15/12/31");
        EXPECT_EQ(report.sms.time, "23:59:58");
        if (c.body) EXPECT_EQ(report.sms.text, c.body);
        else EXPECT_EQ(report.sms.text, std::string(280, 'x'));
        EXPECT_EQ(report.sms.encoding, c.encoding);
        EXPECT_LE(report.end, c.text.size());
    }
}

class CmtReceive : public gw::test::PacedReceiveTest {};

TEST_P(CmtReceive, TwoReportsInOneReadAreReportedInOrderAndAcknowledged) {
    modem.push("\r\n" + cmt("+123", "hi") + "\r\n" + cmt("+456", "ho"));
    receive_new_sms();
    EXPECT_THAT(reports(), ElementsAre(record("+123", "15/12/31", "23:59:58", "hi", 0),
                                       record("+456", "15/12/31", "23:59:58", "ho", 0)));
    EXPECT_EQ(sent("AT+CNMA"), 2);
    EXPECT_EQ(traces("recvlog: [RECV FROM] : +123 : [MSG] : hi"), 1);
    EXPECT_EQ(drv().interval_received, 2);
}

TEST_P(CmtReceive, TextHoldingAReportIsNotTakenForOne) {
    const std::string inner = "+CMT: \"+999\",,\"15/12/31,23:59:58+04\",145,4,0,0,\"+1\",145,1\r\nx";
    modem.push(cmt("+123", inner));
    receive_new_sms();
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(sent("AT+CNMA"), 1);
}

TEST_P(CmtReceive, WhatIsAcknowledgedAndWhatIsReported) {
    struct Case {
        const char* name;
        std::string text;
        int acks;
        int reports;
        const char* trace;
    } cases[] = {
        {"MMS notification", cmt("+1", "hi", 245, -1, "", "68"), 1, 0, "+CMT message contains MMS, ignoring..."},
        {"zero length", cmt("+1", "", 0, 0), 1, 0, "Zero Length Message, acknowledge and ignore."},
        {"incomplete", cmt("+1", "hello").substr(0, 70), 0, 0, "message text is incomplete."},
        {"malformed", "+CMT: \"\",,\r\n", 0, 0, "Error parsing +CMT: message. Message["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        modem.lines.clear();
        gw::test::server_datagrams().clear();
        capture.sink.clear();
        check_response_for_events(c.text);
        EXPECT_EQ(sent("AT+CNMA"), c.acks);
        EXPECT_EQ(reports().size(), static_cast<std::size_t>(c.reports));
        EXPECT_EQ(traces(c.trace), 1);
    }
}

// A modem that writes a whole read of broken reports: each report's log
// lines show that report, not the rest of the read behind it (which made
// the log grow with the square of the read's size and held the driver up
// for minutes).
TEST_P(CmtReceive, BrokenReportsInOneReadAreLoggedOneByOne) {
    struct Case {
        const char* name;
        std::string read;
        std::size_t reports;
    } cases[] = {
        {"headers without their fields", std::string(), 290},
        {"a good report behind broken ones", std::string(), 100},
    };
    for (int i = 0; i < 290; ++i) cases[0].read += "+CMT: ,";
    for (int i = 0; i < 100; ++i) cases[1].read += "+CMT: \"+1\",,\r\n";
    cases[1].read += cmt("+123", "hi");
    drv().pdu_mode_applied = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        modem.lines.clear();
        gw::test::server_datagrams().clear();
        capture.sink.clear();
        check_response_for_events(c.read);
        std::size_t logged = 0;
        for (const auto& e : capture.sink.entries) logged += e.text.size();
        for (const auto& line : capture.sink.stderr_lines) logged += line.size();
        // A few lines of fixed text and the report itself, per report.
        EXPECT_LT(logged, c.reports * 600 + 20 * c.read.size());
        EXPECT_GE(traces("Error parsing +CMT: message. Message["), static_cast<int>(c.reports));
    }
    EXPECT_THAT(reports(), ElementsAre(record("+123", "15/12/31", "23:59:58", "hi", 0)));
}

TEST_P(CmtReceive, MissingDetailedHeaderReinitialisesTheModem) {
    check_response_for_events("\r\n+CMT: \"+1\",,\"15/12/31,23:59:58+04\"\r\nhi\r\n");
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(sent("AT+CNMA"), 0);
    EXPECT_EQ(sent("AT+CSDH=1"), 1);
    EXPECT_EQ(sent("AT+CMEE=1"), 1);
    EXPECT_EQ(sent("AT+CNMI=2,2,0,0,0"), 1);
    EXPECT_EQ(traces("Lost AT+CSDH=1 setting."), 1);
}

TEST_P(CmtReceive, PlusSignReplacement) {
    struct Case {
        const char* setting;
        const char* text;
    } cases[] = {
        {"mung_incoming_sms_plus=45\n", "-1-1"},
        {"mung_incoming_sms_plus=0x2d\n", "-1-1"},
        {"mung_incoming_sms_plus=055\n", "-1-1"},
        {"mung_incoming_sms_plus=43\n", "+1+1"},
        {"mung_incoming_sms_plus=abc\n", "+1+1"},  // no number: the text is kept whole
        {"other=45\n", "+1+1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        gw::test::server_datagrams().clear();
        dir.write("mung.conf", c.setting);
        check_response_for_events(cmt("+123", "+1+1"));
        EXPECT_THAT(reports(), ElementsAre(record("+123", "15/12/31", "23:59:58", c.text, 0)));
    }
}

TEST_P(CmtReceive, HeldBackDuringASendDialogueAndReportedOnceAfter) {
    const std::string answer = "\r\n> \r\n" + cmt("+123", "hi") + "\r\n+CMGS: 5\r\n\r\nOK\r\n";
    drv().cmt_enabled = 0;
    check_response_for_events(answer);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(sent("AT+CNMA"), 0);
    drv().cmt_enabled = 1;  // the sender passes its answers through the check again
    check_response_for_events(answer);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(sent("AT+CNMA"), 1);
}

TEST_P(CmtReceive, PduReports) {
    drv().pdu_mode_applied = 1;
    struct Case {
        const char* name;
        std::string text;
        int acks;
        std::vector<std::string> reported;
    } cases[] = {
        {"7-bit", "+CMT: ,23\r\n07915155550500f0000a91945111325400005121133295850005e8329bfd06\r\n", 1,
         {record("4915112345", "15/12/31", "23:59:58", "hello", 0)}},
        {"alpha field", "+CMT: \"x\",23\r\n07915155550500f0000a91945111325400005121133295850005e8329bfd06\r\n", 1,
         {record("4915112345", "15/12/31", "23:59:58", "hello", 0)}},
        {"empty text", "+CMT: ,19\r\n07915155550500f0000a9194511132540000512113329585000000\r\n", 1, {}},
        {"short PDU", "+CMT: ,23\r\n07915155550500f0000a91945111325400005121133295850005e8329b\r\n", 0, {}},
        {"submit", "+CMT: ,23\r\n07915155550500f0010a91945111325400005121133295850005e8329bfd06\r\n", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        modem.lines.clear();
        gw::test::server_datagrams().clear();
        check_response_for_events(c.text);
        EXPECT_EQ(sent("AT+CNMA"), c.acks);
        EXPECT_EQ(reports(), c.reported);
    }
}

// A report that comes in the answer to an acknowledgement waits until the
// rest of the read is done: all are reported, and acknowledged, in the
// order the modem sent them.
TEST_P(CmtReceive, ReportsBehindAnAcknowledgementKeepTheirOrder) {
    bool first = true;
    modem.respond([&](const std::string& line) -> std::vector<gw::test::ScriptedModem::Reply> {
        if (line == "AT+CNMA" && first) {
            first = false;
            return {{"\r\nOK\r\n\r\n" + cmt("+789", "third")}};
        }
        return answer(line);
    });
    modem.push("\r\n" + cmt("+123", "first") + "\r\n" + cmt("+456", "second"));
    receive_new_sms();
    EXPECT_THAT(reports(), ElementsAre(record("+123", "15/12/31", "23:59:58", "first", 0),
                                       record("+456", "15/12/31", "23:59:58", "second", 0),
                                       record("+789", "15/12/31", "23:59:58", "third", 0)));
    EXPECT_EQ(sent("AT+CNMA"), 3);
}

// A burst of full-length reports longer than one read: the report the read
// ended inside is taken whole with the rest, reported and acknowledged once.
TEST_P(CmtReceive, ReportsCutByTheEndOfAReadAreTakenWithTheRest) {
    drv().pdu_mode_applied = 1;
    std::string burst;
    std::vector<std::string> senders;
    for (int i = 0; i < 7; ++i) {  // 7 x 314 bytes: more than one read
        const std::string sender = "491511234" + std::to_string(i);
        // SCA, SMS-DELIVER, the sender, PID, 8-bit DCS, time stamp, 140 octets.
        burst += "\r\n+CMT: ,158\r\n07915155550500f0040a9194511132" + std::to_string(i) + "40004" +
                 "51211332958500" + "8c" + std::string(280, '4') + "\r\n";
        senders.push_back(sender);
    }
    ASSERT_GT(burst.size(), RESPONSE_BUFFER);
    modem.push(burst);
    receive_new_sms();
    receive_new_sms();
    std::vector<std::string> got;
    for (const auto& r : reports()) got.push_back(r.substr(8, 10));
    EXPECT_EQ(got, senders);
    EXPECT_EQ(sent("AT+CNMA"), 7);
}

// While the server is away (restarting) a report is not acknowledged, so
// the modem keeps the message; once it is back the same report goes
// through and is acknowledged once.
TEST_P(CmtReceive, ReportTheServerDidNotTakeIsNotAcknowledged) {
    struct Case {
        const char* name;
        int pdu_mode;
        std::string text;
        std::string reported;
    } cases[] = {
        {"text", 0, cmt("+123", "hi"), record("+123", "15/12/31", "23:59:58", "hi", 0)},
        {"PDU", 1, "+CMT: ,23\r\n07915155550500f0000a91945111325400005121133295850005e8329bfd06\r\n",
         record("4915112345", "15/12/31", "23:59:58", "hello", 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drv().pdu_mode_applied = c.pdu_mode;
        drv().interval_received = 0;
        modem.lines.clear();
        gw::test::server_datagrams().clear();
        gw::test::server_refusing() = true;
        check_response_for_events(c.text);
        EXPECT_EQ(sent("AT+CNMA"), 0);
        EXPECT_TRUE(reports().empty());
        EXPECT_EQ(drv().interval_received, 0);
        EXPECT_GE(traces("Server did not take the message; not acknowledged."), 1);

        gw::test::server_refusing() = false;
        check_response_for_events(c.text);
        EXPECT_EQ(sent("AT+CNMA"), 1);
        EXPECT_THAT(reports(), ElementsAre(c.reported));
        EXPECT_EQ(drv().interval_received, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Pace, CmtReceive, ::testing::Bool(), gw::test::pace_name);

}  // namespace
