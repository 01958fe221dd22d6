#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "concat_join.h"
#include "mdmlink.h"
#include "test_receive_fixture.h"

using gw::SevenBitTables;
using gw::test::ReceiveTest;
using gw::test::record;
using gw::test::server_datagrams;
using gw::test::server_refusing;
using gw::test::server_takes;
using namespace gw::mdmlink;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

const std::string STAMP = "51211332958500";

std::string hex_of(const std::string& bytes) {
    static constexpr char D[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) out += std::string{D[c >> 4], D[c & 0xF]};
    return out;
}

std::string octet(int v) { return hex_of(std::string(1, static_cast<char>(v))); }

// The concatenation header (UDHL first): 8-bit reference (IEI 00) or 16-bit (IEI 08).
std::string concat_udh(int ref, int total, int seq, bool wide = false) {
    if (wide) return std::string{6, 8, 4, char(ref >> 8), char(ref & 0xFF), char(total), char(seq)};
    return std::string{5, 0, 3, char(ref), char(total), char(seq)};
}

// An SMS-DELIVER from 123: dcs 0 takes septet codes, others octets.
std::string deliver(const std::string& sender_field, int dcs, const std::string& udh, const std::string& body) {
    std::string ud;
    int udl;
    if (dcs == 0) {
        const int header = static_cast<int>(udh.size());
        const int septets = (8 * header + 6) / 7;
        std::vector<char> packed(2 * body.size() + 8);
        gw::pack_7bit_to_hex(body.data(), static_cast<int>(body.size()), 7 * septets - 8 * header, packed.data(),
                             static_cast<int>(packed.size()));
        ud = hex_of(udh) + packed.data();
        udl = septets + static_cast<int>(body.size());
    } else {
        ud = hex_of(udh) + hex_of(body);
        udl = static_cast<int>(udh.size() + body.size());
    }
    return octet(udh.empty() ? 0 : 0x40) + sender_field + "00" + octet(dcs) + STAMP + octet(udl) + ud;
}
std::string part(int dcs, int ref, int total, int seq, const std::string& body, bool wide = false,
                 const std::string& sender = "038121f3") {
    return deliver(sender, dcs, concat_udh(ref, total, seq, wide), body);
}

// n copies of two bytes (a UCS2 character).
std::string repeat(const char (&two)[3], int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.append(two, 2);
    return out;
}

// GSM codes of plain letters are their ASCII codes.
std::string codes(const std::string& ascii) { return ascii; }

