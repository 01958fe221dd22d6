// Delivery reports: the decoder (a table of real PDUs, the same one
// python3-gammu checks), the matching of reports to what was sent, and the
// driver's dialogue with reports on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "delivery_status.h"
#include "send_fixture.h"
#include "receive_cmt_sms.h"
#include "status_report.h"

namespace gw::test {
// Datagrams to the server are kept (test_receive_cmt_sms.cpp).
std::vector<std::string>& server_datagrams();
// Returned by reference so that Tracker can point the capture at its own descriptor for a test and
// put it back to -1 afterwards.
int& captured_server_fd();
}  // namespace gw::test

using namespace gw::mdmlink;
using gw::test::server_datagrams;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Strips blanks only, tabs stay. For a string of nothing but blanks the first erase clears it; the
// second find then gives npos, npos + 1 wraps to 0, and erasing from 0 on an empty string is
// harmless.
std::string trim(std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

TEST(StatusReportDecode, RealPdusAsGammuReadsThem) {
    std::ifstream in(STATUS_REPORT_TABLE);
    // A table that cannot be opened must fail here, since the loop below would simply read no
    // rows.
    ASSERT_TRUE(in) << STATUS_REPORT_TABLE;
    int rows = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> c;
        // Splits at each bar and keeps empty columns. For the last column bar is npos, so the
        // count passed to substr is far too large and substr clamps it to the end of the line; the
        // break then stops the loop.
        for (std::size_t from = 0;;) {
            const std::size_t bar = line.find('|', from);
            c.push_back(trim(line.substr(from, bar - from)));
            if (bar == std::string::npos) break;
            from = bar + 1;
        }
        // Columns are a label, the PDU in hexadecimal, its length, then the expected reference,
        // recipient and status. The numbers are decimal, as std::stoi reads them.
        ASSERT_EQ(c.size(), 6u) << line;
        SCOPED_TRACE(c[0]);
        StatusReport r;
        ASSERT_TRUE(decode_status_report_pdu(c[1], std::stoi(c[2]), r));
        EXPECT_EQ(r.mr, std::stoi(c[3]));
        EXPECT_EQ(r.recipient, c[4]);
        EXPECT_EQ(r.st, std::stoi(c[5]));
        ++rows;
    }
    // Guards against a table that opens but has lost its rows, which would otherwise pass without
    // checking anything.
    EXPECT_GE(rows, 10);
}

