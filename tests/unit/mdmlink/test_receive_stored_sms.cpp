#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "mdmlink.h"
#include "send_queue.h"
#include "test_receive_fixture.h"
#include "utilities.h"

using gw::test::ReceiveTest;
using gw::test::record;
using namespace gw::mdmlink;
using ::testing::ElementsAre;

namespace {

std::string cmgr(const std::string& text, const std::string& alpha = "", int dcs = 0, const std::string& fo = "4",
                 const std::string& sca = "\"+15555550000\"") {
    return "+CMGR: \"REC UNREAD\",\"+123\"," + alpha + ",\"15/12/31,23:59:58+04\",145," + fo + ",0," +
           std::to_string(dcs) + "," + sca + ",145," + std::to_string(text.size()) + "\r\n" + text;
}
const std::string PDU_ANSWER = "+CMGR: 0,,23\r\n07915155550500f0000a91945111325400005121133295850005e8329bfd06";
const std::string HI = record("+123", "15/12/31", "23:59:58", "hi", 0);

TEST(CmgrTextParse, Answers) {
    const std::string end = "\r\n\r\nOK\r\n";
    struct Case {
        const char* name;
        std::string text;
        CmgrParse result;
        const char* body = nullptr;
    } cases[] = {
        {"plain", cmgr("hi") + end, CmgrParse::ok, "hi"},
        {"quoted empty alpha", cmgr("hi", "\"\"") + end, CmgrParse::ok, "hi"},
        {"quoted alpha with a comma", cmgr("hi", "\"Doe, J\"") + end, CmgrParse::ok, "hi"},
        {"text with a line break", cmgr("a\r\nb") + end, CmgrParse::ok, "a\r\nb"},
        {"280 characters", cmgr(std::string(280, 'x')) + end, CmgrParse::ok},
        {"281 characters", cmgr(std::string(281, 'x')) + end, CmgrParse::too_long},
        {"MMS", cmgr("hi", "", 245, "68") + end, CmgrParse::mms},
        {"zero length", cmgr("") + end, CmgrParse::zero_length},
        {"no detailed header", "+CMGR: \"REC UNREAD\",\"+123\",,\"15/12/31,23:59:58+04\"\r\nhi" + end,
         CmgrParse::no_detailed_header},
        {"no SCA", cmgr("hi", "", 0, "4", "145") + end, CmgrParse::no_sca},
        {"empty SCA", cmgr("hi", "", 0, "4", "\"\"") + end, CmgrParse::ok, "hi"},
        {"no closing OK", cmgr("hi"), CmgrParse::parse_error},
        {"no header line end", "+CMGR: \"REC UNREAD\",\"+123\",,\"15/12", CmgrParse::parse_error},
        {"no originator", "+CMGR: \"REC UNREAD\",+123,,\"15/12/31,23:59:58+04\"\r\nhi" + end, CmgrParse::parse_error},
        {"short date", "+CMGR: 0,\"+1\",,\"15/12,23:59:58+04\",145,4,0,0,\"+1\",145,2\r\nhi" + end,
         CmgrParse::parse_error},
        {"no DCS", "+CMGR: 0,\"+1\",,\"15/12/31,23:59:58+04\",145,4,0\r\nhi" + end, CmgrParse::parse_error},
        {"no length", "+CMGR: 0,\"+1\",,\"15/12/31,23:59:58+04\",145,4,0,0,\"+1\",145,\r\nhi" + end,
         CmgrParse::parse_error},
        {"other answer", "+CMGL: 1,0,,23\r\n" + end, CmgrParse::parse_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CmgrTextAnswer answer;
        ASSERT_EQ(CMGR_parse_text_answer(c.text, 0, 0, answer), c.result);
        if (c.result != CmgrParse::ok) continue;
        EXPECT_EQ(answer.sms.sender, "+123");
        EXPECT_EQ(answer.sms.date, "15/12/31");
        EXPECT_EQ(answer.sms.time, "23:59:58");
        if (c.body) {
            EXPECT_EQ(answer.sms.text, c.body);
        }
    }
}

class Stored : public gw::test::PacedReceiveTest {};

// Paced, every exchange of the receive side ends on the modem's answer:
// the same bytes go to the modem, and not one of the stated waits is slept.
TEST_P(Stored, EachReceivePathWritesTheSameBytesAndPacedWaitsForNothing) {
    const std::string report = "+CMT: \"+777\",,\"15/12/31,23:59:58+04\",145,4,0,0,\"+1\",145,2\r\nyo\r\n";
    const struct {
        const char* what;
        std::function<void()> run;
        std::string written;
        int reports;
        std::int64_t stated_sleeps_at_least;  // seconds
        std::string paced_written = "";       // when pacing saves exchanges
    } cases[] = {
        {"new report and its acknowledgement",
         [&] {
             modem.push("\r\n" + report);
             receive_new_sms();
         },
         "AT+CNMA\r", 1, 2},
        {"announced message read and deleted",
         [&] {
             storage[3] = cmgr("hi");
             modem.push("\r\n+CMTI: \"SM\",3\r\n");
             receive_new_sms();
         },
         "AT+CMGR=3\rAT+CMGD=3\r", 1, 6},
        {"announced burst",
         [&] {
             storage[3] = cmgr("hi");
             storage[4] = cmgr("hi");
             modem.push("\r\n+CMTI: \"SM\",3\r\n\r\n+CMTI: \"SM\",4\r\n");
             receive_new_sms();
         },
         "AT+CMGR=3\rAT+CMGD=3\rAT+CMGR=4\rAT+CMGD=4\r", 2, 11},
        {"announced burst, PDU mode",
         [&] {
             drv().pdu_mode_applied = 1;
             storage[3] = PDU_ANSWER;
             storage[4] = PDU_ANSWER;
             modem.push("\r\n+CMTI: \"SM\",3\r\n\r\n+CMTI: \"SM\",4\r\n");
             receive_new_sms();
         },
         "AT+CMGR=3\rAT+CMGD=3\rAT+CMGR=4\rAT+CMGD=4\r", 2, 11, "AT+CMGL=4\rAT+CMGD=3\rAT+CMGD=4\r"},
        {"storage sweep, PDU mode",
         [&] {
             drv().pdu_mode_applied = 1;
             storage[3] = PDU_ANSWER;
             process_rec_unread(5);
         },
         "AT+CPMS=\"SM\"\rAT+CMGL=4\rAT+CMGR=3\rAT+CMGD=3\rAT+CPMS=\"ME\"\rAT+CMGL=4\rAT+CPMS=\"SM\"\r", 1, 12,
         "AT+CPMS=\"SM\"\rAT+CMGL=4\rAT+CMGD=3\rAT+CPMS=\"ME\"\rAT+CMGL=4\rAT+CPMS=\"SM\"\r"},
        {"storage sweep",
         [&] {
             storage[3] = cmgr("hi");
             process_rec_unread(5);
         },
         "AT+CPMS=\"SM\"\rAT+CMGL=\"ALL\"\rAT+CMGR=3\rAT+CMGD=3\rAT+CPMS=\"ME\"\rAT+CMGL=\"ALL\"\rAT+CPMS=\"SM\"\r",
         1, 12},
        {"storage sweep that finds nothing", [&] { process_rec_unread(5); },
         "AT+CPMS=\"SM\"\rAT+CMGL=\"ALL\"\rAT+CPMS=\"ME\"\rAT+CMGL=\"ALL\"\rAT+CPMS=\"SM\"\r", 0, 7},
        {"signal refresh", [&] { update_signal_strength(5); }, "AT+CSQ\r", 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storage.clear();
        modem.written.clear();
        gw::test::server_datagrams().clear();
        const std::int64_t slept = clock.slept_micros();
        const timeval before = clock.now();
        drv().pdu_mode_applied = 0;
        c.run();
        EXPECT_EQ(modem.written, GetParam() && !c.paced_written.empty() ? c.paced_written : c.written);
        EXPECT_EQ(static_cast<int>(reports().size()), c.reports);
        EXPECT_TRUE(storage.empty());
        const std::int64_t slept_now = clock.slept_micros() - slept;
        const timeval after = clock.now();
        const std::int64_t took = (after.tv_sec - before.tv_sec) * 1'000'000 + (after.tv_usec - before.tv_usec);
        if (GetParam()) {
            EXPECT_EQ(slept_now, 0);
            EXPECT_EQ(took, 0);
        } else {
            EXPECT_GE(slept_now, c.stated_sleeps_at_least * 1'000'000);
        }
    }
}

TEST_P(Stored, AnnouncedMessageIsReadReportedAndDeletedOnce) {
    storage[3] = cmgr("hi");
    modem.push("\r\n+CMTI: \"SM\",3\r\n");
    receive_new_sms();
    EXPECT_THAT(reports(), ElementsAre(HI));
    EXPECT_EQ(sent("AT+CMGR=3"), 1);
    EXPECT_EQ(sent("AT+CMGD=3"), 1);
    EXPECT_TRUE(storage.empty());
    EXPECT_EQ(drv().interval_received, 1);
    EXPECT_EQ(traces("recvlog: [RECV FROM] : +123 : [MSG] : hi"), 1);
    EXPECT_EQ(stored_state().cmti_queue, "");
    EXPECT_EQ(drv().busy, 0);
}

TEST_P(Stored, TextQuotingAReportHeaderIsNotASecondMessage) {
    // Someone sends a text that looks like a report from another number.
    const std::string fake = "x\r\n+CMT: \"+999\",,\"15/12/31,23:59:58+04\",145,4,0,0,\"+1\",145,2\r\nOK";
    storage[3] = cmgr(fake);
    modem.push("\r\n+CMTI: \"SM\",3\r\n");
    receive_new_sms();
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].rfind("SMSG0^|^+123^|^", 0), 0u);
    EXPECT_EQ(reports()[0].find("^|^+999^|^"), std::string::npos);

    // Nor in a listing that carries the texts.
    gw::test::server_datagrams().clear();
    storage[5] = cmgr(fake);
    process_rec_unread(5);
    for (const auto& r : reports()) EXPECT_EQ(r.find("^|^+999^|^"), std::string::npos) << r;
}

// A genuine report next to a stored message is reported and acknowledged
// once; a report quoted inside a stored text never is.
TEST_P(Stored, ReportsBesideAStoredMessageAreHandled) {
    const std::string genuine = "+CMT: \"+777\",,\"15/12/31,23:59:58+04\",145,4,0,0,\"+1\",145,2\r\nyo\r\n";
    const std::string quoted = "x\r\n+CMT: \"+999\",,\"15/12/31,23:59:58+04\",145,4,0,0,\"+1\",145,2\r\nOK";
    const std::string YO = record("+777", "15/12/31", "23:59:58", "yo", 0);
    const std::string QUOTED = record("+123", "15/12/31", "23:59:58", quoted, 0);
    // Headers whose length runs past the text, one of them unreadable.
    const std::string overlong = "+CMGR: \"REC UNREAD\",\"+123\",,\"15/12/31,23:59:58+04\",145,4,0,0,\"+1\",145,40\r\nhi";
    const std::string unparsable = "+CMGR: \"REC UNREAD\",\"+123\",,\"15/12/31,23:59:58+04\",145,4,0,0,\"+1\",14545,99\r\nhi";
    enum class Path { read, listing, reinit };
    const struct {
        const char* what;
        Path path;
        std::string stored;
        std::vector<std::string> reported;  // in order (any order for a listing)
    } cases[] = {
        {"report after the read's answer", Path::read, cmgr("hi"), {HI, YO}},
        {"report after a quoting text", Path::read, cmgr(quoted), {QUOTED, YO}},
        {"report after an answer whose length runs past its text", Path::read, overlong, {HI, YO}},
        {"report after an answer that cannot be parsed", Path::read, unparsable, {YO}},
        {"report between listed messages", Path::listing, cmgr("hi"), {HI, HI, YO}},
        {"report after a quoting listed text", Path::listing, cmgr(quoted), {QUOTED, QUOTED, YO}},
        {"report among the re-initialisation answers", Path::reinit, cmgr("hi"), {HI, YO}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storage.clear();
        modem.lines.clear();
        gw::test::server_datagrams().clear();
        storage[3] = c.stored;
        int reads = 0;
        modem.respond([&](const std::string& line) -> std::vector<gw::test::ScriptedModem::Reply> {
            auto replies = answer(line);
            if (c.path == Path::read && line == "AT+CMGR=3" && ++reads == 1) replies.push_back({"\r\n" + genuine});
            if (c.path == Path::listing && line.rfind("AT+CMGL", 0) == 0) {
                const auto first_end = replies[0].data.find("\r\n+CMGL:", 2);
                replies[0].data = replies[0].data.substr(0, first_end) + "\r\n" + genuine +
                                  (first_end == std::string::npos ? "" : replies[0].data.substr(first_end));
            }
            if (c.path == Path::reinit && line == "AT+CMGR=3") replies[0].data += "\r\n+WIND: 4\r\n";
            if (c.path == Path::reinit && line == "ATE0") replies.insert(replies.begin(), {"\r\n" + genuine});
            return replies;
        });
        if (c.path == Path::listing) {
            storage[4] = c.stored;
            CMGL_read_all_stored_messages();
            EXPECT_THAT(reports(), ::testing::UnorderedElementsAreArray(c.reported));
        } else {
            drv().job_requested = 1;
            CMGR_read_message(3);
            EXPECT_EQ(reports(), c.reported);
        }
        EXPECT_EQ(sent("AT+CNMA"), 1);
        for (const auto& r : reports()) EXPECT_EQ(r.find("^|^+999^|^"), std::string::npos) << r;
    }
}

TEST(StoredMessageEnd, ByTheAnnouncedLength) {
    const std::string pdu_body = "07915155550500f0000a91945111325400005121133295850005e8329bfd06";
    const struct {
        const char* what;
        std::string text;
        int pdu_mode, charset;
        std::size_t end;  // from the text's start
    } cases[] = {
        {"text mode", "+CMGR: 0,\"+1\",,\"15/12/31,23:59:58+04\",145,4,0,0,\"+1\",145,4\r\nabcdefgh", 0, 0, 64},
        {"hexadecimal character set", "+CMGL: 1,0,\"+1\",,\"15/12/31,23:59:58+04\",145,2\r\n4142+CMT:", 0, 2, 51},
        {"PDU: address and TPDU octets", "+CMGR: 0,,23\r\n" + pdu_body + "\r\n+CMT: 0,23", 1, 0, 76},
        {"no length: up to the OK line", "+CMGR: 0,\"+1\",,\"15/12/31,23:59:58+04\"\r\nhi\r\n\r\nOK\r\n+CMT:", 0, 0,
         43},
        {"longer than the text", "+CMGL: 1,0,,99\r\n0791", 1, 0, 20},
        // Not over the answer's final result code and the report behind it.
        {"longer than the answer", "+CMGR: 0,\"+1\",,\"15/12/31,23:59:58+04\",145,40\r\nhi\r\n\r\nOK\r\n\r\n+CMT: 0,23", 0,
         0, 50},
        {"PDU longer than the answer", "+CMGR: 0,,99\r\n0791\r\n\r\nOK\r\n\r\n+CMT: 0,23", 1, 0, 20},
        {"longer than the listed message", "+CMGL: 1,0,,99\r\n0791\r\n+CMGL: 2,0,,23\r\n", 1, 0, 20},
        {"a text quoting OK", "+CMGR: 0,\"+1\",,\"15/12/31,23:59:58+04\",145,5\r\nx\r\nOK\r\n\r\nOK\r\n", 0, 0, 50},
        {"no header line end", "+CMGL: 1,0,,", 1, 0, 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stored_message_end(c.text, 0, c.pdu_mode, c.charset), c.end) << c.what;
    }
}

TEST_P(Stored, QueueLimits) {
    CMGR_read_all_CMTI("\r\n+CMTI: \"SM\",100\r\n+CMTI: \"SM\",0\r\n+CMTI: \"SM\"\r\n");
    EXPECT_EQ(stored_state().cmti_queue, "100,");
    CMTI_process_queue();
    EXPECT_TRUE(std::none_of(modem.lines.begin(), modem.lines.end(),
                             [](const std::string& l) { return l.rfind("AT+CMGR", 0) == 0; }));

    stored_state().cmti_queue = std::string(505, '1') + ",";  // 506 characters
    CMTI_add_to_queue(7);
    EXPECT_EQ(stored_state().cmti_queue.size(), 508u);
    CMTI_add_to_queue(8);
    EXPECT_EQ(stored_state().cmti_queue.size(), 508u);

    stored_state().cmgl_listing = 1;  // newer than the sweep's listing: queued all the same
    stored_state().cmti_queue.clear();
    CMGR_read_all_CMTI("+CMTI: \"SM\",4\r\n");
    EXPECT_EQ(stored_state().cmti_queue, "4,");
}

// A message announced while the driver reads the storage is read once,
// right after; a sweep still lists the phone storage after it.
TEST_P(Stored, AnnouncementsWhileTheStorageIsReadAreQueued) {
    const std::string LATE = record("+123", "15/12/31", "23:59:58", "late", 0);
    const struct {
        const char* what;
        const char* behind;  // the command whose answer the announcement follows
        bool sweep;
    } cases[] = {
        {"behind a listed message's read", "AT+CMGR=3", true},
        {"behind a listed message's deletion", "AT+CMGD=3", true},
        {"behind the listing", "AT+CMGL", true},
        {"behind an announced message's read", "AT+CMGR=3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storage.clear();
        modem.lines.clear();
        gw::test::server_datagrams().clear();
        storage[3] = cmgr("hi");
        bool announced = false;
        bool phone = false;  // the messages here are all on the SIM
        modem.respond([&](const std::string& line) -> std::vector<gw::test::ScriptedModem::Reply> {
            if (line.rfind("AT+CPMS=", 0) == 0) phone = line == "AT+CPMS=\"ME\"";
            if (phone && line.rfind("AT+CMGL", 0) == 0) return {{"\r\nOK\r\n"}};
            if (phone && line.rfind("AT+CMGR", 0) == 0) return {{"\r\n+CMS ERROR: 321\r\n"}};
            auto replies = answer(line);
            if (!announced && line.rfind(c.behind, 0) == 0) {
                announced = true;
                storage[9] = cmgr("late");
                replies.push_back({"\r\n+CMTI: \"SM\",9\r\n"});
            }
            return replies;
        });
        if (c.sweep) {
            process_rec_unread(5);
        } else {
            CMGR_read_all_CMTI("\r\n+CMTI: \"SM\",3\r\n");
            CMTI_process_queue();
        }
        // Still queued (a sweep reads it itself): paced, the loop's next pass
        // comes at once, not after the idle wait.
        EXPECT_EQ(main_loop_wait_seconds(), GetParam() && !c.sweep ? 0 : 1);
        CMTI_process_queue();  // the loop's next pass
        EXPECT_EQ(main_loop_wait_seconds(), 1);
        EXPECT_THAT(reports(), ElementsAre(HI, LATE));
        EXPECT_EQ(sent("AT+CMGR=9"), 1);
        EXPECT_TRUE(storage.empty());
        if (!c.sweep) continue;
        const auto second_listing = std::find_if(modem.lines.rbegin(), modem.lines.rend(), [](const std::string& l) {
            return l.rfind("AT+CMGL", 0) == 0;
        });
        const auto chosen = std::find_if(second_listing, modem.lines.rend(), [](const std::string& l) {
            return l.rfind("AT+CPMS=", 0) == 0;
        });
        ASSERT_NE(chosen, modem.lines.rend());
        EXPECT_EQ(*chosen, "AT+CPMS=\"ME\"");
        EXPECT_EQ(sent("AT+CMGL=\"ALL\""), 2);
    }
}

TEST_P(Stored, ReadOutcomes) {
    struct Case {
        const char* name;
        std::string answer;  // empty: nothing stored
        int pdu_mode;
        int reads;
        bool deleted;
        std::vector<std::string> reported;
    } cases[] = {
        {"text", cmgr("hi"), 0, 1, true, {HI}},
        {"PDU", PDU_ANSWER, 1, 1, true, {record("4915112345", "15/12/31", "23:59:58", "hello", 0)}},
        {"MMS is deleted unreported", cmgr("hi", "", 245, "68"), 0, 1, true, {}},
        {"unreadable stays", "", 0, 4, false, {}},
        {"unparsable is deleted after four", cmgr(std::string(281, 'x')), 0, 4, true, {}},
        {"bad PDU is deleted after four", "+CMGR: 0,,23\r\n0791", 1, 4, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage.clear();
        modem.lines.clear();
        gw::test::server_datagrams().clear();
        drv().pdu_mode_applied = c.pdu_mode;
        if (!c.answer.empty()) storage[5] = c.answer;
        CMGR_read_message(5);
        EXPECT_EQ(sent("AT+CMGR=5"), c.reads);
        EXPECT_EQ(sent("AT+CMGD=5"), c.deleted ? 1 : 0);
        EXPECT_EQ(reports(), c.reported);
        EXPECT_EQ(drv().busy, 0);
    }
}

// A stored message the server did not take is read once (the server is
// away; asking again at once would fail the same way), left stored, and
// reported and deleted by the next sweep once the server is back.
TEST_P(Stored, MessageTheServerDidNotTakeStaysForTheSweep) {
    for (const int pdu : {0, 1}) {
        SCOPED_TRACE(pdu);
        storage.clear();
        modem.lines.clear();
        gw::test::server_datagrams().clear();
        drv().pdu_mode_applied = pdu;
        storage[5] = pdu ? PDU_ANSWER : cmgr("hi");
        gw::test::server_refusing() = true;
        CMGR_read_all_CMTI("+CMTI: \"SM\",5\r\n");
        CMTI_process_queue();
        EXPECT_EQ(sent("AT+CMGR=5"), 1);
        EXPECT_EQ(sent("AT+CMGD=5"), 0);
        EXPECT_EQ(storage.count(5), 1u);
        EXPECT_TRUE(reports().empty());
        EXPECT_EQ(drv().busy, 0);

        gw::test::server_refusing() = false;
        process_rec_unread(5);
        EXPECT_EQ(reports().size(), 1u);
        EXPECT_EQ(sent("AT+CMGD=5"), 1);
        EXPECT_TRUE(storage.empty());
    }
}

TEST_P(Stored, MissingDetailedHeaderReinitialisesThenRetries) {
    storage[2] = "+CMGR: \"REC UNREAD\",\"+123\",,\"15/12/31,23:59:58+04\"\r\nhi";
    int reads = 0;
    modem.respond([&](const std::string& line) {
        if (line == "AT+CMGR=2" && ++reads == 2) storage[2] = cmgr("hi");  // the modem has its header back
        return answer(line);
    });
    CMGR_read_message(2);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(sent("AT+CSDH=1"), 1);
    EXPECT_THAT(reports(), ElementsAre(HI));
    EXPECT_EQ(sent("AT+CMGD=2"), 1);
}

TEST_P(Stored, MissingServiceCentreResetsTheModem) {
    modem.respond([&](const std::string& line) -> std::vector<gw::test::ScriptedModem::Reply> {
        if (line == "ATE0") return {{"\r\n+WIND: 4\r\nOK\r\n"}};
        return answer(line);
    });
    drv().job_requested = 1;
    storage[2] = cmgr("hi", "", 0, "4", "145");
    CMGR_read_message(2);
    EXPECT_EQ(hardware.resets, 4);
    EXPECT_EQ(sent("AT+CMGD=2"), 1);  // after the fourth attempt
    EXPECT_TRUE(reports().empty());
}

TEST_P(Stored, SweepListsAllOfBothStoragesAndReadsEachOnce) {
    for (const int pdu : {0, 1}) {
        SCOPED_TRACE(pdu);
        modem.lines.clear();
        gw::test::server_datagrams().clear();
        drv().pdu_mode_applied = pdu;
        storage[1] = pdu ? PDU_ANSWER : cmgr("hi");
        storage[4] = pdu ? PDU_ANSWER : cmgr("hi");
        process_rec_unread(5);
        EXPECT_EQ(sent(pdu ? "AT+CMGL=4" : "AT+CMGL=\"ALL\""), 2);
        EXPECT_THAT(modem.lines, ::testing::IsSupersetOf({"AT+CPMS=\"SM\"", "AT+CPMS=\"ME\""}));
        EXPECT_EQ(modem.lines.back(), "AT+CPMS=\"SM\"");
        // Paced, a PDU listing holds the messages whole: no read each.
        EXPECT_EQ(sent("AT+CMGR=1") + sent("AT+CMGR=4"), GetParam() && pdu ? 0 : 2);
        EXPECT_EQ(sent("AT+CMGD=1") + sent("AT+CMGD=4"), 2);
        EXPECT_EQ(reports().size(), 2u);
        EXPECT_TRUE(storage.empty());
        EXPECT_EQ(stored_state().cmgl_listing, 0);
        EXPECT_EQ(stored_state().reading_location, READ_SIM);
    }
}

// A modem may turn its routing off after a report nobody acknowledged,
// perhaps one shown to a driver that has died since: the message and every
// later one wait in the storage. The driver sets routing again and reads it.
TEST_P(Stored, RoutingFoundOffIsSetAgainAndTheStorageRead) {
    const struct {
        const char* what;
        const char* set;     // the last routing command the modem took
        const char* answer;  // to "AT+CNMI?"
        int result;
    } cases[] = {
        {"as set", "AT+CNMI=2,2,0,0,0", "\r\n+CNMI: 2,2,0,0,0\r\n\r\nOK\r\n", 0},
        {"off after an unacknowledged report", "AT+CNMI=2,2,0,0,0", "\r\n+CNMI: 2,0,0,0,0\r\n\r\nOK\r\n", 1},
        {"a user init string's routing", "AT+CNMI=2,1,0,0,0", "\r\n+CNMI: 2,1,0,0,0\r\n\r\nOK\r\n", 0},
        {"only the values given count", "at+cnmi=2,2", "\r\n+CNMI: 2,2,1,0,1\r\n\r\nOK\r\n", 0},
        {"a modem without the query", "AT+CNMI=2,2,0,0,0", "\r\nERROR\r\n", -1},
        {"nothing set yet", "", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        modem.lines.clear();
        gw::test::server_datagrams().clear();
        storage.clear();
        storage[2] = cmgr("hi");  // stored, not announced
        modem.respond([&](const std::string& line) -> std::vector<gw::test::ScriptedModem::Reply> {
            if (line == "AT+CNMI?") return {{c.answer}};
            return answer(line);
        });
        drv().routing_command = c.set;
        EXPECT_EQ(check_message_routing(5), c.result);
        if (c.result != 1) {
            EXPECT_EQ(modem.lines, std::vector<std::string>(*c.set ? 1 : 0, "AT+CNMI?"));
            continue;
        }
        ASSERT_GE(modem.lines.size(), 3u);
        EXPECT_EQ(modem.lines[1], c.set);
        EXPECT_EQ(sent("AT+CMGL=\"ALL\""), 2);
        EXPECT_THAT(reports(), ElementsAre(HI));
        EXPECT_TRUE(storage.empty());
    }
}

// One query a minute after the start and one behind every signal refresh,
// never more: the routing costs a few bytes on the line.
TEST_P(Stored, RoutingIsAskedAfterTheStartAndOnEverySignalRefresh) {
    sendqueue_reset();
    std::vector<std::int64_t> asked;  // seconds after the start
    std::vector<std::string> before;  // the line ahead of each query
    modem.respond([&](const std::string& line) -> std::vector<gw::test::ScriptedModem::Reply> {
        if (line == "AT+CNMI?") {
            asked.push_back(elapsed());
            before.push_back(modem.lines.size() > 1 ? modem.lines[modem.lines.size() - 2] : "");
            return {{"\r\n+CNMI: 2,2,0,0,0\r\n\r\nOK\r\n"}};
        }
        if (line == "AT+CSQ") return {{"\r\n+CSQ: 15,99\r\n\r\nOK\r\n"}};
        return answer(line);
    });
    drv().sim_enabled = 1;
    drv().routing_command = "AT+CNMI=2,2,0,0,0";
    drv().last_signal_update = drv().last_stored_sweep = clock.now_seconds();
    drv().routing_check_at = clock.now_seconds() + ROUTING_CHECK_AFTER_START_SECONDS;
    while (elapsed() < 5 * 60 + 30) {
        main_loop_steps(false, false);
        clock.advance_seconds(1);  // the loop's wait
    }
    ASSERT_EQ(asked.size(), 3u) << ::testing::PrintToString(asked);  // after about 1, 2 and 4 minutes
    EXPECT_EQ(asked[0], ROUTING_CHECK_AFTER_START_SECONDS);
    EXPECT_EQ(before[0], "");
    for (std::size_t i = 1; i < asked.size(); ++i) {
        EXPECT_EQ(before[i], "AT+CSQ");
        EXPECT_GE(asked[i] - (i == 1 ? 0 : asked[i - 1]), SIGNAL_UPDATE_MINUTES * 60);
    }
    EXPECT_EQ(sent("AT+CNMI=2,2,0,0,0"), 0);
    sendqueue_reset();
}

TEST_P(Stored, PhoneStorageIsMovedToSim) {
    cpms = "\"ME\",0,99,\"ME\",0,99,\"ME\",0,99";
    EXPECT_EQ(check_store_location(), 1);
    EXPECT_EQ(sent("AT+CPMS=\"SM\",\"SM\",\"SM\""), 1);
    EXPECT_EQ(sent("AT&W"), 1);
    cpms = "\"SM\",0,30,\"SM\",0,30,\"SM\",0,30";
    modem.lines.clear();
    EXPECT_EQ(check_store_location(), 0);
    EXPECT_THAT(modem.lines, ElementsAre("AT+CPMS?"));
}

INSTANTIATE_TEST_SUITE_P(Pace, Stored, ::testing::Bool(), gw::test::pace_name);

}  // namespace
