// PDU composition from tables, and the PDU send dialogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "send_fixture.h"
#include "utilities.h"

using gw::test::SendTest;
using namespace gw::mdmlink;

namespace {

// Repeats s n times; zero or a negative n gives an empty string. With hex text, n counts octets
// rather than characters: rep("7a", 134) is 134 octets written in 268 characters.
std::string rep(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class PduCompose : public SendTest {
protected:
    // A PDU-mode node, with or without the concatenation header.
    p_sendquenode node(int enctype, const std::string& number, const std::string& text, int combine) {
        // Both settings must be in place before the base class builds the node, because the span
        // count depends on them: 308 7-bit characters fit two spans of 154 behind a numbered
        // prefix, but need three spans of 153 behind the header.
        drv().pdu_mode_status_config = 1;
        drv().pdu_combine_send = combine;
        return SendTest::node(enctype, number, text);
    }
    // The PDUs of every span, advancing as the queue does.
    std::vector<std::string> pdus(p_sendquenode n) {
        std::vector<std::string> out;
        // n is a copy, so walking through the spans leaves the caller's node as it was. Spans
        // count from 1, while span_pos is an offset into the text from 0.
        for (n.span = 1, n.span_pos = 0; n.span <= n.total_spans; ++n.span) {
            std::string pdu;
            EXPECT_EQ(PDU_format_data(pdu, PDU_BUFFER - 1, n), 1);
            out.push_back(pdu);
            // PDU_format_data sets last_span_len for the span it has just built, so the position
            // can move only after the call. The length leaves out the prefix: it is 154, not 160,
            // for a full 7-bit "(1of2)" span.
            n.span_pos += n.last_span_len;
        }
        return out;
    }
};

// How to read a row, taking the first: 00 is an empty service centre, 01 00 the message type and
// reference, 05 81 five digits of a number not marked international, 2143f5 those digits swapped
// in pairs and filled up with f, 00 00 protocol and coding, 0a ten characters, then the packed
// text.
TEST_F(PduCompose, Table) {
    // The order of the rows matters. The concatenation reference moves on by one per row, also for
    // rows without a header, so the rows at index 5, 8 and 10 expect 05, 08 and 0a. A row inserted
    // before them shifts these values.
    struct Case {
        const char* name;
        int enctype;
        const char* number;
        std::string text;
        int combine;
        // The length octet covers header or prefix plus text. For 161 'a' with the header it is 7
        // + 153 = 160 (a0), then 7 + 8 = 15 (0f); for 200 'b' with a prefix 6 + 154 = 160, then 6
        // + 46 = 52 (34). UCS2 counts octets: 12 for the prefix and 128 for 64 characters make 140
        // (8c).
        std::vector<std::string> expected;  // without the trailing 0x1A
    } cases[] = {
        {"one span 7-bit, odd number", 0, "12345", "hellohello", 0,
         {"00010005812143f500000ae8329bfd4697d9ec37"}},
        {"number cleaned, even", 0, "12-34 56", "hello", 0, {"0001000681214365000005e8329bfd06"}},
        {"leading plus: international", 0, "+44 12345", "hello", 0, {"00010007914421 43f5000005e8329bfd06"}},
        {"8-bit one span", 1, "12345", "AB\xff", 0, {"00010005812143f5000403" "4142ff"}},
        {"UCS2 one span", 2, "12345", "00480069", 0, {"00010005812143f5000804" "00480069"}},
        {"7-bit concatenated with header, reference 5", 0, "12345", std::string(161, 'a'), 1,
         {"00410005812143f50000a0" "050003050201" + gw::pack_7bit(std::string(153, 'a'), 1),
          "00410005812143f500000f" "050003050202" + gw::pack_7bit(std::string(8, 'a'), 1)}},
        {"7-bit numbered prefix", 0, "12345", std::string(200, 'b'), 0,
         {"00010005812143f50000a0" + gw::pack_7bit("(1of2)" + std::string(154, 'b'), 0),
          "00010005812143f5000034" + gw::pack_7bit("(2of2)" + std::string(46, 'b'), 0)}},
        {"8-bit numbered prefix", 1, "12345", std::string(300, 'z'), 0,
         {"00010005812143f500048c" "28316f663329" + rep("7a", 134),
          "00010005812143f500048c" "28326f663329" + rep("7a", 134),
          "00010005812143f5000426" "28336f663329" + rep("7a", 32)}},
        {"8-bit concatenated", 1, "12345", std::string(141, 'z'), 1,
         {"00410005812143f500048c" "050003080201" + rep("7a", 134),
          "00410005812143f500040d" "050003080202" + rep("7a", 7)}},
        {"UCS2 numbered prefix", 2, "12345", rep("0041", 75), 0,
         {"00010005812143f500088c" "00280031006F006600320029" + rep("0041", 64),
          "00010005812143f5000822" "00280032006F006600320029" + rep("0041", 11)}},
        {"UCS2 concatenated", 2, "12345", rep("0041", 75), 1,
         {"00410005812143f5000886" "0500030a0201" + rep("0041", 64),
          "00410005812143f500081c" "0500030a0202" + rep("0041", 11)}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Completes the expected strings in place, which is why cases is not const. Spaces inside
        // a literal are there for reading and are removed; the 0x1A that ends a PDU at the modem's
        // prompt is added.
        for (auto& e : c.expected) {
            e.erase(std::remove(e.begin(), e.end(), ' '), e.end());
            e += '\x1a';
        }
        EXPECT_EQ(pdus(node(c.enctype, c.number, c.text, c.combine)), c.expected);
    }
}

TEST_F(PduCompose, CommandAnnouncesTpduOctets) {
    accept_messages();
    p_sendquenode n = node(0, "12345", "hellohello", 0);
    drv().pdu_mode_applied = 1;
    EXPECT_EQ(PDU_sendsms(5, n), 1);
    // The announced length leaves out the service-centre octet: the PDU is 40 hex digits, so 20
    // octets, less the leading 00 makes 19.
    EXPECT_EQ(count_lines("AT+CMGS=19"), 1);
    // Exactly one carriage return after the command line.
    EXPECT_NE(modem.written.find("AT+CMGS=19\r00010005"), std::string::npos);
    EXPECT_EQ(drv().smsCount, 0);  // the queue counts per recipient
    const auto sent = event_entries("sentlog");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "sentlog: [SENT TO] : 12345 : [MSG] : 00010005812143f50000"
                       "0ae8329bfd4697d9ec37\x1a");
}

// Walks the layout function directly instead of reading PDUs: for each span it checks the size
// limit and the kind of numbering, and then that the pieces joined together give the whole text
// again.
TEST_F(PduCompose, SpansReassembleAndStayWithinLimits) {
    // With the tables loaded, '[' and ']' become two characters each, an escape (0x1B) and a
    // second one. In the last two rows the escape falls on the last free place of span 1: 152 + 1
    // = 153 = 160 - 7 with the header, 153 + 1 = 154 = 160 - 6 with a prefix.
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
            // The position is the sum of the lengths so far and cannot be worked out from the span
            // number, since a span may end one character early to keep an escape pair whole.
            const SpanLayout l = sendqueue_span_layout(n, s, pos, n.total_spans);
            ASSERT_GT(l.length, 0);
            // Every row needs more than one span, so each span must be numbered in exactly one
            // way, by header or by prefix.
            EXPECT_EQ(l.prefix.empty(), l.header);
            if (!l.header) {
                EXPECT_EQ(l.prefix, sendqueue_span_prefix(c.enctype, s, n.total_spans));
            }
            // Units are septets for 7-bit, octets for 8-bit and hex digits for UCS2, where 280
            // digits are 140 octets. The 6-octet header costs 7 septets in 7-bit text, because its
            // 48 bits are filled up to 49.
            const int units = l.length + static_cast<int>(l.prefix.size());
            EXPECT_LE(units + (l.header ? (c.enctype == 0 ? 7 : c.enctype == 1 ? 6 : 24) : 0),
                      c.enctype == 0 ? 160 : c.enctype == 1 ? 140 : 280);
            const std::string piece = n.sms_text.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(l.length));
            if (c.enctype == 0) {
                // A span ending in the escape would send the second half of the pair in the next
                // message, where it would read as a different character.
                EXPECT_NE(static_cast<unsigned char>(piece.back()), 0x1B);
            }
            joined += piece;
            pos += l.length;
        }
        // Compared with the node's text and not with c.text, because the conversion lengthens a
        // text that contains brackets.
        EXPECT_EQ(joined, n.sms_text);
    }
    EXPECT_EQ(sendqueue_span_prefix(0, 10, 12), "(10of12)");
    EXPECT_EQ(sendqueue_span_prefix(2, 10, 12), "002800310030006F0066003100320029");
}

