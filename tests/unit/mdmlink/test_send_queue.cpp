// The send queue and text-mode sending against the
// scripted modem.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "file_size_limit.h"
#include "file_text.h"
#include "send_fixture.h"
#include "suite_fixtures.h"
#include "mdmlink.h"
#include "textmode.h"

namespace gw::test {
// Sends on this descriptor are captured (test_receive_cmt_sms.cpp).
int& captured_server_fd();
}  // namespace gw::test

using gw::test::PduCompose;
using gw::test::SendTest;
using gw::test::rep;
using namespace gw::mdmlink;
using ::testing::ElementsAre;

namespace {

std::string slurp(const std::string& path) { return gw::test::read_file(path); }

// Adds nothing to SendTest but a suite name. These tests run once, without the pace parameter that
// QueueSending below takes.
class Queue : public SendTest {};

TEST_F(Queue, SpanCounts) {
    // The lengths sit on the edges of a span. With enctype 0 a lone message holds 160; once split,
    // the prefix "(1of2)" takes 6 and leaves 154, so 308 fits two spans and 309 needs three. For
    // 1500, nine spans of 154 hold only 1386, hence ten. With enctype 2 the unit is a hex digit:
    // 280 less 24 leaves 256, and 512 fills two spans exactly.
    struct Case {
        int enctype, pdu, combine, len, spans;
    } cases[] = {
        {0, 1, 1, 160, 1}, {0, 1, 1, 161, 2}, {0, 0, 0, 300, 2}, {0, 1, 0, 308, 2}, {0, 1, 0, 309, 3},
        {1, 1, 1, 140, 1}, {1, 1, 1, 141, 2}, {2, 0, 0, 300, 2}, {2, 1, 1, 512, 2}, {0, 0, 0, 1500, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        drv().pdu_mode_status_config = c.pdu;
        drv().pdu_combine_send = c.combine;
        p_sendquenode n;
        n.enctype = c.enctype;
        // A text with enctype 2 is written as hex digits, so its filler has to be one too.
        n.sms_text = std::string(static_cast<std::size_t>(c.len), c.enctype == 2 ? '0' : 'x');
        n.sms_len = c.len;
        ASSERT_EQ(sendqueue_node_calc_spans(n), 1);
        EXPECT_EQ(n.total_spans, c.spans);
        EXPECT_EQ(n.pdu_mode_status, c.pdu);
    }
}

TEST_F(Queue, PriorityOrderKeepsArrivalForEqualPriorities) {
    // The priority that counts is the last number of the file name; the int beside it only repeats
    // that for the reader. b (3) goes ahead of a (2), c (2) lands behind a, d (1) goes last, and e
    // (3) lands behind b but ahead of a.
    for (const auto& [name, prio] : std::vector<std::pair<std::string, int>>{
             {"a-0-2", 2}, {"b-0-3", 3}, {"c-0-2", 2}, {"d-0-1", 1}, {"e-0-3", 3}}) {
        sendqueue_jobs_process_cmd(job_file(name, 1, "hi", {"111"}));
        (void)prio;
    }
    std::vector<std::string> order;
    for (const auto& n : sendqueue_state().queue) order.push_back(n.filename.substr(n.filename.rfind('/') + 1));
    EXPECT_THAT(order, ElementsAre("b-0-3", "e-0-3", "a-0-2", "c-0-2", "d-0-1"));
    const std::string listed = slurp(dir.file("unfinished_jobs"));
    // Queueing also lists the job's path in unfinished_jobs, one line for each job, which is what
    // a later start reads back.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 5);
}

TEST_F(Queue, FileNamesGiveIdAndPriority) {
    // With three numbers in the name, the first is the id and the last the priority: f-17-0-3 is
    // id 17 with priority 3. The iterator below relies on priority 3 being queued ahead of 2.
    sendqueue_jobs_process_cmd("api " + job_file("f-17-0-3", 1, "hi", {"111"}));
    sendqueue_jobs_process_cmd(job_file("g-0-0", 1, "hi", {"111"}));  // plain: second number, 0 -> 2
    auto it = sendqueue_state().queue.begin();
    EXPECT_EQ(it->msg_id, 17);
    EXPECT_EQ(it->priority, 3);
    ++it;
    EXPECT_EQ(it->msg_id, 0);
    EXPECT_EQ(it->priority, 2);
}

TEST_F(Queue, UnloadableJobIsDeletedAndAnswered) {
    // Five characters are no complete job, so loading fails, and the id 23 in the answer can only
    // come from the file name.
    const std::string path = dir.write("h-23-0-2", "short");
    sendqueue_jobs_process_cmd("api " + path);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_THAT(server_messages(), ElementsAre("P_JB", "SMSGapi 23 4"));
    EXPECT_TRUE(sendqueue_state().queue.empty());
    // A job file without a recipient ends like an unloadable one: deleted, and answered with
    // status 4.
    const std::string no_number = job_file("i-24-0-2", 1, "hi", {});
    sendqueue_jobs_process_cmd("api " + no_number);
    EXPECT_NE(::access(no_number.c_str(), F_OK), 0);
    // server_messages() still holds the two entries of the first job, so the expected list grows
    // to four.
    EXPECT_THAT(server_messages(), ElementsAre("P_JB", "SMSGapi 23 4", "P_JB", "SMSGapi 24 4"));
}

TEST_F(Queue, UnsafePathsAreRefusedWithoutTouchingFiles) {
    const std::string outside = dir.file("sub");
    ::mkdir(outside.c_str(), 0700);
    // A proper job file, so that only its place in a subdirectory can be the reason for refusing
    // it.
    const std::string victim = job_file("sub/v-31-0-2", 1, "hi", {"111"});
    const std::string link = dir.file("l-32-0-2");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    sendqueue_jobs_process_cmd("api " + victim);                          // not directly in the directory
    sendqueue_jobs_process_cmd("api " + link);                            // a symbolic link
    sendqueue_jobs_process_cmd("api " + dir.file("../x-33-0-2"));         // ".."
    sendqueue_jobs_process_cmd("/etc/passwd");                            // not under /tmp/: dropped
    // A refused path must leave its file alone, unlike the unloadable job above, whose file is
    // deleted.
    EXPECT_EQ(::access(victim.c_str(), F_OK), 0);
    struct stat st{};
    // lstat() looks at the link itself; access() would follow it and only prove again that the
    // target exists.
    EXPECT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(sendqueue_state().queue.empty());
    // The three refused paths are still answered with status 4, under the id in their names. The
    // fourth, outside /tmp/, gets neither an answer nor a trace, which is why the trace count
    // below is 3.
    EXPECT_THAT(server_messages(), ElementsAre("P_JB", "SMSGapi 31 4", "P_JB", "SMSGapi 32 4", "P_JB", "SMSGapi 33 4"));
    EXPECT_EQ(traces("Job path refused"), 3);
    EXPECT_EQ(slurp(dir.file("unfinished_jobs")), "");
}

TEST_F(Queue, BroadcastTriggerJobLineIsQueued) {
    const std::string path = job_file("k-40-0-2", 0, "hello", {"111", "222"});
    sendqueue_jobs_process_cmd("ISABROADCASTTRIGGER 0 " + path);
    ASSERT_EQ(sendqueue_state().queue.size(), 1u);
    EXPECT_EQ(sendqueue_state().queue.front().no_of_recp, 2);
}

TEST_F(Queue, UnfinishedJobsFileIsReadAtStartUpUntilAnEmptyLine) {
    const std::string a = job_file("m-50-0-2", 1, "hi", {"111"});
    const std::string b = job_file("n-0-3", 1, "hi", {"111"});
    const std::string c = job_file("o-0-2", 1, "hi", {"111"});
    // The blank line ends the list, so job o behind it is not queued although its file is there
    // and could be loaded.
    dir.write("unfinished_jobs", a + "\n" + b + "\n\n" + c + "\n");
    sendqueue_jobs_add_all_unfinished_jobs_file();
    ASSERT_EQ(sendqueue_state().queue.size(), 2u);
    EXPECT_EQ(sendqueue_state().queue.front().filename, b);  // priority 3 first
    // The listed line has no "api " in front, yet the id 50 is still taken from the name.
    EXPECT_EQ(sendqueue_state().queue.back().msg_id, 50);
}

TEST_F(Queue, UnfinishedJobsFileIsKeptWhenItsRewriteFails) {
    const std::string listed = "/tmp/a-60-0-2\n/tmp/b-61-0-2\n/tmp/c-62-0-2\n";
    dir.write("unfinished_jobs", listed);
    {
        // The list without its first entry takes 28 bytes, two lines of 14, so a limit of 8 makes
        // the rewrite fail part way.
        const gw::test::FileSizeLimit full_disk(8);
        sendqueue_jobs_remove_file("/tmp/a-60-0-2");
    }
    // After the failed rewrite the old list has to be there in full. A list cut at 8 bytes, or an
    // empty one, would lose the other two jobs at the next start.
    EXPECT_EQ(slurp(dir.file("unfinished_jobs")), listed);
    // The limit ended with the block above, so the same call now goes through and removes just its
    // own line.
    sendqueue_jobs_remove_file("/tmp/a-60-0-2");
    EXPECT_EQ(slurp(dir.file("unfinished_jobs")), "/tmp/b-61-0-2\n/tmp/c-62-0-2\n");
}

// gtest appends this to the test name and accepts only letters, digits and underscores there, with
// a different name for each parameter value.
std::string pace_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Paced" : "Stated"; }

// Sending runs with the stated waits and paced by the answers.
class QueueSending : public SendTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SendTest::SetUp();
        pace_by_answers(GetParam());
        drv().pdu_mode_status_config = drv().pdu_mode_applied = 1;
        // The script for an ordinary run; a test that needs other answers installs its own with
        // modem.respond().
        accept_messages();
    }
};

