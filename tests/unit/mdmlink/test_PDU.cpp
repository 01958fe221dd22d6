// PDU composition from tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_fixtures.h"
#include "utilities.h"

using gw::test::PduCompose;
using gw::test::rep;
using namespace gw::mdmlink;

namespace {

TEST_F(PduCompose, Table) {
    struct Case {
        const char* name;
        int enctype;
        const char* number;
        std::string text;
        int combine;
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
    EXPECT_EQ(count_lines("AT+CMGS=19"), 1);
    // Exactly one carriage return after the command line.
    EXPECT_NE(modem.written.find("AT+CMGS=19\r00010005"), std::string::npos);
    EXPECT_EQ(drv().smsCount, 0);  // the queue counts per recipient
    const auto sent = event_entries("sentlog");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "sentlog: [SENT TO] : 12345 : [MSG] : 00010005812143f50000"
                       "0ae8329bfd4697d9ec37\x1a");
}

TEST_F(PduCompose, RefusedNumbersBuildNothing) {
    drv().intl_max_digits = 4;
    p_sendquenode n = node(0, "+12345", "hello", 0);
    std::string pdu = "untouched";
    EXPECT_EQ(PDU_format_data(pdu, PDU_BUFFER - 1, n), 0);
    EXPECT_EQ(n.send_number, "+12345");
    ASSERT_EQ(event_entries("faillog").size(), 1u);
    EXPECT_EQ(event_entries("faillog")[0],
              "faillog: [FAILED TO] : +12345 : [MSG] : International messaging is disabled, message cannot be sent.");
    drv().intl_max_digits = 0;
    p_sendquenode none = node(0, "abc", "hello", 0);
    EXPECT_EQ(PDU_format_data(pdu, PDU_BUFFER - 1, none), 0);
    EXPECT_EQ(traces("Message failed to send, Invalid phone number: []"), 1);
    EXPECT_EQ(PDU_format_data(pdu, 199, n), -1);
    // In the sender both are a failed span, with nothing written to the modem.
    EXPECT_EQ(PDU_sendsms(5, none), -1);
    EXPECT_EQ(modem.written, "");
}

}  // namespace