TEST_F(PduCompose, EscapePairIsNotCut) {
    gsm_tables();
    p_sendquenode n = node(0, "12345", std::string(152, 'a') + "[" + std::string(10, 'a'), 1);
    ASSERT_EQ(n.total_spans, 2);
    // A full cut would be at 153 and leave the escape alone at the end, so the span stops at 152.
    // The second span then takes the pair and the ten letters, 2 + 10 = 12.
    EXPECT_EQ(sendqueue_span_layout(n, 1, 0, 2).length, 152);
    EXPECT_EQ(sendqueue_span_layout(n, 2, 152, 2).length, 12);
}

TEST_F(PduCompose, RefusedNumbersBuildNothing) {
    drv().intl_max_digits = 4;
    p_sendquenode n = node(0, "+12345", "hello", 0);
    std::string pdu = "untouched";
    // A refused number gives 0 and stays in the node as written, plus sign included. Here its five
    // digits exceed the limit of four.
    EXPECT_EQ(PDU_format_data(pdu, PDU_BUFFER - 1, n), 0);
    EXPECT_EQ(n.send_number, "+12345");
    ASSERT_EQ(event_entries("faillog").size(), 1u);
    EXPECT_EQ(event_entries("faillog")[0],
              "faillog: [FAILED TO] : +12345 : [MSG] : International messaging is disabled, message cannot be sent.");
    // With the limit back at 0, this refusal has another cause: cleaning "abc" leaves no digits,
    // hence the empty brackets in the trace.
    drv().intl_max_digits = 0;
    p_sendquenode none = node(0, "abc", "hello", 0);
    EXPECT_EQ(PDU_format_data(pdu, PDU_BUFFER - 1, none), 0);
    EXPECT_EQ(traces("Message failed to send, Invalid phone number: []"), 1);
    // A size limit that is too small gives -1, which keeps it apart from the 0 of a refused
    // number.
    EXPECT_EQ(PDU_format_data(pdu, 199, n), -1);
    // In the sender both are a failed span, with nothing written to the modem.
    EXPECT_EQ(PDU_sendsms(5, none), -1);
    EXPECT_EQ(modem.written, "");
}