TEST(PduDecode, ConcatenationElement) {
    struct Case {
        const char* name;
        std::string udh;
        int ref, total, seq;
    } cases[] = {
        {"8-bit reference", concat_udh(0x42, 3, 2), 0x42, 3, 2},
        {"16-bit reference", concat_udh(0x1234, 4, 4, true), 0x1234, 4, 4},
        {"after another element", std::string{8, 0x24, 1, 1, 0, 3, 7, 2, 1}, 7, 2, 1},
        {"the last one counts", std::string{10, 0, 3, 1, 2, 1, 0, 3, 9, 3, 3}, 9, 3, 3},
        {"part 0 is ignored", concat_udh(5, 2, 0), 0, 0, 0},
        {"part beyond the total is ignored", concat_udh(5, 2, 3), 0, 0, 0},
        {"element overrunning the header", std::string{4, 0, 3, 5, 2}, 0, 0, 0},
        {"port addressing only", std::string{6, 5, 4, 0x0b, char(0x84), 0x23, char(0xf0)}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceivedSms sms;
        ASSERT_EQ(PDU_decode_deliver(deliver("038121f3", 4, c.udh, "AB"), SevenBitTables::gsm, sms), PDU_DECODED);
        EXPECT_EQ(sms.concat.reference, c.ref);
        EXPECT_EQ(sms.concat.total, c.total);
        EXPECT_EQ(sms.concat.seq, c.seq);
        EXPECT_EQ(sms.text, "AB");
    }
}

class JoinTest : public ReceiveTest {
protected:
    void SetUp() override {
        ReceiveTest::SetUp();
        reset_join_state();
        join_state().store_path = dir.file("Joining/Segments.db");
        settings("recv-join=enable\n");
    }
    void TearDown() override {
        reset_join_state();
        ReceiveTest::TearDown();
    }
    void settings(const std::string& lines) {
        dir.write("api.conf", "sevenbit-charset=3gpp\n" + lines);
        concat_read_settings();
    }
    // Runs the main loop's part, past its scan interval.
    void pass(std::int64_t seconds = JOIN_SCAN_SECONDS) {
        clock.advance_seconds(seconds);
        concat_main_loop_pass();
    }
    std::string rec(const std::string& text, int encoding) const {
        return record("123", "15/12/31", "23:59:58", text, encoding);
    }
};

TEST_F(JoinTest, CompleteSetsGoOnAsOneMessage) {
    const std::string d134(134, 'D');
    const std::string q100(100, '"');
    struct Case {
        const char* name;
        std::vector<std::string> tpdus;
        std::vector<std::string> reports;
    } cases[] = {
        {"8-bit, out of order, a part twice",
         {part(4, 1, 4, 3, "C"), part(4, 1, 4, 1, "A"), part(4, 1, 4, 3, "X"), part(4, 1, 4, 4, "D"),
          part(4, 1, 4, 2, "B")},
         {rec("ABCD", 1)}},
        {"7-bit, escape split across the parts",
         {part(0, 2, 2, 1, codes("ab") + "\x1b"), part(0, 2, 2, 2, "\x3c" + codes("c"))},
         {rec("ab[c", 0)}},
        {"7-bit, 16-bit reference", {part(0, 0x1234, 2, 2, codes("lo"), true), part(0, 0x1234, 2, 1, codes("hel"), true)},
         {rec("hello", 0)}},
        {"UCS2, surrogate pair split across the parts",
         {part(8, 3, 2, 1, std::string("\x00\x61\xd8\x3d", 4)), part(8, 3, 2, 2, std::string("\xde\x00", 2))},
         {rec("0061D83DDE00", 2)}},
        {"UCS2, a character split between octets",
         {part(8, 4, 2, 1, std::string("\x00\x61\x00", 3)), part(8, 4, 2, 2, std::string("\x62", 1))},
         {rec("00610062", 2)}},
        {"same reference from two senders stays apart",
         {part(4, 5, 2, 1, "x"), part(4, 5, 2, 2, "y", false, "038121f4"), part(4, 5, 2, 2, "z")},
         {rec("xz", 1)}},
        {"too long for one record: the parts, marked",
         {part(4, 6, 4, 1, d134), part(4, 6, 4, 2, d134), part(4, 6, 4, 3, d134), part(4, 6, 4, 4, d134)},
         {rec("[part 1/4] " + d134, 1), rec("[part 2/4] " + d134, 1), rec("[part 3/4] " + d134, 1),
          rec("[part 4/4] " + d134, 1)}},
        {"too long, 7-bit: an escape cut between parts goes whole into the first",
         {part(0, 8, 4, 1, std::string(152, 'a') + "\x1b"), part(0, 8, 4, 2, "<" + std::string(152, 'b')),
          part(0, 8, 4, 3, std::string(153, 'c')), part(0, 8, 4, 4, std::string(153, 'd'))},
         {rec("[part 1/4] " + std::string(152, 'a') + "[", 0), rec("[part 2/4] " + std::string(152, 'b'), 0),
          rec("[part 3/4] " + std::string(153, 'c'), 0), rec("[part 4/4] " + std::string(153, 'd'), 0)}},
        {"too long, UCS2: a surrogate pair cut between parts goes whole into the first",
         {part(8, 9, 3, 1, repeat("\0a", 66) + "\xd8\x3d"), part(8, 9, 3, 2, "\xde" + std::string(1, '\0') + repeat("\0b", 66)),
          part(8, 9, 3, 3, repeat("\0c", 67))},
         {rec(marked_text(2, "[part 1/3] ", hex_of(repeat("\0a", 66)) + "D83DDE00"), 2),
          rec(marked_text(2, "[part 2/3] ", hex_of(repeat("\0b", 66))), 2),
          rec(marked_text(2, "[part 3/3] ", hex_of(repeat("\0c", 67))), 2)}},
        {"the push would cut it: the parts, marked",
         {part(4, 7, 3, 1, q100), part(4, 7, 3, 2, q100), part(4, 7, 3, 3, q100)},
         {rec("[part 1/3] " + q100, 1), rec("[part 2/3] " + q100, 1), rec("[part 3/3] " + q100, 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_datagrams().clear();
        for (const std::string& t : c.tpdus) EXPECT_EQ(PDU_parse_msg_data(t), 1);
        EXPECT_THAT(reports(), ElementsAreArray(c.reports));
    }
    // One receive log entry per message, with the joined text.
    EXPECT_EQ(traces("recvlog: [RECV FROM] : 123 : [MSG] : ABCD"), 1);
    EXPECT_EQ(traces("recvlog: [RECV FROM] : 123 : [MSG] : C"), 0);
}

TEST_F(JoinTest, IncompleteSetGoesOnMarkedWhenItsTimeIsUp) {
    settings("recv-join=enable\nrecv-join-timeout=5\n");
    EXPECT_EQ(PDU_parse_msg_data(part(0, 9, 3, 3, codes("end"))), 1);
    pass(60);
    EXPECT_EQ(PDU_parse_msg_data(part(0, 9, 3, 1, codes("start"))), 1);
    pass(5 * 60 - 60 - 1);
    EXPECT_TRUE(reports().empty());
    pass();  // counted from the first part that came
    EXPECT_THAT(reports(), ElementsAre(rec("[part 1/3, incomplete] start", 0), rec("[part 3/3, incomplete] end", 0)));
    pass(3600);
    EXPECT_EQ(reports().size(), 2u);
}

TEST_F(JoinTest, BoundsFlushTheOldestSetFirst) {
    for (int ref = 0; ref < JOIN_MAX_SETS; ++ref) EXPECT_EQ(PDU_parse_msg_data(part(4, ref, 2, 1, "s" + std::to_string(ref))), 1);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(PDU_parse_msg_data(part(4, 200, 2, 1, "new")), 1);
    EXPECT_THAT(reports(), ElementsAre(rec("[part 1/2, incomplete] s0", 1)));
    EXPECT_EQ(PDU_parse_msg_data(part(4, 201, 2, 1, "newer")), 1);
    EXPECT_THAT(reports(), ElementsAre(rec("[part 1/2, incomplete] s0", 1), rec("[part 1/2, incomplete] s1", 1)));
}

TEST_F(JoinTest, ServerAwayKeepsTheSetUntilItTakesIt) {
    server_refusing() = true;
    EXPECT_EQ(PDU_parse_msg_data(part(4, 1, 2, 1, "A")), 1);
    EXPECT_EQ(PDU_parse_msg_data(part(4, 1, 2, 2, "B")), 1);  // acknowledged: it is kept
    server_refusing() = false;
    pass(UNREPORTED_RETRY_SECONDS - 1);
    EXPECT_TRUE(reports().empty());
    pass(1);
    EXPECT_THAT(reports(), ElementsAre(rec("AB", 1)));
    pass(3600);
    EXPECT_EQ(reports().size(), 1u);

    // Full, and the oldest set cannot go: the new part stays with the modem.
    for (int ref = 0; ref < JOIN_MAX_SETS; ++ref) PDU_parse_msg_data(part(4, ref, 2, 1, "s"));
    server_refusing() = true;
    EXPECT_EQ(PDU_parse_msg_data(part(4, 100, 2, 1, "n")), PDU_NOT_REPORTED);
}

TEST_F(JoinTest, PartsCutShortByTheServerGoOnWithoutRepeats) {
    server_takes() = 1;
    EXPECT_EQ(PDU_parse_msg_data(part(8, 9, 3, 1, repeat("\0a", 66) + "\xd8\x3d")), 1);
    EXPECT_EQ(PDU_parse_msg_data(part(8, 9, 3, 2, "\xde" + std::string(1, '\0') + repeat("\0b", 66))), 1);
    EXPECT_EQ(PDU_parse_msg_data(part(8, 9, 3, 3, repeat("\0c", 67))), 1);
    server_takes() = -1;
    pass(UNREPORTED_RETRY_SECONDS);
    EXPECT_THAT(reports(), ElementsAre(rec(marked_text(2, "[part 1/3] ", hex_of(repeat("\0a", 66)) + "D83DDE00"), 2),
                                       rec(marked_text(2, "[part 2/3] ", hex_of(repeat("\0b", 66))), 2),
                                       rec(marked_text(2, "[part 3/3] ", hex_of(repeat("\0c", 67))), 2)));
}

TEST_F(JoinTest, KeptPartsSurviveADriverRestart) {
    EXPECT_EQ(PDU_parse_msg_data(part(4, 1, 2, 1, "A")), 1);
    reset_join_state();  // a new driver: nothing in memory
    join_state().store_path = dir.file("Joining/Segments.db");
    EXPECT_EQ(PDU_parse_msg_data(part(4, 1, 2, 2, "B")), 1);
    EXPECT_THAT(reports(), ElementsAre(rec("AB", 1)));
}

TEST_F(JoinTest, OffReportsPartsAsBeforeAndKeepsNothing) {
    settings("");
    EXPECT_EQ(PDU_parse_msg_data(part(4, 1, 2, 2, "B")), 1);
    EXPECT_THAT(reports(), ElementsAre(rec("B", 1)));
    EXPECT_FALSE(std::filesystem::exists(dir.file("Joining")));

    // Switched off while a set waits: it goes on at once.
    settings("recv-join=enable\n");
    EXPECT_EQ(PDU_parse_msg_data(part(8, 2, 2, 1, std::string("\x00\x41", 2))), 1);
    settings("recv-join=disable\n");
    pass();
    EXPECT_THAT(reports(), ElementsAre(rec("B", 1), rec(marked_text(2, "[part 1/2, incomplete] ", "0041"), 2)));
}

TEST(JoinText, MarksAndLimits) {
    EXPECT_EQ(marked_text(0, "[x] ", "abc"), "[x] abc");
    EXPECT_EQ(marked_text(2, "[x] ", "0041"), "005B0078005D00200041");
    const std::string overhead = record("123", "15/12/31", "23:59:58", "", 0);
    EXPECT_TRUE(fits_downstream(overhead + std::string(SERVER_RECORD_MAX - overhead.size(), 'a'), "a"));
    EXPECT_FALSE(fits_downstream(overhead + std::string(SERVER_RECORD_MAX - overhead.size() + 1, 'a'), "a"));
    EXPECT_TRUE(fits_downstream("", std::string(PUSH_ESCAPED_MAX / 6, '\'')));
    EXPECT_FALSE(fits_downstream("", std::string(PUSH_ESCAPED_MAX / 6 + 1, '\'')));
    EXPECT_EQ(join_payloads(1, {std::string("a\0b", 3), "c"}, SevenBitTables::gsm), "a");
}

}  // namespace
