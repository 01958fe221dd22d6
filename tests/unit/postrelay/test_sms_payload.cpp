// Bodies of the record postings (kinds 1 and 2), byte for byte, and the
// postings themselves against a loopback server.
#include "httprequest.h"
#include "relay_fixture.h"
#include "sms_payload.h"

namespace gw::postrelay::test {
namespace {

const std::string RECORD = "1:+491700001^|^+4915112345^|^21/12/20^|^10:11:12^|^a<b 50%&c\r\nrest^|^";
const std::string DECL = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n";

TEST_F(RelayPayload, SingleMessageBodies) {
    struct Case {
        int protocol, authentication, send_enc;
        std::string expected;
    } cases[] = {
        {1, 0, 0,
         "XMLDATA=" + DECL + "<Response>\r\n<MessageNotification>\r\n<ModemNumber>1:+491700001</ModemNumber>\r\n"
         "<SenderNumber>+4915112345</SenderNumber>\r\n<Message>a&lt;b 50&#37;&amp;c</Message>\r\n"
         "<Date>21/12/20</Date>\r\n<Time>10:11:12</Time>\r\n</MessageNotification>\r\n</Response>\r\n"},
        {1, 1, 1,
         "username=us&password=pw&XMLDATA=" + DECL +
             "<Response>\r\n<MessageNotification>\r\n<ModemNumber>1:+491700001</ModemNumber>\r\n"
             "<SenderNumber>+4915112345</SenderNumber>\r\n<Message>a&lt;b 50&#37;&amp;c</Message>\r\n"
             "<Date>21/12/20</Date>\r\n<Time>10:11:12</Time>\r\n<EncodingFlag>ASCII</EncodingFlag>\r\n"
             "</MessageNotification>\r\n</Response>\r\n"},
        {0, 0, 0, "1:+491700001\r\n+4915112345\r\n21/12/20\r\n10:11:12\r\na<b 50%&c\r\n"},
        {0, 1, 1, "us\r\npw\r\n1:+491700001\r\n+4915112345\r\n21/12/20\r\n10:11:12\r\nASCII\r\na<b 50%&c\r\n"},
    };
    for (const auto& c : cases) {
        configure(c.protocol, c.authentication, c.send_enc);
        ASSERT_TRUE(parse_record(state, RECORD, false));
        std::string body;
        fill_header_message_details(state, body);
        EXPECT_EQ(body, c.expected) << c.protocol << c.authentication << c.send_enc;
    }
}

TEST_F(RelayPayload, RecordFileBodies) {
    const std::string second = "1^|^+222^|^21/12/21^|^01:02:03^|^hi^|^2^|^";
    const std::string third = "1^|^+333^|^21/12/22^|^04:05:06^|^yo^|^1^|^";
    struct Case {
        int protocol, authentication, send_enc;
        std::string expected;
    } cases[] = {
        {1, 0, 1,
         "XMLDATA=" + DECL + "<Response>\r\n"
         "<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>+222</SenderNumber>\r\n"
         "<Date>21/12/21</Date>\r\n<Time>01:02:03</Time>\r\n<EncodingFlag>Unicode</EncodingFlag>\r\n"
         "<Message>hi</Message>\r\n</MessageNotification>\r\n"
         "<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>+333</SenderNumber>\r\n"
         "<Date>21/12/22</Date>\r\n<Time>04:05:06</Time>\r\n<EncodingFlag>Extended ASCII</EncodingFlag>\r\n"
         "<Message>yo</Message>\r\n</MessageNotification>\r\n"},
        {1, 1, 0,
         "username=us&password=pw&XMLDATA=" + DECL + "<Response>\r\n"
         "<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>+222</SenderNumber>\r\n"
         "<Date>21/12/21</Date>\r\n<Time>01:02:03</Time>\r\n<Message>hi</Message>\r\n</MessageNotification>\r\n"
         "<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>+333</SenderNumber>\r\n"
         "<Date>21/12/22</Date>\r\n<Time>04:05:06</Time>\r\n<Message>yo</Message>\r\n</MessageNotification>\r\n"},
        {0, 0, 1, "\r\n1\r\n+222\r\n21/12/21\r\n01:02:03\r\nUnicode\r\nhi\r\n1\r\n+333\r\n21/12/22\r\n04:05:06\r\nExtended ASCII\r\nyo\r\n"},
        {0, 1, 0, "us\r\npw\r\n1\r\n+222\r\n21/12/21\r\n01:02:03\r\nhi\r\n1\r\n+333\r\n21/12/22\r\n04:05:06\r\nyo\r\n"},
    };
    for (const auto& c : cases) {
        configure(c.protocol, c.authentication, c.send_enc);
        write_file("/tmp/records", record_file_entry(second) + record_file_entry(third));
        std::FILE* f = std::fopen((root + "/tmp/records").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string body;
        bool first = true;
        while (fill_structure(state, f) == 1) fill_header_message_details_from_file(state, body, first);
        std::fclose(f);
        EXPECT_EQ(body, c.expected) << c.protocol << c.authentication << c.send_enc;
        EXPECT_EQ(state.fail_summary,
                  "FROM:+222\r\nDATE:21/12/21\r\nTIME:01:02:03\r\nSMS:hi\r\nFROM:+333\r\nDATE:21/12/22\r\nTIME:04:05:06\r\nSMS:yo\r\n");
    }
}

TEST_F(RelayPayload, RecordFieldsAreCutAndShortRecordsRefused) {
    const std::string long_text(900, 't');
    ASSERT_TRUE(parse_record(state, std::string(120, 'm') + "^|^" + std::string(60, 's') + "^|^" +
                                        std::string(25, 'd') + "^|^" + std::string(25, 'h') + "^|^" + long_text + "^|^",
                             false));
    EXPECT_EQ(state.record.modem.size(), 99u);
    EXPECT_EQ(state.record.sender.size(), 53u);
    EXPECT_EQ(state.record.date.size(), 19u);
    EXPECT_EQ(state.record.time.size(), 19u);
    EXPECT_EQ(state.record.text.size(), 805u);
    EXPECT_FALSE(parse_record(state, "1^|^+2^|^d^|^t^|^no end", false));
    EXPECT_FALSE(parse_record(state, "", false));
}

// Five records go as two, two and one; the file is removed, and with no
// timer inboxkeeper is asked for data.
TEST_F(RelayPayload, FiveRecordsGoAsTwoTwoOne) {
    LoopbackServer server({{"HTTP/1.1 200 OK\r\n"}, {"HTTP/1.1 200 OK\r\n"}, {"HTTP/1.1 200 OK\r\n"}});
    point_at(server);
    std::string file;
    for (int i = 1; i <= 5; ++i) file += record_file_entry("1^|^+10" + std::to_string(i) + "^|^d^|^t^|^m" + std::to_string(i) + "^|^0^|^");
    write_file("/var/run/records", file);
    send_messages_to_httpserver(state, "/var/run/records", 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto blocks = [](const std::string& r) {
        int n = 0;
        for (auto at = r.find("%3CMessageNotification%3E"); at != std::string::npos;
             at = r.find("%3CMessageNotification%3E", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(blocks(requests[0]), 2);
    EXPECT_EQ(blocks(requests[1]), 2);
    EXPECT_EQ(blocks(requests[2]), 1);
    EXPECT_NE(requests[2].find("m5"), std::string::npos);
    EXPECT_TRUE(requests[0].ends_with("%3C%2FResponse%3E%0D%0A\r\n")) << requests[0];
    EXPECT_FALSE(exists("/var/run/records"));
    EXPECT_EQ(to_inboxkeeper(), std::vector<std::string>{"req_sms_data 0"});
}

// "Connected" is a refusal for a single record, an acceptance for a batch.
TEST_F(RelayPayload, ConnectedCountsForRecordFilesOnly) {
    LoopbackServer server({{"Connected"}, {"Connected"}});
    point_at(server, 0);
    sms_per_modem(state, 1, RECORD);
    EXPECT_TRUE(logged("livelog: FAILED:  TCP Server Responded with Connected")) << all_logs();
    EXPECT_TRUE(logged("faillog: FAILED:  TCP Server Responded with Connected"));
    capture.sink.clear();
    write_file("/tmp/records", record_file_entry("1^|^+1^|^d^|^t^|^m^|^0^|^"));
    send_messages_to_httpserver(state, "/tmp/records", 1);
    EXPECT_TRUE(logged("recvlivelog: TCP send was successful")) << all_logs();
    EXPECT_FALSE(logged("DELIVERY FAILED"));
}

TEST_F(RelayPayload, NoHostName) {
    sms_per_modem(state, 1, RECORD);
    EXPECT_TRUE(logged("faillog: FAILED: HOSTNAME Not Configured for modem 1\n"));
    EXPECT_TRUE(logged("faillog: FROM:+4915112345\nDATE:21/12/20\nTIME:10:11:12\nSMS:a&lt;b 50&#37;&amp;c"));
    write_file("/tmp/records", record_file_entry(RECORD + "0^|^"));
    send_messages_to_httpserver(state, "/tmp/records", 1);
    EXPECT_TRUE(logged("recvfaillog: NON-POLLING RECEIVE API DELIVERY FAILED:HOSTNAME  Not Configured."));
}

TEST_F(RelayPayload, PasswordMaskedInLogsButSent) {
    LoopbackServer server({{"HTTP/1.1 500 Oops\r\n"}});
    point_at(server);
    state.target.authentication = 1;
    state.target.username = "us";
    state.target.password = "s3cret";
    write_file("/tmp/records", record_file_entry("1^|^+1^|^d^|^t^|^m^|^0^|^"));
    send_messages_to_httpserver(state, "/tmp/records", 1);
    EXPECT_NE(server.requests().at(0).find("username=us&password=s3cret&XMLDATA="), std::string::npos);
    EXPECT_TRUE(logged("password=****&XMLDATA="));
    EXPECT_FALSE(logged("s3cret")) << all_logs();
}

}  // namespace
}  // namespace gw::postrelay::test