// Every row runs twice: with the stated waits and paced by the answers
// ("send-pace=answers"), with the same counts and log lines.
class PduDialogue : public PduCompose, public ::testing::WithParamInterface<bool> {
protected:
    // The base fixture is set up first, so that the pace chosen here is not overwritten by it. The
    // parameter is true for the paced run.
    void SetUp() override {
        PduCompose::SetUp();
        pace_by_answers(GetParam());
    }
};

std::string pace_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Paced" : "Stated"; }

TEST_P(PduDialogue, OneMessageCostsWhatTheModemTakes) {
    accept_messages();
    p_sendquenode n = node(0, "12345", "hello", 0);
    EXPECT_EQ(PDU_sendsms(5, n), 1);
    EXPECT_EQ(event_entries("sentlog").size(), 1u);
    if (GetParam()) {
        EXPECT_EQ(elapsed(), 0);  // the modem answers at once
    } else {
        EXPECT_GE(elapsed(), 2);  // a second before each of the two reads
    }
    EXPECT_EQ(drv().paced, false);  // only while the dialogue runs
}

TEST_P(PduDialogue, CongestionIsRetriedNineTimesThenFails) {
    for (int congestions : {9, 10}) {
        SCOPED_TRACE(congestions);
        modem.lines.clear();
        capture.sink.clear();
        hardware.resets = 0;
        // The listed answers are used up one per message, after which the modem accepts. Nine
        // congestions therefore let the tenth try succeed, and ten use up that try as well, so
        // both rounds show ten commands.
        accept_messages(std::vector<std::string>(static_cast<std::size_t>(congestions), "\r\n+CMS ERROR: 42\r\n"));
        p_sendquenode n = node(0, "12345", "hello", 0);
        const std::int64_t before = clock.now_seconds();
        const int r = PDU_sendsms(5, n);
        if (congestions == 9) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(count_lines("AT+CMGS="), 10);
            // Each congestion costs a minute on the test clock, in the paced run too: the pace
            // shortens the wait for an answer, not the pause before a new try.
            EXPECT_GE(clock.now_seconds() - before, 9 * 60);
            EXPECT_EQ(hardware.resets, 0);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(count_lines("AT+CMGS="), 10);
            EXPECT_EQ(traces("Current Send try failed due to congestion. Congestion attempt: 10."), 1);
            EXPECT_EQ(event_entries("faillog").size(), 1u);
            EXPECT_EQ(hardware.resets, 1);
        }
        // Success and failure alike must leave the driver free and reports enabled again, or later
        // work would be held up.
        EXPECT_EQ(drv().busy, 0);
        EXPECT_EQ(drv().cmt_enabled, 1);
    }
}

