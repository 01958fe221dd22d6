// The bodies postrelay sends unchanged (TCP) or form-encoded (HTTP): what
// the customer's server parses, byte for byte.
#include "nonpolling_fixture.h"

namespace gw::inboxkeeper::test {
namespace {

using Bodies = NonpollingFixture;

struct BodyCase {
    const char* name;
    const char* conf;
    const char* target;
    bool sim_number;
    const char* expected;
};

// Entries: +4915112345 "Hello" (enc 1), +4915154321 "Bye" (enc 2).
const BodyCase body_cases[] = {
    {"http_plain_one_entry", "status=enable\nprotocol=1\n", "max_msgs=1\n", false,
     "XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
     "<Response>\r\n"
     "<MessageNotification>\r\n"
     "<ModemNumber>1</ModemNumber>\r\n"
     "<SenderNumber>+4915112345</SenderNumber>\r\n"
     "<Date>26/12/21</Date>\r\n"
     "<Time>10:00:00</Time>\r\n"
     "<Message>Hello</Message>\r\n"
     "</MessageNotification>\r\n"
     "</Response>"},
    {"http_everything_on", "status=enable\nprotocol=1\n",
     "max_msgs=5\nauthentication=1\nusername=alice\npassword=s3cret\nsend-enc=1\nsend_msgindex=1\n", true,
     "username=alice&password=s3cret&XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
     "<Response>\r\n"
     "<Msg_Count>2</Msg_Count>\r\n"
     "<MessageNotification>\r\n"
     "<Message_Index>1</Message_Index>\r\n"
     "<ModemNumber>1:+4917099887766</ModemNumber>\r\n"
     "<SenderNumber>+4915112345</SenderNumber>\r\n"
     "<Date>26/12/21</Date>\r\n"
     "<Time>10:00:00</Time>\r\n"
     "<EncodingFlag>Extended%20ASCII</EncodingFlag>\r\n"
     "<Message>Hello</Message>\r\n"
     "</MessageNotification>\r\n"
     "<MessageNotification>\r\n"
     "<Message_Index>2</Message_Index>\r\n"
     "<ModemNumber>1:+4917099887766</ModemNumber>\r\n"
     "<SenderNumber>+4915154321</SenderNumber>\r\n"
     "<Date>26/12/21</Date>\r\n"
     "<Time>10:00:01</Time>\r\n"
     "<EncodingFlag>Unicode</EncodingFlag>\r\n"
     "<Message>Bye</Message>\r\n"
     "</MessageNotification>\r\n"
     "</Response>"},
    {"http_index_off_encoding_on", "status=enable\n", "max_msgs=5\nsend-enc=1\nsend_msgindex=0\nauthentication=0\n",
     false,
     "XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
     "<Response>\r\n"
     "<MessageNotification>\r\n"
     "<ModemNumber>1</ModemNumber>\r\n"
     "<SenderNumber>+4915112345</SenderNumber>\r\n"
     "<Date>26/12/21</Date>\r\n"
     "<Time>10:00:00</Time>\r\n"
     "<EncodingFlag>Extended%20ASCII</EncodingFlag>\r\n"
     "<Message>Hello</Message>\r\n"
     "</MessageNotification>\r\n"
     "<MessageNotification>\r\n"
     "<ModemNumber>1</ModemNumber>\r\n"
     "<SenderNumber>+4915154321</SenderNumber>\r\n"
     "<Date>26/12/21</Date>\r\n"
     "<Time>10:00:01</Time>\r\n"
     "<EncodingFlag>Unicode</EncodingFlag>\r\n"
     "<Message>Bye</Message>\r\n"
     "</MessageNotification>\r\n"
     "</Response>"},
    {"tcp_plain_one_entry", "status=enable\nprotocol=0\n", "max_msgs=1\n", false,
     "\r\n"
     "1\r\n+4915112345\r\n26/12/21\r\n10:00:00\r\nHello\r\n"},
    {"tcp_everything_on", "status=enable\nprotocol=0\n",
     "max_msgs=0\nauthentication=1\nusername=alice\npassword=s3cret\nsend-enc=1\nsend_msgindex=1\n", true,
     "alice\r\ns3cret\r\n"
     "Msg_Count: 2\r\n"
     "Msg_Index_1\r\n1:+4917099887766\r\n+4915112345\r\n26/12/21\r\n10:00:00\r\nExtended ASCII\r\nHello\r\n"
     "Msg_Index_2\r\n1:+4917099887766\r\n+4915154321\r\n26/12/21\r\n10:00:01\r\nUnicode\r\nBye\r\n"},
};

class BodyTable : public NonpollingFixture, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyTable, ByteForByteAsStated) {
    const BodyCase& c = GetParam();
    configure(c.conf, c.target);
    if (c.sim_number) write_root("/var/config/mdm0_initstrings", "initstring=ATE0\nsim_number=+4917099887766\n");
    ASSERT_TRUE(undelivered_table_insert(np, 1, "+4915112345", "26/12/21", "10:00:00", "Hello", 1));
    ASSERT_TRUE(undelivered_table_insert(np, 1, "+4915154321", "26/12/21", "10:00:01", "Bye", 2));
    nonpolling_deliver_unread(np);
    ASSERT_EQ(received(), hand_over_request());
    EXPECT_EQ(body(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Bodies, BodyTable, ::testing::ValuesIn(body_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bodies, MarkupInATextIsEscapedForHttpOnly) {
    const std::string text = "a<b & \"c\" 'd' >e";
    for (const auto& [conf, expected] : {std::pair{"status=enable\nprotocol=1\n",
                                                   "<Message>a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt;e</Message>"},
                                         std::pair{"status=enable\nprotocol=0\n", "\r\na<b & \"c\" 'd' >e\r\n"}}) {
        SCOPED_TRACE(conf);
        configure(conf);
        ASSERT_TRUE(undelivered_table_insert(np, 1, "+4915112345", "26/12/21", "10:00:00", text, 0));
        nonpolling_deliver_unread(np);
        ASSERT_EQ(received(), hand_over_request());
        EXPECT_NE(body().find(expected), std::string::npos) << body();
        set_messages_read(np);
    }
    EXPECT_TRUE(keys().empty());
}

TEST_F(Bodies, FullModemNumber) {
    struct Case {
        const char* index;
        const char* file;  // nullptr: no settings file
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"1", "sim_number=+4917012345\n", "1:+4917012345"},
        {"1", "initstring=AT\nsim_number 0170123\n", "1:0170123"},
        {"1", "sim_number=123\n", "1"},  // three characters are not a number
        {"1", "sim_number=\n", "1"},
        {"1", nullptr, "1"},
        {"8", nullptr, "8"},
        {"0", nullptr, std::nullopt},
        {"9", nullptr, std::nullopt},
        {"x", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.index) + " " + (c.file ? c.file : "(none)"));
        ::unlink((root_ + "/var/config/mdm0_initstrings").c_str());
        if (c.file) write_root("/var/config/mdm0_initstrings", c.file);
        EXPECT_EQ(get_full_modem_number(np, c.index), c.expected);
    }
    EXPECT_TRUE(logged("Invalid modem_index: 9"));
}

TEST_F(Bodies, CredentialsAreCutToNinetyNineCharacters) {
    configure("status=enable\n", "authentication=1\nusername=" + std::string(120, 'u') + "\npassword=p\n");
    const NonpollingSettings s = read_nonpolling_settings(np);
    EXPECT_EQ(s.username, std::string(99, 'u'));
    EXPECT_EQ(s.password, "p");
    EXPECT_EQ(s.port, "80");
    EXPECT_EQ(s.protocol, 1);
    EXPECT_EQ(s.max_msgs, 1);
    EXPECT_TRUE(logged("Error Reading Send Encoding Type, setting value to disabled."));
    EXPECT_TRUE(logged("Error Reading Send Message Index, setting value to disabled."));
}

}  // namespace
}  // namespace gw::inboxkeeper::test