TEST_P(QueueSending, ThreeRecipientsSecondFailsReportsMixed) {
    sendqueue_jobs_process_cmd("api " + job_file("p-17-0-2", 0, "hello", {"111", "2222222222", "333"}));
    // The second number has ten digits, over this limit of five, so it is refused before any
    // AT+CMGS. That leaves two commands for three recipients, and the job ends with status 1
    // instead of the 4 of a job that failed altogether.
    drv().intl_max_digits = 5;
    EXPECT_EQ(send_job(), 1);
    EXPECT_EQ(count_lines("AT+CMGS="), 2);
    EXPECT_THAT(server_messages(), ElementsAre("P_JB", "SMSGapi 17 1"));
    EXPECT_EQ(event_entries("sentlog").size(), 2u);
    EXPECT_EQ(event_entries("faillog").size(), 2u);  // the refusal and the failed recipient
    EXPECT_EQ(drv().smsCount, 2);
    EXPECT_EQ(hardware.resets, 1);
    EXPECT_EQ(slurp(dir.file("unfinished_jobs")), "");
    EXPECT_TRUE(sendqueue_state().queue.empty());
    // The progress count has to be back at 0, or the next job would start with recipients already
    // counted as done.
    EXPECT_EQ(sendqueue_state().finished_recipients, 0);
}

