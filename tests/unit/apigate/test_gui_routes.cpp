// The GUI endpoints against msghub's own parser and importer: the exact
// commands and files of each good request, hostile values refused before
// anything is sent or written, and the files read back as JSON.
#include <sys/stat.h>

#include "gui_records.h"
#include "gui_test_support.h"

namespace gw::apigate::test {
namespace {

using gw::test::read_file;

// Builds one msghub record: its length, ^|^, then the body. The length also counts those 3
// delimiter characters, so the 12 of Rob^|^557^|^ give 15^|^Rob^|^557^|^.
std::string record(const std::string& body) { return std::to_string(body.size() + 3) + "^|^" + body; }

class GuiTriggers : public GuiFixture {};

TEST_F(GuiTriggers, BroadcastTriggersRoundTripThroughTheFile) {
    // Texts inside the GSM tables go as typed with enc=0. The YES marks the trigger as restricted,
    // here because senders are given, and each list element is followed by ]|[.
    const auto add = call("POST", "triggers",
                          R"({"keyword":"Meet","message":"at six","priority":3,"groups":["Friends","Work"],)"
                          R"("senders":[{"name":"Bob","number":"556"}]})");
    ASSERT_EQ(add.status, 201) << add.body;
    EXPECT_EQ(hub.payloads().back(),
              "add-sms trigger sms enc=0^|^3^|^Meet^|^at six^|^Friends]|[Work]|[^|^YES^|^Bob]|[556]|[^|^");
    // Outside the GSM tables: the references form, read back as the same text.
    ASSERT_EQ(call("POST", "triggers", R"({"keyword":"Привет","message":"A & B €"})").status, 201);
    // With the optional members left out the priority becomes 2, both lists carry the null marker
    // and the restriction is NO. The ampersand goes as a reference too, though it lies inside the
    // GSM tables, because the whole text takes one form.
    EXPECT_EQ(hub.payloads().back(),
              "add-sms trigger sms enc=4^|^2^|^&#1055;&#1088;&#1080;&#1074;&#1077;&#1090;^|^A &#38; B &#8364;^|^"
              "[null]]|[^|^NO^|^[null]]|[^|^");
    const auto list = call("GET", "triggers");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.body,
              R"({"triggers":[{"id":1,"priority":3,"keyword":"Meet","message":"at six","groups":["Friends","Work"],)"
              R"("restricted":true,"senders":[{"name":"Bob","number":"556"}]},)"
              R"({"id":2,"priority":2,"keyword":"Привет","message":"A & B €","groups":[],"restricted":false,)"
              R"("senders":[]}],"actions":[]})");

