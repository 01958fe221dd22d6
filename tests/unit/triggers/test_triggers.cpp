#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "file_text.h"
#include "temp_dir.h"
#include "triggers.h"

using namespace gw::addressbook;
using gw::test::TempDir;
using ::testing::ElementsAre;

namespace {

std::string slurp(const std::string& path) { return gw::test::read_file(path); }

std::string rec(const std::vector<std::string>& fields) { return make_record(fields); }

class Triggers : public ::testing::Test {
protected:
    void SetUp() override {
        saved = trigger_files();
        trigger_files() = {dir.write("trigger_broadcast", ""), dir.write("trigger_ctrl", ""),
                           dir.write("preconf_sms", ""), dir.write("authenticate_list", ""), dir.file("temp_file")};
    }
    void TearDown() override { trigger_files() = saved; }

    std::vector<std::vector<std::string>> fields_of(const std::string& path) {
        std::vector<std::vector<std::string>> out;
        const auto records = read_records(path);
        for (const auto& body : *records) out.push_back(record_fields(body));
        return out;
    }
    static std::string broadcast_body(const std::string& keyword, const std::string& groups = "Friends]|[",
                                      const std::string& senders = "[null]]|[") {
        const std::string flag = senders == "[null]]|[" ? "NO" : "YES";
        return "enc=0^|^2^|^" + keyword + "^|^Meeting at 5^|^" + groups + "^|^" + flag + "^|^" + senders + "^|^";
    }