TEST_P(QueueSending, MultiSpanRecipientsEachGetEverySpan) {
    drv().pdu_combine_send = 1;
    // With the header a span holds 153, so 200 characters make two spans, and two recipients make
    // four AT+CMGS. smsCount below goes up by recipient, not by span, and so ends at 2.
    sendqueue_jobs_process_cmd(job_file("q-0-2", 0, std::string(200, 'a'), {"111", "222"}));
    int calls = 0;
    EXPECT_EQ(send_job(&calls), 1);
    EXPECT_EQ(calls, GetParam() ? 4 : 1);  // paced: back to the loop after each message
    EXPECT_EQ(count_lines("AT+CMGS="), 4);
    EXPECT_EQ(drv().smsCount, 2);
    EXPECT_THAT(server_messages(), ElementsAre("P_JB"));
}

TEST_P(QueueSending, InlineJobsWithoutAllTheirFieldsAreNotQueued) {
    // The second field is the number, the fourth the length of the text and the fifth the text
    // itself. The length must be a number from 0 up to what the text really holds; a shorter
    // length cuts the text, as 1 turns "hi" into "h".
    const struct {
        std::string text;
        bool queued;
        const char* sms_text;
    } cases[] = {
        {"message 0^|^12345", false, ""},
        {"message 0^|^12345^|^0^|^", false, ""},
        {"message 0^|^12345^|^0^|^2", false, ""},
        {"message 0^|^12345^|^0^|^-3^|^hi", false, ""},
        {"message 0^|^12345^|^0^|^^|^hi", false, ""},
        {"message 0^|^12345^|^0^|^x^|^hi", false, ""},
        {"message 0^|^12345^|^0^|^3^|^hi", false, ""},  // longer than its text
        {"message 0^|^12345^|^0^|^2^|^hi", true, "hi"},
        {"message 0^|^12345^|^0^|^1^|^hi", true, "h"},
        {"message 0^|^12345^|^0^|^0^|^", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sendqueue_state().queue.clear();
        // The two traces are compared as a difference, so that earlier entries cannot count for
        // this case.
        const int before = traces("Job not queued: [" + c.text + "]");
        sendqueue_jobs_process_cmd(c.text);
        ASSERT_EQ(sendqueue_state().queue.size(), c.queued ? 1u : 0u);
        EXPECT_EQ(traces("Job not queued: [" + c.text + "]") - before, c.queued ? 0 : 1);
        if (c.queued) {
            EXPECT_EQ(sendqueue_state().queue.front().sms_text, c.sms_text);
            EXPECT_EQ(sendqueue_state().queue.front().send_number, "12345");
        }
    }
    sendqueue_state().queue.clear();
}

TEST_P(QueueSending, InlineJobAndHeldQueue) {
    drv().sim_enabled = 0;
    drv().sim_status_time = clock.now_seconds();
    // The length decides where the text ends, not the separator: 5 characters from "a^|^bcdef" are
    // "a^|^b", with the separator kept as plain text.
    sendqueue_jobs_process_cmd("message 9^|^555^|^1^|^5^|^a^|^bcdef");
    EXPECT_EQ(sendqueue_state().queue.front().sms_text, "a^|^b");
    EXPECT_EQ(sendqueue_send_next(), -1);  // held
    EXPECT_EQ(sendqueue_state().queue.size(), 1u);
    // The SIM stays off, so time alone turns the held job into a failed one. Both calls return -1;
    // only the queue and the answer to the server tell the two apart.
    clock.advance_seconds(361);
    EXPECT_EQ(sendqueue_send_next(), -1);  // timed out: failed and the modem reset
    EXPECT_TRUE(sendqueue_state().queue.empty());
    EXPECT_THAT(server_messages(), ElementsAre("P_JB", "SMSGapi 9 4"));
    EXPECT_EQ(traces("Allow Send period timed out. Fail message."), 1);
}

TEST_P(QueueSending, JobArrivingBetweenMessagesWaitsForTheFrontJob) {
    sendqueue_jobs_process_cmd(job_file("s-0-2", 0, "first", {"111", "222"}));
    // Paced, the call returns 0 with 111 sent and 222 still to come. Unpaced, it sends both and
    // the job is finished before the urgent one arrives.
    EXPECT_EQ(sendqueue_send_next(), GetParam() ? 0 : 1);  // paced: back to the loop after one message
    // By priority this job belongs in front, but the one at the front is already half sent. Were
    // it overtaken, 333 would go out between 111 and 222.
    sendqueue_jobs_process_cmd(job_file("t-0-3", 0, "urgent", {"333"}));
    EXPECT_EQ(send_job(), 1);
    if (GetParam()) {
        EXPECT_EQ(send_job(), 1);  // the urgent job after the one in flight
    }
    EXPECT_TRUE(sendqueue_state().queue.empty());
    std::vector<std::string> numbers;
    for (const auto& l : modem.lines)
        if (without_escapes(l).rfind("AT+CMGS=", 0) == 0) numbers.push_back(l);
    EXPECT_EQ(numbers.size(), 3u);
    const auto sent = event_entries("sentlog");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[0].find(" : 111 : "), std::string::npos);
    EXPECT_NE(sent[1].find(" : 222 : "), std::string::npos);
    EXPECT_NE(sent[2].find(" : 333 : "), std::string::npos);
    EXPECT_FALSE(sendqueue_state().front_in_flight);
}