// ESCs that cancel a prompt; the one opening each initialisation is not one.
long prompt_escapes(const std::string& written) {
    long n = std::count(written.begin(), written.end(), '\x1b');
    // The literal is split because a hex escape takes in every hex digit that follows: in
    // "\x1bATE0" the A would become part of the escape.
    for (std::size_t at = written.find("\x1b" "ATE0"); at != std::string::npos; at = written.find("\x1b" "ATE0", at + 1)) --n;
    return n;
}

TEST_P(PduDialogue, ErrorAnswersGiveFourTriesWithEscape) {
    // Four errors and no more: a fifth try would be accepted and turn the result into 1, so the -1
    // below proves that the sender stops at four.
    accept_messages(std::vector<std::string>(4, "\r\n+CMS ERROR: 500\r\n"));
    p_sendquenode n = node(0, "12345", "hello", 0);
    EXPECT_EQ(PDU_sendsms(5, n), -1);
    EXPECT_EQ(count_lines("AT+CMGS="), 4);
    EXPECT_EQ(prompt_escapes(modem.written), 4);
    EXPECT_EQ(traces("Current Send attempt failed due to an error response."), 4);
    EXPECT_EQ(traces("Send Message failed, exceeded max attempts. Resetting modem."), 1);
    EXPECT_EQ(hardware.resets, 1);
}

TEST_P(PduDialogue, MissingPromptFourTriesAndSilentModemIsReset) {
    // The modem answers everything but AT+CMGS, which gets no answer at all.
    modem.respond([](const std::string& line) {
        std::vector<gw::test::ScriptedModem::Reply> r;
        // An empty list means silence. The other commands must still be answered, because each
        // reset runs the initialisation again before the next try.
        if (line.rfind("AT+CMGS", 0) == 0) return r;
        if (line == "ATE0") r.push_back({"\r\n+WIND: 4\r\n"});
        if (line.rfind("AT", 0) == 0) r.push_back({"\r\nOK\r\n"});
        return r;
    });
    p_sendquenode n = node(0, "12345", "hello", 0);
    EXPECT_EQ(PDU_sendsms(5, n), -1);
    EXPECT_EQ(count_lines("AT+CMGS="), 4);
    EXPECT_EQ(traces("No > response received from modem, aborting current attempt."), 4);
    EXPECT_EQ(traces("Resetting modem because no response was received from modem."), 3);
    EXPECT_EQ(prompt_escapes(modem.written), 4);
    EXPECT_EQ(hardware.resets, 4);  // three silent tries and the final failure
}

TEST_P(PduDialogue, SimNotReadyFailsAfterThreeWaitsWithoutReset) {
    accept_messages();
    drv().sim_enabled = 0;
    p_sendquenode n = node(0, "12345", "hello", 0);
    const std::int64_t before = clock.now_seconds();
    EXPECT_EQ(PDU_sendsms(5, n), -1);
    // Four checks have three waits between them, a minute each, which gives the 180 seconds. As
    // nothing is ever written, there is neither a reset nor a fail entry.
    EXPECT_GE(clock.now_seconds() - before, 180);
    EXPECT_EQ(traces("Modem is in state that doesn't allow sending."), 4);
    EXPECT_EQ(hardware.resets, 0);
    EXPECT_TRUE(event_entries("faillog").empty());
    EXPECT_EQ(modem.written, "");
    EXPECT_EQ(drv().busy, 0);
}

