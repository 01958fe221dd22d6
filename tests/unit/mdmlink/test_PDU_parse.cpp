#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_receive_fixture.h"

using gw::SevenBitTables;
using gw::test::ReceiveTest;
using gw::test::record;
using namespace gw::mdmlink;

namespace {

// TPDUs after the service-centre address; most made by python3-gammu.
const std::string HELLO = "000a91945111325400005121133295850005e8329bfd06";
const std::string STAMP = "51211332958500";

std::string alphabet_text(int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += static_cast<char>('a' + i % 26);
    return t;
}

TEST(PduDecode, DeliverFields) {
    struct Case {
        const char* name;
        std::string tpdu;
        const char* sender;
        std::string text;
        int encoding;
    } cases[] = {
        {"7-bit", HELLO, "4915112345", "hello", 0},
        {"odd sender length", "0005812143f500f0" + STAMP + "05e8329bfd06", "12345", "hello", 0},
        {"flash class", "0005812143f500f0" + STAMP + "05e8329bfd06", "12345", "hello", 0},
        {"alphanumeric sender", "0008d0c2b07b0d0000" + STAMP + "02e834", "Bank", "hi", 0},
        {"eleven letters", "0014d0d4f29c3e2dbbc965790c0000" + STAMP + "02e834", "TestSender1", "hi", 0},
        {"extension table", "00038121f30000" + STAMP + "06e10d4fbc2903", "123", "a[be", 0},
        {"UCS2", "00038121f30008" + STAMP + "080061006200630064", "123", "0061006200630064", 2},
        {"8-bit", "00038121f30004" + STAMP + "03414243", "123", "ABC", 1},
        {"8-bit stops at a zero byte", "00038121f30004" + STAMP + "03410043", "123", "A", 1},
        {"8-bit with class", "00038121f300f5" + STAMP + "03414243", "123", "ABC", 1},
        {"message waiting, UCS2", "00038121f300e0" + STAMP + "020061", "123", "0061", 2},
        {"compressed is copied", "00038121f30020" + STAMP + "02e834", "123", "e834", 0},
        {"concatenated 7-bit, one fill bit",
         "40038121f30000512113329585"
         "00a0050003420201c2e231b96c3ea3d3ea35bbed7ec3e3f239bd6ebfe3f3fab0784c2e9bcfe8b47acd6ebbdff0b87c4eafdbeff8bc"
         "3e2c1e93cbe6333aad5eb3dbee373c2e9fd3ebf63b3eaf0f8bc7e4b2f98c4eabd7ecb6fb0d8fcbe7f4bafd8ecfebc3e231b96c3ea3d"
         "3ea35bbed7ec3e3f239bd6ebfe3f3fab0784c2e9bcfe8b47acd6ebbdff0b87c4eafdbef",
         "123", alphabet_text(153), 0},
        {"concatenated 8-bit", "40038121f30004" + STAMP + "8c050003420201" + std::string(268, '4'), "123",
         std::string(134, 'D'), 1},
        {"39 digits give no sender", "00279121436587092143658709214365870921436587f90000" + STAMP + "02e834", "",
         "hi", 0},
        {"38 digits", "002691214365870921436587092143658709214365870000" + STAMP + "02e834",
         "12345678901234567890123456789012345678", "hi", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceivedSms sms;
        ASSERT_EQ(PDU_decode_deliver(c.tpdu, SevenBitTables::gsm, sms), PDU_DECODED);
        EXPECT_EQ(sms.sender, c.sender);
        EXPECT_EQ(sms.date, "15/12/31");
        EXPECT_EQ(sms.time, "23:59:58");
        EXPECT_EQ(sms.text, c.text);
        EXPECT_EQ(sms.encoding, c.encoding);
    }
}

TEST(PduDecode, MalformedInputIsRejected) {
    struct Case {
        const char* name;
        std::string tpdu;
        PduDecode result;
    } cases[] = {
        {"status report", "02" + HELLO.substr(2), PDU_BAD},
        {"submit", "01" + HELLO.substr(2), PDU_BAD},
        {"empty", "", PDU_BAD},
        {"odd digit count", HELLO + "0", PDU_BAD},
        {"not hexadecimal", HELLO.substr(0, 40) + "zz" + HELLO.substr(42), PDU_BAD},
        {"cut in the time stamp", HELLO.substr(0, 30), PDU_BAD},
        {"no length octet", HELLO.substr(0, 36), PDU_BAD},
        {"address longer than the data", "00ff91" + std::string(20, '1'), PDU_BAD},
        {"text shorter than its length", HELLO.substr(0, HELLO.size() - 2), PDU_BAD},
        {"8-bit length beyond the data", "00038121f30004" + STAMP + "05414243", PDU_BAD},
        {"header longer than the data", "40038121f30004" + STAMP + "0a0900034202", PDU_BAD},
        {"header longer than the length", "40038121f30004" + STAMP + "020500034202014142", PDU_BAD},
        {"7-bit header septets above the length", "40038121f30000" + STAMP + "03050003420201e834", PDU_BAD},
        {"header flag without user data", "40038121f30000" + STAMP + "00", PDU_BAD},
        {"no text", "00038121f30000" + STAMP + "00", PDU_EMPTY},
        {"header only", "40038121f30004" + STAMP + "06050003420201", PDU_EMPTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceivedSms sms;
        EXPECT_EQ(PDU_decode_deliver(c.tpdu, SevenBitTables::gsm, sms), c.result);
    }
}

TEST(PduDecode, ReportFraming) {
    const std::string pdu = "07915155550500f0" + HELLO;
    struct Case {
        const char* name;
        std::string text;
        const char* prefix;
        int comma;
        int result;
    } cases[] = {
        {"+CMT", "+CMT: ,23\r\n" + pdu + "\r\n", "+CMT:", 1, 1},
        {"+CMT without line feed", "+CMT: ,23\r" + pdu, "+CMT:", 1, 1},
        {"+CMGR", "+CMGR: 0,,23\r\n" + pdu + "\r\n\r\nOK\r\n", "+CMGR:", 2, 1},
        {"length 12", "+CMT: ,12\r\n" + pdu + "\r\n", "+CMT:", 1, -1},
        {"length not a number", "+CMT: ,x\r\n" + pdu + "\r\n", "+CMT:", 1, -1},
        {"length larger than the PDU", "+CMT: ,24\r\n" + pdu + "\r\n", "+CMT:", 1, -1},
        {"huge length", "+CMT: ,99999999999\r\n" + pdu + "\r\n", "+CMT:", 1, -1},
        {"comma only on a later line", "+CMT: 23\r\n" + pdu + ",\r\n", "+CMT:", 1, -1},
        {"no line end", "+CMT: ,23 " + pdu, "+CMT:", 1, -1},
        {"service-centre address beyond the text", "+CMT: ,23\r\nff" + HELLO, "+CMT:", 1, -1},
        {"garbage in the PDU", "+CMT: ,23\r\n07915155550500f0" + HELLO.substr(0, 20) + "OK" + HELLO.substr(22),
         "+CMT:", 1, -1},
        {"too short", "+CMT: ,23\r\n0791", "+CMT:", 1, -1},
        {"other tag", "+CMGR: 0,,23\r\n" + pdu, "+CMT:", 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tpdu;
        std::size_t end = 0;
        EXPECT_EQ(PDU_extract_tpdu(c.text, c.prefix, c.comma, tpdu, &end), c.result);
        if (c.result == 1) {
            EXPECT_EQ(tpdu, HELLO);
            EXPECT_EQ(c.text.substr(end - HELLO.size(), HELLO.size()), HELLO);
        }
    }
}

class PduReport : public ReceiveTest {};

TEST_F(PduReport, ReportsWithRecvlogAndCountsOnce) {
    EXPECT_EQ(PDU_parse_msg_data(HELLO), 1);
    EXPECT_THAT(reports(), ::testing::ElementsAre(record("4915112345", "15/12/31", "23:59:58", "hello", 0)));
    EXPECT_EQ(traces("recvlog: [RECV FROM] : 4915112345 : [MSG] : hello"), 1);
    EXPECT_EQ(drv().interval_received, 1);
    EXPECT_EQ(PDU_parse_msg_data("02" + HELLO.substr(2)), -1);
    EXPECT_EQ(traces("Error parsing PDU data!"), 1);
    EXPECT_EQ(reports().size(), 1u);
}

}  // namespace