namespace gw::inboxkeeper::test {
namespace {

// An XML parser nobody here wrote reads the HTTP document back: well formed,
// the count right, every text as received.
TEST_F(Bodies, AnIndependentXmlParserReadsTheTextsBack) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    configure("status=enable\nprotocol=1\n", "max_msgs=3\nsend_msgindex=1\nsend-enc=1\n");
    const std::string text = "<b>&amp; \"q\" 'a' > \xe4\xf6\xfc";  // ISO-8859-1 umlauts
    for (int enc : {0, 1, 2}) ASSERT_TRUE(undelivered_table_insert(np, 1, "+4915112345", "26/12/21", "10:00:00", text, enc));
    nonpolling_deliver_unread(np);
    ASSERT_EQ(received(), hand_over_request());
    const std::string doc = body();
    ASSERT_EQ(doc.rfind("XMLDATA=", 0), 0u);
    write_root("/doc.xml", doc.substr(8));
    write_root("/expected.txt", text);
    const std::string script =
        "import sys, xml.etree.ElementTree as E\n"
        "r = E.parse(sys.argv[1]).getroot()\n"
        "want = open(sys.argv[2], encoding='iso-8859-1').read()\n"
        "texts = [m.text for m in r.iter('Message')]\n"
        "flags = [f.text for f in r.iter('EncodingFlag')]\n"
        "ok = r.tag == 'Response' and r.find('Msg_Count').text == '3' and texts == [want] * 3\n"
        "ok = ok and flags == ['ASCII', 'Extended%20ASCII', 'Unicode']\n"
        "sys.exit(0 if ok else 1)\n";
    write_root("/check.py", script);
    const std::string command = "/usr/bin/python3 " + root_ + "/check.py " + root_ + "/doc.xml " + root_ + "/expected.txt";
    EXPECT_EQ(std::system(command.c_str()), 0) << doc;
}

}  // namespace
}  // namespace gw::inboxkeeper::test