    // Keywords are compared regardless of case, so MEET clashes with Meet.
    EXPECT_EQ(call("POST", "triggers", R"({"keyword":"MEET","message":"x"})").status, 409);
    // A change replaces the whole trigger: priority, groups and senders are not in the body and
    // fall back to their defaults.
    ASSERT_EQ(call("PUT", "triggers/1", R"({"keyword":"Meet","message":"at seven"})").status, 200);
    EXPECT_EQ(hub.payloads().back(), "edit-sms trigger sms 1^|^enc=0^|^2^|^Meet^|^at seven^|^[null]]|[^|^NO^|^[null]]|[^|^");
    EXPECT_EQ(call("PUT", "triggers/2", R"({"keyword":"meet","message":"y"})").status, 409);
    const std::size_t before = sent();
    // Ids start at 1 and must be plain numbers of existing records; 3 is one past the end.
    for (const char* id : {"3", "0", "-1", "1x", "99999"}) EXPECT_EQ(call("DELETE", std::string("triggers/") + id).status, 404) << id;
    EXPECT_EQ(sent(), before + 5);  // each looked at the file, none sent a delete
    ASSERT_EQ(call("DELETE", "triggers/1").status, 200);
    // The record itself holds no id. The references sent earlier are stored as UTF-16 hex: &#1055;
    // has become 041f.
    EXPECT_EQ(file("/var/config/trigger_broadcast"),
              record("enc=4^|^2^|^041f04400438043204350442^|^00410020002600200042002020ac^|^[null]]|[^|^NO^|^[null]]|[^|^"));
}

TEST_F(GuiTriggers, HostileValuesAreRefusedBeforeAnythingIsSent) {
    // The record and list delimiters may not appear in a value, nor may control characters. A
    // message ending in ^| would be misread: with the delimiter after it the record holds ^|^|^,
    // which splits two characters early and leaves |^ at the front of the next field. Other bodies
    // fail on priority 4, a keyword of 50 characters, an unknown member or a missing one.
    const std::vector<std::string> bodies = {
        R"({"keyword":"a^|^b","message":"m"})",           R"({"keyword":"a]|[b","message":"m"})",
        R"({"keyword":"a)|(b","message":"m"})",           R"({"keyword":"k","message":"line\nbreak"})",
        R"({"keyword":"k","message":"ends ^|"})",         R"({"keyword":"","message":"m"})",
        R"({"keyword":"k","message":"m","groups":["a]|[b"]})", R"({"keyword":"k","message":"m","groups":[" x"]})",
        R"({"keyword":"k","message":"m","senders":[{"name":"x","number":"12a"}]})",
        R"({"keyword":"k","message":"m","senders":[{"name":"x^|^","number":"12"}]})",
        R"({"keyword":"k","message":"m","priority":4})",   R"({"keyword":"k","message":"m","extra":1})",
        R"({"keyword":"k\u0000","message":"m"})",          std::string(R"({"keyword":")") + std::string(50, 'k') + R"(","message":"m"})",
        R"({"keyword":"k","message":"\u007f"})",           R"({"keyword":"k"})", "{", "[]"};
    for (const auto& b : bodies) {
        SCOPED_TRACE(b);
        // The count must not move at all, so values are checked before the file is even asked for.
        const std::size_t before = sent();
        EXPECT_EQ(call("POST", "triggers", b).status, 400);
        EXPECT_EQ(sent(), before);
    }
    for (const char* b : {R"({"message":"a^|^b"})", R"({"message":"x\r"})", R"({"message":"x]|[y"})", R"({"message":""})",
                          R"({"message":"m","groups":["a]|[b"]})", R"({"message":"m","groups":"Friends"})"}) {
        const std::size_t before = sent();
        EXPECT_EQ(call("POST", "preconf", b).status, 400) << b;
        // There is no message 1, yet the answer is 400 and not 404: the body is checked before the
        // id.
        EXPECT_EQ(call("PUT", "preconf/1", b).status, 400) << b;
        EXPECT_EQ(sent(), before) << b;
    }
    // An authorised sender needs both a name and a number, and the number may not hold a
    // semicolon.
    for (const char* b : {R"({"name":"a^|^","number":"1"})", R"({"name":"a","number":"1;2"})", R"({"name":"a"})",
                          R"({"name":"a","number":"1","x":1})", R"({"name":"\t","number":"1"})"}) {
        const std::size_t before = sent();
        EXPECT_EQ(call("POST", "authorised", b).status, 400) << b;
        EXPECT_EQ(sent(), before) << b;
    }
    EXPECT_EQ(file("/var/config/trigger_broadcast"), "");
    EXPECT_EQ(file("/var/config/preconf_sms"), "");
}

TEST_F(GuiTriggers, ActionTriggersTakeTheirKeyword) {
    // Two actions with a keyword each: add for ADDENTRY without authentication, del for DELENTRY
    // with it.
    dir.write("var/config/trigger_ctrl", record("enc=0^|^add^|^ADDENTRY^|^NO^|^") + record("enc=0^|^del^|^DELENTRY^|^YES^|^"));
    ASSERT_EQ(call("PUT", "triggers/actions/ADDENTRY", R"({"keyword":"new","authenticate":true})").status, 200);
    EXPECT_EQ(hub.payloads().back(), "edit-sms trigger ctrl_data enc=0^|^ADDENTRY^|^new^|^YES^|^");
    EXPECT_EQ(call("GET", "triggers").body,
              R"({"triggers":[],"actions":[{"action":"ADDENTRY","keyword":"new","authenticate":true},)"
              R"({"action":"DELENTRY","keyword":"del","authenticate":true}]})");
    // The keyword del already belongs to the other action.
    EXPECT_EQ(call("PUT", "triggers/actions/ADDENTRY", R"({"keyword":"del"})").status, 409);
    // An unknown action and a bad keyword are both refused without a command, so the file is not
    // fetched either.
    const std::size_t before = sent();
    EXPECT_EQ(call("PUT", "triggers/actions/REBOOT", R"({"keyword":"x"})").status, 404);
    EXPECT_EQ(call("PUT", "triggers/actions/ADDENTRY", R"({"keyword":"x^|^"})").status, 400);
    EXPECT_EQ(sent(), before);
}

TEST_F(GuiTriggers, PreconfiguredMessages) {
    ASSERT_EQ(call("POST", "preconf", R"({"message":"Hello","groups":["Friends"]})").status, 201);
    EXPECT_EQ(hub.payloads().back(), "add-sms trigger preconf_sms enc=0^|^Hello^|^Friends]|[^|^");
    // The message itself must be unique here, and a difference in case does not make it so.
    EXPECT_EQ(call("POST", "preconf", R"({"message":"HELLO"})").status, 409);
    // As with triggers, groups left out of a change are lost.
    ASSERT_EQ(call("PUT", "preconf/1", R"({"message":"Bye"})").status, 200);
    EXPECT_EQ(hub.payloads().back(), "edit-sms trigger preconf_sms 1^|^enc=0^|^Bye^|^[null]]|[^|^");
    EXPECT_EQ(call("GET", "preconf").body, R"({"messages":[{"id":1,"message":"Bye","groups":[]}]})");
    EXPECT_EQ(call("DELETE", "preconf/2").status, 404);
    ASSERT_EQ(call("DELETE", "preconf/1").status, 200);
    // Deleting the last record leaves the file empty.
    EXPECT_EQ(file("/var/config/preconf_sms"), "");
}

TEST_F(GuiTriggers, AuthorisedSenders) {
    ASSERT_EQ(call("POST", "authorised", R"({"name":"Bob","number":"556"})").status, 201);
    EXPECT_EQ(hub.payloads().back(), "add-sms trigger auth-list Bob^|^556^|^");
    // The name is compared regardless of case, so this is the Bob that exists.
    EXPECT_EQ(call("POST", "authorised", R"({"name":"bob","number":"556"})").status, 409);
    ASSERT_EQ(call("POST", "authorised", R"({"name":"Ann","number":"+4915"})").status, 201);
    // Ann is listed first although Bob was added before her.
    EXPECT_EQ(call("GET", "authorised").body,
              R"({"senders":[{"name":"Ann","number":"+4915"},{"name":"Bob","number":"556"}]})");
    // The query names the entry to change and the body gives its new values. Afterwards there is
    // no Bob with 556, hence the 404 that follows.
    ASSERT_EQ(call("PUT", "authorised", R"({"name":"Rob","number":"557"})", "name=bob&number=556").status, 200);
    EXPECT_EQ(call("DELETE", "authorised", "", "name=Bob&number=556").status, 404);
    // The query is percent-decoded before it is checked: %5E%7C%5E is ^|^ and is refused, and %2B
    // below is the plus sign of Ann's number.
    EXPECT_EQ(call("DELETE", "authorised", "", "name=Ann%5E%7C%5E&number=1").status, 400);
    ASSERT_EQ(call("DELETE", "authorised", "", "name=Ann&number=%2B4915").status, 200);
    EXPECT_EQ(file("/var/config/authenticate_list"), record("Rob^|^557^|^"));
}

TEST_F(GuiTriggers, WrongMethodsUnknownPathsAndFullFilesAreRefused) {
    std::string broadcasts, preconfs;
    // Fills both files with 100 records, so that one more is refused with 409 and id 101 is the
    // first beyond the end.
    for (int i = 0; i < 100; ++i) {
        broadcasts += record("enc=0^|^2^|^k" + std::to_string(i) + "^|^m^|^[null]]|[^|^NO^|^[null]]|[^|^");
        preconfs += record("enc=0^|^m" + std::to_string(i) + "^|^[null]]|[^|^");
    }
    dir.write("var/config/trigger_broadcast", broadcasts);
    dir.write("var/config/preconf_sms", preconfs);
    struct Case {
        const char *method, *path, *body, *query;
        int status;
        std::string message;
    };
    const char* ok = R"({"keyword":"k","message":"m"})";
    // A wrong method is answered with 405 before the empty body is looked at, while a path with
    // too many parts is 404. Trigger 1 exists, so its empty object reaches the check for a
    // keyword; 101 is refused although its body is good.
    for (const Case& c : {
             Case{"GET", "nothing", "", "", 404, "no such endpoint"},
             Case{"GET", "dashboard/x", "", "", 404, "no such endpoint"},
             Case{"POST", "dashboard", "", "", 405, "use GET"},
             Case{"POST", "inbox", "", "", 405, "use GET"},
             Case{"GET", "inbox/clear", "", "", 405, "use POST"},
             Case{"POST", "events", "", "", 405, "use GET"},
             Case{"POST", "contacts.csv", "", "", 405, "use GET"},
             Case{"GET", "contacts/import", "", "", 405, "use POST"},
             Case{"GET", "triggers", "", "x=1", 400, "unknown query parameter x"},
             Case{"PATCH", "triggers", "", "", 405, "use GET or POST"},
             Case{"POST", "triggers", ok, "", 409, "there are 100 broadcast triggers already"},
             Case{"GET", "triggers/1", "", "", 405, "use PUT or DELETE"},
             Case{"PUT", "triggers/101", ok, "", 404, "no such trigger"},
             Case{"PUT", "triggers/1", "{}", "", 400, R"(\"keyword\" is needed)"},
             Case{"GET", "triggers/actions/ADDENTRY", "", "", 405, "use PUT"},
             Case{"PUT", "triggers/actions/ADDENTRY", R"({"keyword":"k","authenticate":1})", "", 400,
                  R"(\"authenticate\" must be true or false)"},
             Case{"PUT", "triggers/x/y", ok, "", 404, "no such endpoint"},
             Case{"GET", "triggers/1/2/3", "", "", 404, "no such endpoint"},
             Case{"PATCH", "preconf", "", "", 405, "use GET or POST"},
             Case{"POST", "preconf", R"({"message":"m"})", "", 409, "there are 100 preconfigured messages already"},
             Case{"GET", "preconf/1", "", "", 405, "use PUT or DELETE"},
             Case{"DELETE", "preconf/101", "", "", 404, "no such preconfigured message"},
             Case{"GET", "preconf/1/2", "", "", 404, "no such endpoint"},
             Case{"GET", "authorised", "", "x=1", 400, "unknown query parameter x"},
             Case{"PATCH", "authorised", "", "", 405, "use GET, POST, PUT or DELETE"},
             Case{"DELETE", "authorised", "", "name=Ann", 400, "name and number are needed"},
             Case{"DELETE", "authorised", "", "name=Ann&number=1&x=2", 400, "unknown query parameter x"},
             Case{"PUT", "authorised", "{}", "name=Ann&number=1", 400, R"(\"name\" is needed)"},
             Case{"PUT", "authorised", R"({"name":"Bo","number":"2"})", "name=Ann&number=1", 404,
                  "no such authorised sender"},
             Case{"POST", "settings", "", "", 405, "use GET"},
             Case{"GET", "settings/log", "", "", 405, "use PUT"},
             Case{"GET", "settings/log/x", "", "", 404, "no such endpoint"},
         }) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
        const auto r = call(c.method, c.path, c.body, c.query);
        EXPECT_EQ(r.status, c.status);
        // The message is searched for in its JSON form, which is why some expected texts hold
        // backslashes before their quotes.
        EXPECT_NE(r.body.find("\"message\":\"" + c.message + "\""), std::string::npos) << r.body;
    }
    // Reading a file goes through msghub as well, so get commands may appear here; an add, edit or
    // delete would fail the check.
    for (const auto& p : hub.payloads()) EXPECT_EQ(p.rfind("get-sms trigger ", 0), 0u) << p;
    EXPECT_EQ(file("/var/config/trigger_broadcast"), broadcasts);
    EXPECT_EQ(file("/var/config/preconf_sms"), preconfs);
}

TEST(GuiRecords, RecordFilesAreReadAsMsghubReadsThem) {
    struct Case {
        std::string text;
        std::size_t records;
        bool truncated;
    };
    const std::string good = record("enc=0^|^a^|^");
    // The good record is 15^|^enc=0^|^a^|^. Reading stops at the first length that is zero, not a
    // number, too large or longer than what is left; records before it are kept and truncated is
    // set. Taking one byte off the end loses the record, as 14 characters then follow the 15.
    for (const Case& c : {Case{"", 0, false}, Case{good + good, 2, false}, Case{good + "0^|^x^|^", 1, true},
                          Case{good + "99^|^short", 1, true}, Case{good + "x", 1, true},
                          Case{"5abc^|^", 0, true}, Case{"99999999999999^|^", 0, true},
                          Case{good.substr(0, good.size() - 1), 0, true}}) {
        SCOPED_TRACE(c.text);
        const RecordFile f = parse_record_file(c.text);
        EXPECT_EQ(f.records.size(), c.records);
        EXPECT_EQ(f.truncated, c.truncated);
    }
    // Broken hex and short records are shown, not fatal.
    EXPECT_EQ(broadcast_json({"enc=2", "9", "zz"}, 4),
              R"({"id":4,"priority":null,"keyword":null,"message":null,"groups":[],"restricted":false,"senders":[]})");
    // The last element needs no closing ]|[ behind it.
    EXPECT_EQ(list_elements("a]|[b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(list_elements("[null]]|["), std::vector<std::string>{});
}

}  // namespace
}  // namespace gw::apigate::test