TEST_P(QueueSending, ReportDuringABurstIsHandledAfterTheMessageInFlight) {
    const std::string report = "\r\n+CMT: ,23\r\n07915155550500f0000a91945111325400005121133295850005e8329bfd06\r\n";
    // The server takes the report (only then is it acknowledged).
    const int server = ::open("/dev/null", O_WRONLY);
    // Both must name the same descriptor: the driver sends on server_fd, and only sends on
    // captured_server_fd() are recorded.
    gw::test::captured_server_fd() = drv().server_fd = server;
    for (bool between : {false, true}) {
        SCOPED_TRACE(between ? "between messages" : "with the second result");
        modem.lines.clear();
        capture.sink.clear();
        int messages = 0;
        // A line that ends in 0x1A is a message body. After the second body the report is added,
        // either together with the result or with a delay, so that it arrives once the driver has
        // moved on.
        modem.respond([&](const std::string& line) {
            std::vector<gw::test::ScriptedModem::Reply> r;
            if (line.rfind("AT+CMGS=", 0) == 0) {
                r.push_back({"\r\n> "});
            } else if (!line.empty() && line.back() == '\x1a') {
                r.push_back({"\r\n+CMGS: 1\r\n\r\nOK\r\n"});
                if (++messages == 2) r.push_back({report, between ? 100'000 : 0});
            } else {
                r.push_back({"\r\nOK\r\n"});
            }
            return r;
        });
        sendqueue_jobs_process_cmd(job_file("r-0-2", 0, "hello", {"111", "222", "333", "444"}));
        EXPECT_EQ(send_job(), 1);
        std::vector<std::string> order;
        for (const auto& l : modem.lines) {
            const std::string c = without_escapes(l);
            // Both commands are seven characters long up to here, so the cut drops the length
            // after AT+CMGS= and leaves names that can be compared.
            if (c.rfind("AT+CMGS=", 0) == 0 || c == "AT+CNMA") order.push_back(c.substr(0, 7));
        }
        // Acknowledged after the message it arrived with, or after the one
        // that was going out when it came (the stated second before each
        // read still catches it with the second result).
        const std::vector<std::string> expected =
            between && GetParam() ? std::vector<std::string>{"AT+CMGS", "AT+CMGS", "AT+CMGS", "AT+CNMA", "AT+CMGS"}
                    : std::vector<std::string>{"AT+CMGS", "AT+CMGS", "AT+CNMA", "AT+CMGS", "AT+CMGS"};
        EXPECT_EQ(order, expected);
        const auto reports = server_messages();
        EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                                [](const std::string& m) { return m.rfind("SMSG0", 0) == 0; }),
                  1);
        EXPECT_EQ(event_entries("recvlog").size(), 1u);
    }
    // The captured descriptor is shared beyond this test, so both are reset before close();
    // otherwise a later file with the same number would be taken for the server.
    gw::test::captured_server_fd() = drv().server_fd = -1;
    ::close(server);
}