TEST(StatusReportDecode, Refused) {
    // A valid report of 25 octets: 00 for no service centre, 02 for the type, reference 11 (17),
    // ten digits of type 91, two timestamps of seven octets and status 00. The length that goes
    // with it is 24, because the service centre octet is not counted. The cases below each spoil
    // one thing; where octets are cut off, the length is lowered to match (23 and 5), so that the
    // missing data and not a wrong length is what gets refused.
    const std::string ok = "0002110A919451010010721020700000407210207000504000";
    struct Case {
        const char* name;
        std::string hex;
        int length;
    } cases[] = {
        {"an SMS-DELIVER", "00040A919451010010000072102070000040" "01" "31", -1},
        {"status missing", ok.substr(0, ok.size() - 2), 23},
        {"cut in the address", ok.substr(0, 12), 5},
        {"odd digit count", ok + "0", 24},
        {"not hexadecimal", "0002110A9194510100107210207000004072102070005040zz", 24},
        {"length beyond the PDU", ok, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusReport r;
        EXPECT_FALSE(decode_status_report_pdu(c.hex, c.length, r));
    }
}

// The low two bits of the first field give the message type: 6 and 2 both have 2 there and are
// taken, 4 has 0 and is refused. The reference is one octet, so 255 passes and 256 does not. An
// empty recipient is accepted, but a line that ends before the status is refused.
TEST(StatusReportDecode, TextForm) {
    struct Case {
        const char* fields;
        bool ok;
        int mr;
        const char* recipient;
        int st;
    } cases[] = {
        {"6,17,\"+4915100001\",145,\"27/01/02,07:00:00+04\",\"27/01/02,07:00:05+04\",0", true, 17, "+4915100001", 0},
        {"2,255,\"015100002\",129,\"27/01/02,07:00:00+04\",\"27/01/02,07:00:05+04\",65", true, 255, "015100002", 65},
        {"6,3,,,\"27/01/02,07:00:00+04\",\"27/01/02,07:00:05+04\",33", true, 3, "", 33},
        {"4,17,\"+4915100001\",145,\"27/01/02,07:00:00+04\",\"27/01/02,07:00:05+04\",0", false, 0, "", 0},
        {"6,17,\"+4915100001\",145,\"27/01/02,07:00:00+04\"", false, 0, "", 0},
        {"6,256,\"+4915100001\",145,\"27/01/02,07:00:00+04\",\"27/01/02,07:00:05+04\",0", false, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        StatusReport r;
        ASSERT_EQ(parse_status_report_text(c.fields, r), c.ok);
        // For a refused line the content of r is not part of the contract, so it is not compared.
        if (!c.ok) continue;
        EXPECT_EQ(r.mr, c.mr);
        EXPECT_EQ(r.recipient, c.recipient);
        EXPECT_EQ(r.st, c.st);
    }
}

// The classes are blocks of 32 codes: 0x00 to 0x1f delivered, 0x20 to 0x3f still trying, 0x40 to
// 0x5f refused, 0x60 to 0x7f given up, with 0x80 reserved. The rows take codes at the edges of the
// blocks and codes with a meaning of their own; others, such as 0x1f or 0x5f, get the general text
// of their block.
TEST(TpStatus, RangesAndMeanings) {
    using gw::dlr::TpClass;
    struct Case {
        int st;
        TpClass cls;
        const char* meaning;
    } cases[] = {
        {0x00, TpClass::Delivered, "received by the handset"},
        {0x02, TpClass::Delivered, "replaced by the service centre"},
        {0x1f, TpClass::Delivered, "delivered"},
        {0x20, TpClass::Trying, "congestion"},
        {0x3f, TpClass::Trying, "temporary error, still trying"},
        {0x41, TpClass::Refused, "incompatible destination"},
        {0x49, TpClass::Refused, "message does not exist"},
        {0x5f, TpClass::Refused, "permanent error"},
        {0x62, TpClass::GaveUp, "no response from the handset"},
        {0x7f, TpClass::GaveUp, "temporary error, no more attempts"},
        {0x80, TpClass::Reserved, "reserved status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.st);
        EXPECT_EQ(gw::dlr::tp_status(c.st).cls, c.cls);
        EXPECT_EQ(gw::dlr::tp_status(c.st).meaning, c.meaning);
        // Trying is the one class that leaves a part waiting for another report; a reserved status
        // ends the wait as well.
        EXPECT_EQ(gw::dlr::tp_final(c.st), c.cls != TpClass::Trying);
    }
}

// The tracker with reports on: parts noted as the send queue notes them,
// reports matched, datagrams to the server kept.
class Tracker : public gw::test::SendTest {
protected:
    // The table path has to be set before read_delivery_settings, because that call loads the
    // table from it. The base SetUp comes first since the directory and driver state used here
    // belong to it.
    void SetUp() override {
        SendTest::SetUp();
        delivery_reset();
        delivery_state().table_path = dir.file("delivery_reports");
        server_fd_ = ::open("/dev/null", O_WRONLY);
        gw::test::captured_server_fd() = server_fd_;
        drv().server_fd = server_fd_;
        server_datagrams().clear();
        // The time-out is in minutes; the expiry test below steps the clock in seconds against it.
        dir.write("api.conf", "delivery-reports=enable\ndelivery-report-timeout=60\n");
        read_delivery_settings();
    }
    void TearDown() override {
        // Withdrawn before the close, because the system may hand the same descriptor number to
        // the next file opened.
        gw::test::captured_server_fd() = -1;
        ::close(server_fd_);
        delivery_reset();
        SendTest::TearDown();
    }
    // One recipient of message `id`, its parts sent with these references.
    void sent(int id, const std::string& number, std::vector<int> refs) {
        // The reference is not in the node: it is picked up from the modem's answer, so
        // delivery_note_submit_answer must come before delivery_part_sent for each part. A
        // negative entry in refs makes an answer with OK but no +CMGS line. Parts count from 1,
        // and the recipient is closed once, after the last part.
        p_sendquenode n;
        n.msg_id = id;
        n.send_number = number;
        n.total_spans = static_cast<int>(refs.size());
        for (std::size_t i = 0; i < refs.size(); ++i) {
            n.span = static_cast<int>(i) + 1;
            delivery_note_submit_answer(refs[i] < 0 ? "\r\nOK\r\n" : "\r\n+CMGS: " + std::to_string(refs[i]) + "\r\n\r\nOK\r\n");
            delivery_part_sent(n);
        }
        delivery_recipient_sent(n);
    }
    MatchResult report(int mr, const std::string& number, int st) { return delivery_match({mr, number, st}); }
    // Hands over the datagrams kept so far and empties the store, so each call shows just what
    // came since the one before.
    std::vector<std::string> taken() {
        auto all = server_datagrams();
        server_datagrams().clear();
        return all;
    }
    int server_fd_ = -1;
};

TEST_F(Tracker, OutcomesOfOneRecipient) {
    struct Step {
        int mr, st;
        MatchResult result;
    };
    // One row is a recipient's whole history. An empty message_status means that the end of the
    // job must not produce a message status, as when the report matched nothing or the modem gave
    // no reference to match.
    struct Case {
        const char* name;
        std::vector<int> refs;
        std::vector<Step> steps;
        std::vector<std::string> after_reports;  // to the server, after the "sent" report
        std::string message_status;
    } cases[] = {
        {"delivered", {17}, {{17, 0x00, MatchResult::Matched}}, {"SMSGdlr 5 2 0 +4915100001"}, "SMSGapi 5 20"},
        {"refused with a code", {17}, {{17, 0x41, MatchResult::Matched}}, {"SMSGdlr 5 3 65 +4915100001"},
         "SMSGapi 5 22"},
        {"given up after trying", {17}, {{17, 0x21, MatchResult::Temporary}, {17, 0x62, MatchResult::Matched}},
         {"SMSGdlr 5 3 98 +4915100001"}, "SMSGapi 5 22"},
        {"temporary then delivered", {17}, {{17, 0x21, MatchResult::Temporary}, {17, 0x00, MatchResult::Matched}},
         {"SMSGdlr 5 2 0 +4915100001"}, "SMSGapi 5 20"},
        {"repeated report", {17}, {{17, 0x00, MatchResult::Matched}, {17, 0x00, MatchResult::Duplicate}},
         {"SMSGdlr 5 2 0 +4915100001"}, "SMSGapi 5 20"},
        {"unknown reference", {17}, {{18, 0x00, MatchResult::Unknown}}, {}, ""},
        {"two parts, both delivered", {254, 255}, {{255, 0x00, MatchResult::Matched}, {254, 0x00, MatchResult::Matched}},
         {"SMSGdlr 5 2 0 +4915100001"}, "SMSGapi 5 20"},
        {"two parts, the second refused", {255, 0}, {{255, 0x00, MatchResult::Matched}, {0, 0x46, MatchResult::Matched}},
         {"SMSGdlr 5 3 70 +4915100001"}, "SMSGapi 5 22"},
        {"no reference from the modem", {-1}, {{0, 0x00, MatchResult::Unknown}}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delivery_reset();
        delivery_state().table_path = dir.file("delivery_reports");
        read_delivery_settings();
        sent(5, "+4915100001", c.refs);
        // The fields are message, outcome, status and number. Outcome 1 is sent, 2 delivered, 3
        // not delivered, 4 timed out and 5 never sent; the status is decimal, so 0x41 shows as 65,
        // and -1 stands where no report gave one.
        EXPECT_THAT(taken(), ElementsAre("SMSGdlr 5 1 -1 +4915100001"));
        for (const Step& s : c.steps) EXPECT_EQ(report(s.mr, "+4915100001", s.st), s.result);
        std::vector<std::string> expected = c.after_reports;
        // The reports are in before the job ends, yet the message status is due only now: 20 when
        // each recipient was reached, 22 when none was, 21 for a mixture. With two parts a single
        // outcome is sent, after both reports, and one refused part (0x46, shown as 70) decides
        // it.
        delivery_job_done(5);
        if (!c.message_status.empty()) expected.push_back(c.message_status);
        EXPECT_EQ(taken(), expected);
    }
}

TEST_F(Tracker, ReusedReferenceGoesToThePartStillWaiting) {
    sent(1, "+4915100001", {17});
    ASSERT_EQ(report(17, "+4915100001", 0x00), MatchResult::Matched);
    // 256 parts later the reference comes round again, to another number
    // and then to the same one.
    sent(2, "+4915100002", {17});
    // Messages 1 and 3 now share both reference and number. Message 1 already has its report, so
    // the next one for this pair has to go to message 3.
    sent(3, "+4915100001", {17});
    taken();
    EXPECT_EQ(report(17, "4915100002", 0x41), MatchResult::Matched);  // the report may drop the "+"
    EXPECT_EQ(report(17, "+4915100001", 0x00), MatchResult::Matched);
    // No part with this reference and number is waiting any more, so the same report again is a
    // duplicate and sends nothing.
    EXPECT_EQ(report(17, "+4915100001", 0x00), MatchResult::Duplicate);
    EXPECT_THAT(taken(), ElementsAre("SMSGdlr 2 3 65 +4915100002", "SMSGdlr 3 2 0 +4915100001"));
}

TEST_F(Tracker, MessageStatusWaitsForTheJobAndEveryRecipient) {
    sent(7, "+4915100001", {1});
    sent(7, "+4915100002", {2});
    sent(7, "+4915100003", {3});
    p_sendquenode failed;
    failed.msg_id = 7;
    failed.send_number = "+4915100004";
    // A recipient whose sending failed has no report to wait for, but still counts towards the
    // status of the message.
    delivery_recipient_failed(failed);
    EXPECT_EQ(report(1, "+4915100001", 0x00), MatchResult::Matched);
    EXPECT_EQ(report(2, "+4915100002", 0x43), MatchResult::Matched);
    delivery_job_done(7);
    taken();
    // At 59 minutes the third recipient is still awaited, so neither its outcome nor the message
    // status may go out. One minute more reaches the limit of 60; that settles the last recipient
    // and, in the same call, the message: one of four delivered gives 21.
    clock.advance_seconds(59 * 60);
    delivery_expire(clock.now_seconds());
    EXPECT_THAT(taken(), IsEmpty());
    clock.advance_seconds(60);
    delivery_expire(clock.now_seconds());
    EXPECT_THAT(taken(), ElementsAre("SMSGdlr 7 4 -1 +4915100003", "SMSGapi 7 21"));
    EXPECT_EQ(traces("no delivery report within 60 minutes"), 1);
    // Past its time-out the part is forgotten: a late report is unknown.
    EXPECT_EQ(report(3, "+4915100003", 0x00), MatchResult::Unknown);
    // Once the message is settled its other recipients leave the table too, not just the one that
    // expired.
    EXPECT_THAT(delivery_state().entries, IsEmpty());
}

TEST_F(Tracker, MessageNobodyGotKeepsTheJobsStatus) {
    p_sendquenode failed;
    failed.msg_id = 9;
    failed.send_number = "+4915100001";
    delivery_recipient_failed(failed);
    delivery_job_done(9);
    // No message status follows: with nobody sent to, nothing is left for reports to change.
    EXPECT_THAT(taken(), ElementsAre("SMSGdlr 9 5 -1 +4915100001"));
}

TEST_F(Tracker, TableSurvivesARestart) {
    sent(4, "+4915100001", {200, 201});
    sent(0, "015100002", {202});
    // The end of the job has to survive in the table as well, otherwise the last report after the
    // reload could not complete message 4.
    delivery_job_done(4);
    ASSERT_EQ(report(200, "+4915100001", 0x00), MatchResult::Matched);
    taken();
    delivery_reset();
    delivery_state().table_path = dir.file("delivery_reports");
    read_delivery_settings();  // loads the table
    // Three parts were sent but there are two entries: an entry is a recipient, and holds its
    // parts.
    EXPECT_EQ(delivery_state().entries.size(), 2u);
    // The report matched before the reload is remembered, so it is not counted a second time.
    EXPECT_EQ(report(200, "+4915100001", 0x00), MatchResult::Duplicate);
    EXPECT_EQ(report(201, "+4915100001", 0x00), MatchResult::Matched);
    EXPECT_EQ(report(202, "015100002", 0x00), MatchResult::Matched);
    // The recipient sent under message number 0 causes no datagram; its outcome is found in the
    // log line alone.
    EXPECT_THAT(taken(), ElementsAre("SMSGdlr 4 2 0 +4915100001", "SMSGapi 4 20"));
    EXPECT_EQ(traces("deliverylog: [DELIVERED TO] : 015100002 : [MSG] : status 0x00, received by the handset"), 1);
}

TEST_F(Tracker, TableIsBounded) {
    // References wrap at 256 to stay within one octet. Five recipients too many push out the five
    // oldest, each with a trace, so the front entry is number 5 in the count, "+49151" followed by
    // "5".
    for (std::size_t i = 0; i < DELIVERY_TABLE_MAX + 5; ++i) sent(0, "+49151" + std::to_string(i), {static_cast<int>(i % 256)});
    EXPECT_EQ(delivery_state().entries.size(), DELIVERY_TABLE_MAX);
    EXPECT_EQ(delivery_state().entries.front().number, "+491515");
    EXPECT_EQ(traces("Delivery table full"), 5);
}

// The dialogue with reports on.
class ReportsDialogue : public Tracker {
protected:
    // Builds a report PDU with no service centre and address type 81. The digit count is taken
    // before padding; an odd number gets an F, then each pair is swapped. Reference 42 and "111"
    // give 00 02 2A 03 81 and then 11F1, followed by two fixed timestamps and the status.
    static std::string pdu_report(int mr, const std::string& national_digits, int st) {
        char head[16];
        std::snprintf(head, sizeof head, "0002%02X%02X81", mr, static_cast<int>(national_digits.size()));
        std::string digits = national_digits + (national_digits.size() % 2 ? "F" : "");
        std::string swapped;
        for (std::size_t i = 0; i < digits.size(); i += 2) swapped += std::string{digits[i + 1], digits[i]};
        char tail[8];
        std::snprintf(tail, sizeof tail, "%02X", st);
        return head + swapped + "7210207000004072102070005040" + tail;
    }
};

TEST_F(ReportsDialogue, PduJobAsksForReportsAndTakesBothForms) {
    drv().pdu_mode_status_config = drv().pdu_mode_applied = 1;
    accept_messages({"\r\n+CMGS: 42\r\n\r\nOK\r\n", "\r\n+CMGS: 43\r\n\r\nOK\r\n"});
    sendqueue_jobs_process_cmd("api " + job_file("p-17-0-2", 0, "hello", {"111", "222"}));
    ASSERT_EQ(send_job(), 1);
    // TP-SRR in the first octet
    EXPECT_EQ(std::count_if(modem.lines.begin(), modem.lines.end(),
                            [](const std::string& l) { return l.rfind("0021000381", 0) == 0; }),
              2);
    // Two hexadecimal digits make an octet, and the announced length leaves out the service centre
    // octet, hence the minus one.
    const std::string pdu = pdu_report(42, "111", 0x00);
    modem.push("\r\n+CDS: " + std::to_string(pdu.size() / 2 - 1) + "\r\n" + pdu + "\r\n");
    receive_new_sms();
    // This report comes in text form although the driver is in PDU mode; the form is told from the
    // line itself, not from the mode.
    modem.push("\r\n+CDS: 6,43,\"222\",129,\"27/01/02,07:00:00+04\",\"27/01/02,07:00:05+04\",65\r\n");
    receive_new_sms();
    EXPECT_EQ(count_lines("AT+CNMA"), 2);
    // The job's own status 0 comes before the reports. The second report completes the message,
    // and one delivered of two gives 21.
    EXPECT_THAT(server_messages(), ElementsAre("SMSGdlr 17 1 -1 111", "SMSGdlr 17 1 -1 222", "P_JB", "SMSGapi 17 0",
                                               "SMSGdlr 17 2 0 111", "SMSGdlr 17 3 65 222", "SMSGapi 17 21"));
    EXPECT_EQ(event_entries("deliverylog").size(), 2u);
    EXPECT_EQ(traces("deliverylog: [NOT DELIVERED TO] : 222 : [MSG] : message 17: status 0x41, incompatible destination"), 1);
}

TEST_F(ReportsDialogue, ReportInsideASendAnswerWaitsForItsPart) {
    drv().pdu_mode_status_config = drv().pdu_mode_applied = 1;
    // A quick network: the report rides behind the answer that gave its reference.
    const std::string pdu = pdu_report(42, "111", 0x00);
    accept_messages({"\r\n+CMGS: 42\r\n\r\nOK\r\n\r\n+CDS: " + std::to_string(pdu.size() / 2 - 1) + "\r\n" + pdu + "\r\n"});
    sendqueue_jobs_process_cmd("api " + job_file("p-18-0-2", 0, "hello", {"111"}));
    ASSERT_EQ(send_job(), 1);
    // The outcome goes out before the job is finished, but 20 is held back until after the job's
    // own status 0, so that the job cannot overwrite it.
    EXPECT_THAT(server_messages(),
                ElementsAre("SMSGdlr 18 1 -1 111", "SMSGdlr 18 2 0 111", "P_JB", "SMSGapi 18 0", "SMSGapi 18 20"));
}

// A burst of routed reports longer than one read ends inside a report: the
// rest of it is read with it, so none is lost and each is acknowledged.
TEST_F(ReportsDialogue, ReportsCutByTheEndOfAReadAreTakenWithTheRest) {
    drv().pdu_mode_applied = 1;
    std::string burst;
    std::vector<std::string> outcomes;
    // Each report has its own message, number and reference, so a lost or doubled one shows in the
    // comparison. The jobs are never marked done, which is why no message status is expected among
    // the outcomes.
    for (int i = 0; i < 40; ++i) {
        const std::string number = "1110" + std::to_string(10 + i);
        sent(100 + i, number, {i});
        const std::string pdu = pdu_report(i, number, 0x00);
        burst += "\r\n+CDS: " + std::to_string(pdu.size() / 2 - 1) + "\r\n" + pdu + "\r\n";
        outcomes.push_back("SMSGdlr " + std::to_string(100 + i) + " 2 0 " + number);
    }
    // If the burst fitted into one read, no report would be cut and the test would prove nothing.
    ASSERT_GT(burst.size(), RESPONSE_BUFFER);
    taken();
    modem.respond([](const std::string&) -> std::vector<gw::test::ScriptedModem::Reply> { return {{"\r\nOK\r\n"}}; });
    modem.push(burst);
    receive_new_sms();
    receive_new_sms();
    EXPECT_EQ(count_lines("AT+CNMA"), 40);
    EXPECT_EQ(taken(), outcomes);
    EXPECT_EQ(traces("Error parsing delivery report"), 0);
}

TEST_F(ReportsDialogue, StoredReportIsReadAndDeleted) {
    sent(3, "+4915100001", {17});
    // The same report as a modem returns it from storage, once in PDU mode with its length and
    // once in text mode with the fields after the storage status.
    std::vector<std::string> stored = {"+CMGR: 0,,24\r\n0002110A919451010010721020700000407210207000504000",
                                       "+CMGR: \"REC UNREAD\",6,17,\"+4915100001\",145,\"27/01/02,07:00:00+04\","
                                       "\"27/01/02,07:00:05+04\",0"};
    for (const std::string& answer : stored) {
        SCOPED_TRACE(answer);
        delivery_reset();
        delivery_state().table_path = dir.file("delivery_reports");
        read_delivery_settings();
        sent(3, "+4915100001", {17});
        taken();
        modem.lines.clear();
        modem.respond([&](const std::string& line) -> std::vector<gw::test::ScriptedModem::Reply> {
            if (line == "AT+CMGR=4") return {{"\r\n" + answer + "\r\n\r\nOK\r\n"}};
            return {{"\r\nOK\r\n"}};
        });
        // The modem announces just a storage slot here, not the report, so the driver has to fetch
        // it.
        check_response_for_events("\r\n+CDSI: \"SM\",4\r\n");
        delivery_main_loop();
        // Reading must come before deleting, or the report would be lost. A stored report gets no
        // AT+CNMA, unlike one routed directly.
        EXPECT_THAT(modem.lines, ElementsAre("AT+CMGR=4", "AT+CMGD=4"));
        EXPECT_THAT(taken(), ElementsAre("SMSGdlr 3 2 0 +4915100001"));
    }
}

TEST_F(ReportsDialogue, ModemIsToldToRouteReportsAndTextModeAsksForThem) {
    answer_ok("\r\n+WIND: 4\r\n");
    ASSERT_EQ(init_modem(5), 1);
    // The fourth parameter of AT+CNMI routes status reports: 1 sends them straight to the driver
    // as +CDS, 0 sends none. The form with 0 must not appear at any point of the set-up.
    EXPECT_GE(std::count(modem.lines.begin(), modem.lines.end(), "AT+CNMI=2,2,0,1,0"), 1);
    EXPECT_EQ(std::count(modem.lines.begin(), modem.lines.end(), "AT+CNMI=2,2,0,0,0"), 0);

    text_mode_ = true;
    accept_messages();
    modem.lines.clear();
    sendqueue_jobs_process_cmd(job_file("t-0-2", 0, "hello", {"111"}));
    ASSERT_EQ(send_job(), 1);
    // Stops the test before lines[0] is read from an empty list.
    ASSERT_GE(modem.lines.size(), 2u);
    // 33 is 0x21, a submit (1) plus the report request (32), the text-mode counterpart of the
    // first octet in PDU mode.
    EXPECT_EQ(modem.lines[0], "AT+CSMP=33,167,0,0");
    EXPECT_EQ(count_lines("AT+CMGS=111"), 1);
}

TEST_F(ReportsDialogue, SwitchingTheSettingSetsTheModemUpAgain) {
    // Cleared first, so that a flag left by the settings read in SetUp cannot pass for the effect
    // of the switch.
    drv().reinit_wanted = false;
    dir.write("api.conf", "delivery-reports=disable\n");
    read_delivery_settings();
    EXPECT_TRUE(drv().reinit_wanted);
    // With reports off the three helpers add nothing: the first octet is a plain submit, and both
    // commands come back as given.
    EXPECT_EQ(submit_first_octet(false), "01");
    EXPECT_EQ(routing_command("AT+CNMI=2,2,0,0,0"), "AT+CNMI=2,2,0,0,0");
    EXPECT_EQ(text_parameters("AT+CSMP=1,167,0,8"), "AT+CSMP=1,167,0,8");
    modem.push("\r\n+CDS: 24\r\n0002110A919451010010721020700000407210207000504000\r\n");
    receive_new_sms();
    EXPECT_EQ(count_lines("AT+CNMA"), 0);  // only logged, as without reports
}

}  // namespace