    TempDir dir;
    TriggerFiles saved;
};

TEST_F(Triggers, RecordsAreLengthPrefixedAndConcatenated) {
    EXPECT_EQ(rec({"Bob", "+123"}), "16^|^Bob^|^+123^|^");
    EXPECT_EQ(record_fields("^|^a^|^^|^b^|^"), (std::vector<std::string>{"a", "", "b"}));
    dir.write("f", "3^|^" "16^|^Bob^|^+123^|^" "0rest");
    const auto records = read_records(dir.file("f"));
    EXPECT_THAT(*records, ElementsAre("^|^", "^|^Bob^|^+123^|^"));
    // A record cut short, or a length that is not a number, ends the file.
    dir.write("g", "16^|^Bob^|^+123^|^" "50^|^short");
    EXPECT_EQ(read_records(dir.file("g"))->size(), 1u);
    dir.write("h", "x16^|^Bob^|^+123^|^");
    EXPECT_TRUE(read_records(dir.file("h"))->empty());
    EXPECT_FALSE(read_records(dir.file("missing")));
    EXPECT_EQ(record_file_count(dir.file("missing")), "ERROR");
    EXPECT_EQ(record_file_count(dir.file("f")), "2");
}

TEST(EncodeTextFields, Encodings) {
    struct Case {
        const char* text;
        int n;
        const char* out;
    } cases[] = {
        {"Hi there", 0, "Hi there"},
        {"Hi", 1, "Hi"},
        {"41;3a;20AC", 2, "0041003a20ac"},
        {"65;58;8364", 3, "0041003a20ac"},
        {"A&#97;", 4, "00410061"},
        {"&#8364;!", 5, "20ac0021"},
        {"&#123456;", 4, "00260023003100320033003400350036003b"},  // over 5 digits: plain bytes
        {"&#;x", 4, "00260023003b0078"},
        {"", 2, ""},
        {"\xe9", 4, "00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_text_fields(c.text, c.n), c.out) << c.text << " " << c.n;
}

TEST_F(Triggers, BroadcastKeywordsAreUniqueIgnoringCase) {
    EXPECT_EQ(broadcast_trigger_add("MEET", broadcast_body("MEET")), "SUCCESS");
    const std::string before = slurp(trigger_files().broadcast);
    EXPECT_EQ(broadcast_trigger_add("meet", broadcast_body("meet")), "ERROR:Broadcast Trigger Already Exists.");
    EXPECT_EQ(slurp(trigger_files().broadcast), before);
    EXPECT_EQ(broadcast_trigger_add("PARTY", broadcast_body("PARTY")), "SUCCESS");
    EXPECT_EQ(before + rec({"enc=0", "2", "PARTY", "Meeting at 5", "Friends]|[", "NO", "[null]]|["}),
              slurp(trigger_files().broadcast));

    // Edit: the record itself may keep its keyword; another's is refused.
    EXPECT_EQ(broadcast_trigger_edit(1, "MEET", broadcast_body("MEET", "Work]|[")), "SUCCESS");
    EXPECT_EQ(fields_of(trigger_files().broadcast)[0][4], "Work]|[");
    EXPECT_EQ(broadcast_trigger_edit(1, "party", broadcast_body("party")), "ERROR:Broadcast Trigger Already Exists.");

    EXPECT_EQ(broadcast_trigger_delete(3), "ERROR");
    EXPECT_EQ(broadcast_trigger_delete(1), "SUCCESS");
    EXPECT_EQ(fields_of(trigger_files().broadcast).size(), 1u);
    EXPECT_EQ(fields_of(trigger_files().broadcast)[0][2], "PARTY");
}

TEST_F(Triggers, HundredthRecordIsTheLast) {
    for (int i = 0; i < 100; ++i) ASSERT_EQ(broadcast_trigger_add("K" + std::to_string(i), broadcast_body("K" + std::to_string(i))), "SUCCESS");
    EXPECT_EQ(broadcast_trigger_add("K100", broadcast_body("K100")), "SUCCESS");
    EXPECT_EQ(record_file_count(trigger_files().broadcast), "100");
    for (int i = 0; i < 100; ++i) ASSERT_EQ(preconf_add("enc=0", "msg " + std::to_string(i), NULL_LIST), "SUCCESS");
    EXPECT_EQ(preconf_add("enc=0", "one more", NULL_LIST), "SUCCESS");
    EXPECT_EQ(record_file_count(trigger_files().preconf), "100");
}

TEST_F(Triggers, MissingFilesAnswerError) {
    trigger_files().broadcast = dir.file("none");
    trigger_files().preconf = dir.file("none");
    trigger_files().authlist = dir.file("none");
    trigger_files().ctrl = dir.file("none");
    EXPECT_EQ(broadcast_trigger_add("A", broadcast_body("A")), "ERROR");
    EXPECT_EQ(broadcast_trigger_delete(1), "ERROR");
    EXPECT_EQ(preconf_add("enc=0", "x", NULL_LIST), "ERROR");
    EXPECT_EQ(authlist_add("A", "1"), "ERROR");
    EXPECT_EQ(action_trigger_edit("enc=0", "ADDENTRY", "ADD", "NO"), "ERROR");
    EXPECT_FALSE(std::ifstream(dir.file("none")).good());
}

TEST_F(Triggers, PreconfiguredMessages) {
    EXPECT_EQ(preconf_add("enc=0", "Running late", "Work]|["), "SUCCESS");
    EXPECT_EQ(preconf_add("enc=0", "RUNNING LATE", NULL_LIST), "ERROR:Pre Configured message already exists.");
    EXPECT_EQ(preconf_add("enc=0", "Call me", NULL_LIST), "SUCCESS");
    EXPECT_EQ(preconf_edit(2, "enc=0", "running late", "Friends]|[^|^"), "ERROR:Pre Configured message already exists.");
    EXPECT_EQ(preconf_edit(2, "enc=0", "Call me now", "Friends]|[^|^"), "SUCCESS");
    EXPECT_THAT(fields_of(trigger_files().preconf)[1], ElementsAre("enc=0", "Call me now", "Friends]|["));
    EXPECT_EQ(preconf_edit(9, "enc=0", "x", "[null]]|[^|^"), "ERROR");

    const std::string before = slurp(trigger_files().preconf);
    EXPECT_EQ(preconf_delete(7), "ERROR");  // 7 of 2: nothing changes
    EXPECT_EQ(slurp(trigger_files().preconf), before);
    EXPECT_EQ(preconf_delete(1), "SUCCESS");
    EXPECT_EQ(record_file_count(trigger_files().preconf), "1");
}

TEST_F(Triggers, ActionTriggers) {
    std::ofstream(trigger_files().ctrl) << rec({"enc=0", "ADD", "ADDENTRY", "YES"}) << rec({"enc=0", "DEL", "DELENTRY", "YES"});
    EXPECT_EQ(action_trigger_edit("enc=0", "Add Number to Address Book", "NEWADD", "NO"), "SUCCESS");
    EXPECT_THAT(fields_of(trigger_files().ctrl)[0], ElementsAre("enc=0", "NEWADD", "ADDENTRY", "NO"));
    const std::string before = slurp(trigger_files().ctrl);
    EXPECT_EQ(action_trigger_edit("enc=0", "ADDENTRY", "DEL", "NO"), "ERROR:Action Trigger already exists.");
    EXPECT_EQ(slurp(trigger_files().ctrl), before);
    EXPECT_EQ(stored_action("Delete a Group"), "DELGROUP");
    EXPECT_EQ(stored_action("DELGROUP"), "DELGROUP");
}

TEST_F(Triggers, AuthorisedSendersStaySortedAndLimited) {
    EXPECT_EQ(authlist_add("bob", "+2"), "SUCCESS");
    EXPECT_EQ(authlist_add("Alice", "+9"), "SUCCESS");
    EXPECT_EQ(authlist_add("Bob", "+1"), "SUCCESS");
    EXPECT_EQ(authlist_add("BOB", "+2"), "Authenticate user already exists.");
    std::vector<std::string> order;
    for (const auto& f : fields_of(trigger_files().authlist)) order.push_back(f[0] + f[1]);
    EXPECT_THAT(order, ElementsAre("Alice+9", "Bob+1", "bob+2"));
    for (int i = 3; i < 20; ++i) ASSERT_EQ(authlist_add("n" + std::to_string(i), "1"), "SUCCESS");
    EXPECT_EQ(authlist_add("zed", "5"), "ERROR:Authenticate users exceeded max limit 20.");
    EXPECT_EQ(record_file_count(trigger_files().authlist), "20");

    EXPECT_EQ(authlist_remove("BOB", "+1"), "SUCCESS");
    EXPECT_EQ(authlist_remove("BOB", "+1"), "ERROR");
    EXPECT_EQ(record_file_count(trigger_files().authlist), "19");
}

TEST_F(Triggers, SenderCleanUpTurnsTheFlagOff) {
    broadcast_trigger_add("ONE", broadcast_body("ONE", "Friends]|[", "Ann]|[+1]|["));
    broadcast_trigger_add("TWO", broadcast_body("TWO", "Friends]|[", "Ann]|[+1]|[Bo]|[+2]|["));
    triggers_replace_sender("Ann]|[+1]|[", std::nullopt, true);
    const auto records = fields_of(trigger_files().broadcast);
    EXPECT_EQ(records[0][5], "NO");
    EXPECT_EQ(records[0][6], "[null]]|[");
    EXPECT_EQ(records[1][5], "YES");
    EXPECT_EQ(records[1][6], "Bo]|[+2]|[");
    triggers_replace_sender("Bo]|[+2]|[", "Bob]|[+2]|[", false);
    EXPECT_EQ(fields_of(trigger_files().broadcast)[1][6], "Bob]|[+2]|[");
}

TEST_F(Triggers, GroupCleanUpRenamesAndRemoves) {
    broadcast_trigger_add("ONE", broadcast_body("ONE", "Friends]|[Work]|["));
    preconf_add("enc=0", "only friends", "Friends]|[");
    preconf_add("enc=0", "both", "Friends]|[Work]|[");
    preconf_add("enc=0", "nobody", NULL_LIST);

    triggers_replace_group("Friends", "Pals", false);
    EXPECT_EQ(fields_of(trigger_files().broadcast)[0][4], "Pals]|[Work]|[");
    EXPECT_EQ(fields_of(trigger_files().preconf)[0][2], "Pals]|[");

    triggers_replace_group("Pals", std::nullopt, true);
    EXPECT_EQ(fields_of(trigger_files().broadcast)[0][4], "Work]|[");
    const auto pre = fields_of(trigger_files().preconf);
    EXPECT_EQ(pre[0][2], "[null]]|[");
    EXPECT_EQ(pre[1][2], "Work]|[");
    EXPECT_EQ(pre[2][2], "[null]]|[");
    triggers_replace_group("Work", std::nullopt, true);
    EXPECT_EQ(fields_of(trigger_files().broadcast)[0][4], "");
}

}  // namespace