// Paced, a storage sweep that falls due during a burst waits until the
// burst is out; the sends never wait behind its exchanges.
TEST_P(QueueSending, ASweepDueDuringABurstComesAfterIt) {
    sendqueue_jobs_process_cmd(job_file("s-0-0-2", 0, "hello", {"111", "222", "333"}));
    // One second past the interval, so the sweep is due from the first pass on, while three
    // messages still wait.
    drv().last_stored_sweep = clock.now_seconds() - STORED_SWEEP_SECONDS - 1;
    // The limit of 50 passes lets a queue that never empties fail the counts below instead of
    // hanging the test.
    for (int pass = 0; pass < 50 && !sendqueue_state().queue.empty(); ++pass) {
        main_loop_steps(false, false);
        clock.advance_seconds(1);  // the loop's wait
    }
    // One more pass with the queue empty, which gives a postponed sweep its turn.
    main_loop_steps(false, false);
    std::vector<std::string> order;  // the burst's messages and the sweep's listings
    for (const auto& l : modem.lines) {
        const std::string line = without_escapes(l);
        if (line.rfind("AT+CMGS=", 0) == 0 || line.rfind("AT+CMGL", 0) == 0) order.push_back(line.substr(0, 7));
    }
    ASSERT_EQ(std::count(order.begin(), order.end(), "AT+CMGS"), 3);
    ASSERT_EQ(std::count(order.begin(), order.end(), "AT+CMGL"), 2);  // the SIM and the phone storage
    // The order is only promised when paced; with the stated waits just the counts above are
    // checked.
    if (GetParam()) {
        EXPECT_THAT(order, ElementsAre("AT+CMGS", "AT+CMGS", "AT+CMGS", "AT+CMGL", "AT+CMGL"));
    }
}