TEST_P(PduDialogue, WriteErrorsResetAndRetry) {
    accept_messages();
    modem.fail_writes(2);  // the command line: its text, then its CR
    p_sendquenode n = node(0, "12345", "hello", 0);
    // The failed write costs one try and one reset; the script has no further faults, so the
    // second try goes through.
    EXPECT_EQ(PDU_sendsms(5, n), 1);
    EXPECT_EQ(traces("Reseting modem because of error writing to it."), 1);
    EXPECT_EQ(hardware.resets, 1);
}

INSTANTIATE_TEST_SUITE_P(Pace, PduDialogue, ::testing::Bool(), pace_name);

// How a paced wait decides that an answer is complete: only ended lines
// count, and a report still arriving behind the result is waited for.
TEST_F(PduCompose, PacedAnswerEndsOnWholeAnswers) {
    using Replies = std::vector<gw::test::ScriptedModem::Reply>;
    // The first 11 characters are "+CMT: ,23" and its line end, so substr(11) below is the PDU
    // line alone and the report can arrive in two parts.
    const std::string report = "+CMT: ,23\r\n07915155550500f0000a91945111325400005121133295850005e8329bfd06\r\n";
    struct Case {
        const char* name;
        const char* expected;
        Replies replies;
        // Results can be checked by counting: "+CMGS: 7" with its line ends is 12 characters and
        // the OK 6, together 18; the split report adds 13 and 64, which makes 95. An error answer
        // gives -1 and silence -2.
        int result;          // > 0: the whole text was taken
        std::int64_t took;   // seconds on the modem's clock
        const char* kept;    // text the wait returned (nullptr: not checked)
    } cases[] = {
        {"prompt", ">", {{"\r\n> "}}, 4, 0, "\r\n> "},
        {"error instead of the prompt", ">", {{"\r\n+CMS ERROR: 310\r\n"}}, -1, 0, nullptr},
        {"result with its OK", "+CMGS:", {{"\r\n+CMGS: 7\r\n\r\nOK\r\n", 3'000'000}}, 18, 3, nullptr},
        {"OK waited for", "+CMGS:", {{"\r\n+CMGS: 7\r\n"}, {"\r\nOK\r\n", 2'000'000}}, 18, 2, nullptr},
        {"congestion code cut in two", "+CMGS:", {{"\r\n+CMS ERROR: 4"}, {"2\r\n", 1'000'000}}, -1, 1,
         "\r\n+CMS ERROR: 42\r\n"},
        {"report after the result", "+CMGS:",
         {{"\r\n+CMGS: 7\r\n\r\nOK\r\n\r\n+CMT: ,23\r\n"}, {report.substr(11), 1'000'000}}, 95, 1, nullptr},
        {"report text OK is not the result", "+CMGS:",
         {{"\r\n+CMT: \"+1\",,\"15/12/31,23:59:58+04\"\r\nOK\r\n"}, {"\r\n+CMGS: 8\r\n\r\nOK\r\n", 1'000'000}},
         60, 1, nullptr},
        {"silence", "+CMGS:", {}, -2, 30, ""},
    };
    drv().send_pace = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = clock.now_seconds();
        for (const auto& r : c.replies) modem.push(r.data, r.delay_us);
        std::string out;
        // Named so that it lives to the end of the row; an unnamed temporary would be destroyed
        // before the wait begins.
        const PacedExchanges paced;
        EXPECT_EQ(modem_wait_for_answer(5, out, RESPONSE_BUFFER - 1, c.expected, 30), c.result);
        EXPECT_EQ(clock.now_seconds() - before, c.took);
        if (c.kept) {
            EXPECT_EQ(out, c.kept);
        }
        // Makes every answer still on its way due and then reads it off, so that nothing left over
        // from this row is taken for an answer in the next.
        clock.advance_seconds(100);
        std::string drain;
        while (read_modem_raw(5, drain, 2048) > 0) {
        }
    }
}

}  // namespace