INSTANTIATE_TEST_SUITE_P(Pace, QueueSending, ::testing::Bool(), pace_name);

TEST_F(PduCompose, SpansReassembleAndStayWithinLimits) {
    // With these tables "[" and "]" take two units each, an escape 0x1B and a character, and that
    // pair must stay in one span.
    gsm_tables();
    struct Case {
        int enctype;
        int combine;
        std::string text;
    } cases[] = {
        {0, 0, std::string(1500, 'c')},   // ten spans: "(10of10)"
        {0, 1, std::string(1600, 'c')},
        {1, 0, std::string(1400, 'z')},
        {2, 0, rep("0042", 700)},
        {0, 1, std::string(152, 'a') + "[" + std::string(10, 'a')},  // escape at the cut
        {0, 0, std::string(153, 'a') + "]]" + std::string(200, 'a')},
    };
    for (const auto& c : cases) {
        p_sendquenode n = node(c.enctype, "12345", c.text, c.combine);
        SCOPED_TRACE(n.total_spans);
        std::string joined;
        int pos = 0;
        for (int s = 1; s <= n.total_spans; ++s) {
            // Each call depends on the one before: pos is the sum of the lengths so far, and a
            // span shortened to keep a pair whole moves the start of the next.
            const SpanLayout l = sendqueue_span_layout(n, s, pos, n.total_spans);
            ASSERT_GT(l.length, 0);
            // A span is numbered either by a header or by a text prefix, never by both and never
            // by neither.
            EXPECT_EQ(l.prefix.empty(), l.header);
            if (!l.header) {
                EXPECT_EQ(l.prefix, sendqueue_span_prefix(c.enctype, s, n.total_spans));
            }
            const int units = l.length + static_cast<int>(l.prefix.size());
            // The header takes room from the text in the units of the encoding: 153 + 7 is 160,
            // 134 + 6 is 140, and 256 + 24 is 280.
            EXPECT_LE(units + (l.header ? (c.enctype == 0 ? 7 : c.enctype == 1 ? 6 : 24) : 0),
                      c.enctype == 0 ? 160 : c.enctype == 1 ? 140 : 280);
            const std::string piece = n.sms_text.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(l.length));
            if (c.enctype == 0) {
                EXPECT_NE(static_cast<unsigned char>(piece.back()), 0x1B);
            }
            joined += piece;
            pos += l.length;
        }
        // Joined without their prefixes, the pieces must give back the text, so no cut loses or
        // repeats a unit.
        EXPECT_EQ(joined, n.sms_text);
    }
    EXPECT_EQ(sendqueue_span_prefix(0, 10, 12), "(10of12)");
    // Each of the eight characters becomes four hex digits, so this prefix takes 32 of the 280.
    EXPECT_EQ(sendqueue_span_prefix(2, 10, 12), "002800310030006F0066003100320029");
}

TEST_F(PduCompose, EscapePairIsNotCut) {
    gsm_tables();
    // The text is 152 + 2 + 10 = 164 units. A full first span of 153 would end on the escape, so
    // it stops at 152 and leaves 12 for the second.
    p_sendquenode n = node(0, "12345", std::string(152, 'a') + "[" + std::string(10, 'a'), 1);
    ASSERT_EQ(n.total_spans, 2);
    EXPECT_EQ(sendqueue_span_layout(n, 1, 0, 2).length, 152);
    EXPECT_EQ(sendqueue_span_layout(n, 2, 152, 2).length, 12);
}

}  // namespace
