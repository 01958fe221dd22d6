#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "gui_fixture.h"

namespace gw::test {
namespace {

using msghub::RESPONSE_FILE;

TEST(GuiFields, NextFieldTakesTheTextBeforeTheDelimiter) {
    msghub::ParseCgi state;
    struct Case {
        std::string text, delimiter;
        std::optional<std::string> field;
        std::string rest;
    } cases[] = {
        {"get-sms phone_book 1^|^", " ", "get-sms", "phone_book 1^|^"},
        {"Ann^|^555^|^", "^|^", "Ann", "555^|^"},
        {"^|^x^|^", "^|^", "", "x^|^"},  // an empty field is not a missing one
        {"555", "^|^", std::nullopt, "555"},
        {"", " ", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        state.field = "previous";
        EXPECT_EQ(msghub::next_field(state, c.text, c.delimiter), c.rest) << c.text;
        EXPECT_EQ(state.field, c.field) << c.text;
    }
}

TEST(GuiFields, SplitFieldCutsTheSourceAtThePattern) {
    struct Case {
        std::optional<std::string> source;
        std::string pattern;
        std::optional<std::string> rest;
        std::string destination;
    } cases[] = {
        {"a-b-c", "-", "b-c", "a"},
        {"abc-", "-", std::nullopt, "abc"},  // one character at the very end
        {"ab^|^", "^|^", "", "ab"},
        {"abc", "-", std::nullopt, ""},
        {std::nullopt, "-", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        std::string destination = "old";
        const auto rest = msghub::split_field(c.source ? std::optional<std::string_view>(*c.source) : std::nullopt,
                                              c.pattern, destination);
        EXPECT_EQ(rest ? std::optional<std::string>(std::string(*rest)) : std::nullopt, c.rest) << c.source.value_or("-");
        EXPECT_EQ(destination, c.destination) << c.source.value_or("-");
    }
}

// A GUI session in name order: each command, its reply and (when given)
// the response file it leaves.
TEST_F(GuiTest, AddressBookSessionRepliesAsTheGuiExpects) {
    const std::string file = RESPONSE_FILE;
    struct Step {
        std::string command, reply;
        std::optional<std::string> response = std::nullopt;
    } steps[] = {
        {"save-address-book", "Invalid String to Parse"},
        {"bogus-word x", "ERROR"},
        {"get-sms phone_book 1^|^", file, trailer(0)},
        {"get-sms unknown 1^|^", "ERROR"},
        {"get-sms phone_book", "Invalid String to Parse"},
        {"add-sms phone_book Ann Lee^|^555^|^neighbour^|^", "SUCCESS"},
        {"add-sms phone_book ann lee^|^555^|^again^|^", "ERROR:Duplicates exits already"},
        {"add-sms phone_book Carl^|^557^|^", "Invalid String to Parse"},
        {"add-sms groups Friends^|^", "SUCCESS"},  // a group without members
        {"add-sms groups friends^|^", "ERROR:Group Already exists with the name"},
        {"add-sms phone_book Bob^|^556^|^^|^Friends^|^", "SUCCESS"},
        {"add-sms phone_book Cy^|^558^|^^|^Nogroup^|^", "ERROR:Group name doesnot exist"},
        {"add-sms group Friends^|^Ann Lee^|^555^|^", "SUCCESS"},
        {"add-sms group Friends^|^Ann Lee^|^999^|^", "ERROR"},
        {"add-sms group Friends^|^Ann Lee^|^555^|^", "ERROR:Contact is already in the group"},
        {"add-sms groups Twice^|^Ann Lee^|^555^|^Ann Lee^|^555^|^", "ERROR:Contact is already in  the group"},
        {"del-sms groups Twice^|^", "SUCCESS"},
        {"get-sms group Friends^|^1^|^", file, entry("Ann Lee", "555", "neighbour") + entry("Bob", "556") + trailer(2)},
        {"get-sms group Friends^|^x^|^1^|^", file, entry("Ann Lee", "555", "neighbour") + entry("Bob", "556") + trailer(2)},
        {"get-sms group Nobody^|^1^|^", "SUCCESS", trailer(0)},
        {"get-sms groups ", file, "Friends\nMAX_ELEMENTS=1\n"},
        {"get-sms total-entries phone_book^|^", "3"},
        {"get-sms total-entries groups^|^", "1"},
        {"get-sms total-entries trigger^|^ctrl_data^|^", "5"},
        {"get-sms total-entries trigger^|^other^|^", "ERROR"},
        {"get-sms phone_number 556^|^", file, "Bob^|^556^|^^|^\n"},
        {"get-sms phone_number 000^|^", "ERROR"},
        {"get-sms phone_book a^|^1^|^", file, entry("Ann Lee", "555", "neighbour") + trailer(1)},
        {"get-sms phone_book Ax^|^0^|^", "ERROR:Search is Unsuccesful."},
        {"get-sms phone_book Z^|^1^|^", "ERROR"},
        {"edit-sms phone_book Bob^|^556^|^Bob^|^556^|^new text^|^", "SUCCESS"},
        {"edit-sms phone_book Bob^|^556^|^Bobby^|^559^|^moved^|^", "SUCCESS"},
        {"get-sms group Friends^|^1^|^", file, entry("Ann Lee", "555", "neighbour") + entry("Bobby", "559", "moved") + trailer(2)},
        {"edit-sms phone_book Bobby^|^559^|^Ann Lee^|^555^|^x^|^", "ERROR:Edit Failed"},
        {"edit-sms phone_book Nobody^|^1^|^Nobody^|^1^|^x^|^", "ERROR:Edit Failed"},
        {"edit-sms phone_book Bobby^|^559^|^Bob^|^", "ERROR"},
        {"edit-sms phone_book", "ERROR"},
        {"edit-sms groups Friends^|^Pals^|^", "SUCCESS"},
        {"edit-sms groups Nope^|^Other^|^", "ERROR:Group Doesnot Exist"},
        {"del-sms group Pals^|^Ann Lee^|^555^|^", "SUCCESS"},
        {"del-sms group Nope^|^Ann Lee^|^555^|^", "ERROR:Search is Insucessfull"},
        {"get-sms group Pals^|^1^|^", file, entry("Bobby", "559", "moved") + trailer(1)},
        {"del-sms phone_book Nobody^|^1^|^", "ERROR:Element Not Found"},
        {"del-sms phone_book Carl^|^557^|^Ann Lee^|^555^|^", "ERROR:Element Not Found"},
        {"del-sms phone_book Ann Lee^|^555^|^", "SUCCESS"},
        {"add-sms groups Team^|^[null]^|^", "SUCCESS"},
        {"get-sms group Team^|^1^|^", file, entry("Bobby", "559", "moved") + entry("Cy", "558") + trailer(2)},
        {"del-sms groups Pals^|^Team^|^", "SUCCESS"},
        {"get-sms total-entries groups^|^", "0"},
        {"del-sms", "Invalid String to Parse"},
        {"del-sms ", "ERROR"},
        {"save-address-book ^|^", "SUCCESS"},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(run(s.command), s.reply) << s.command;
        if (s.response) {
            EXPECT_EQ(response(), *s.response) << s.command;
        }
    }
    EXPECT_EQ(read_file(fx.book.paths.file("Address_Book")), "Bobby^|^559^|^moved^|^^|^\nCy^|^558^|^^|^^|^\n");
}

// A full /var: a listing that could not be written whole is refused, not
// handed to the GUI as the complete one.
TEST_F(GuiTest, ListingThatCannotBeWrittenRepliesError) {
    EXPECT_EQ(run("add-sms groups Friends^|^"), "SUCCESS");
    EXPECT_EQ(run("add-sms phone_book Ann^|^555^|^^|^Friends^|^"), "SUCCESS");
    state.response_file = "/dev/full";
    for (const char* command : {"get-sms phone_book 1^|^", "get-sms phone_book A^|^1^|^", "get-sms phone_number 555^|^",
                                "get-sms groups ", "get-sms group Friends^|^1^|^", "get-sms group Nobody^|^1^|^"})
        EXPECT_EQ(run(command), "ERROR") << command;
}

TEST_F(GuiTest, PagesOfTenWithTheBookTotal) {
    for (int i = 0; i < 15; ++i) fx.add("Name" + std::to_string(10 + i), std::to_string(100 + i));
    std::string second_page;
    for (int i = 10; i < 15; ++i) second_page += entry("Name" + std::to_string(10 + i), std::to_string(100 + i));
    EXPECT_EQ(run("get-sms phone_book 11^|^"), RESPONSE_FILE);
    EXPECT_EQ(response(), second_page + trailer(15));
    EXPECT_EQ(run("get-sms phone_book 30^|^"), RESPONSE_FILE);
    EXPECT_EQ(response(), trailer(15));

    // Later pages of a search report the total of its first page.
    EXPECT_EQ(run("get-sms phone_book Name1^|^1^|^"), RESPONSE_FILE);
    EXPECT_EQ(response().substr(response().size() - trailer(10).size()), trailer(10));
    EXPECT_EQ(run("get-sms phone_book Name^|^11^|^"), RESPONSE_FILE);
    EXPECT_EQ(response(), second_page + trailer(10));
}

TEST_F(GuiTest, NumberKeyedBookEditsAndDeletesByNumber) {
    msghub::addressbook_set_sort_mode(fx.book, true);
    EXPECT_EQ(run("add-sms groups G^|^"), "SUCCESS");
    EXPECT_EQ(run("add-sms phone_book Ann^|^0123^|^d^|^G^|^"), "SUCCESS");
    EXPECT_EQ(run("add-sms phone_book Ann^|^123^|^d^|^"), "SUCCESS");  // another key
    EXPECT_EQ(run("edit-sms phone_book Ann^|^0123^|^Ann^|^0999^|^d^|^"), "SUCCESS");
    EXPECT_EQ(contacts(fx.book), (std::vector<std::string>{"Ann/0999", "Ann/123"}));
    EXPECT_EQ(members(fx.book, fx.book.groups.front()), (std::vector<std::string>{"Ann/0999"}));
    EXPECT_EQ(run("get-sms phone_book 09^|^1^|^"), RESPONSE_FILE);
    EXPECT_EQ(response(), entry("Ann", "0999", "d") + trailer(1));
    EXPECT_EQ(run("del-sms phone_book Ann^|^0999^|^"), "SUCCESS");
    EXPECT_EQ(contacts(fx.book), (std::vector<std::string>{"Ann/123"}));
    EXPECT_TRUE(fx.book.groups.front().members.empty());
}

TEST_F(GuiTest, FullBookRefusesAnAddButStillEdits) {
    for (int i = 0; i < msghub::ADDRESSBOOK_MAX_ENTRIES; ++i) fx.add("n" + std::to_string(i), std::to_string(i));
    EXPECT_EQ(run("add-sms phone_book New^|^1^|^^|^"),
              "ERROR:Maximum of 20,000 entries in Address Book has reached");
    EXPECT_EQ(fx.book.result_text, "Exceeded MAX Limit");
    EXPECT_EQ(run("edit-sms phone_book n5^|^5^|^renamed^|^5^|^x^|^"), "SUCCESS");
    EXPECT_EQ(fx.book.entry_count, msghub::ADDRESSBOOK_MAX_ENTRIES);
    EXPECT_NE(fx.find("renamed", "5"), nullptr);
    EXPECT_EQ(fx.find("n5", "5"), nullptr);
}

TEST_F(GuiTest, ResortAndSaveRestoreTheBook) {
    run("add-sms groups G^|^");
    run("add-sms phone_book Ann^|^555^|^two\nlines^|^G^|^");
    EXPECT_EQ(run("sort-address-book sort 1?x=y^|^"), "SUCCESS");
    EXPECT_TRUE(fx.book.sort_by_number());
    EXPECT_EQ(run("sort-address-book sort 1^|^"), "ERROR");
    EXPECT_EQ(run("sort-address-book 0^|^"), "SUCCESS");
    EXPECT_EQ(run("save-address-book ^|^"), "SUCCESS");
    restart();
    ASSERT_EQ(contacts(fx.book), (std::vector<std::string>{"Ann/555"}));
    EXPECT_EQ(fx.book.records.begin()->description, "two\nlines");
    EXPECT_EQ(members(fx.book, fx.book.groups.front()), (std::vector<std::string>{"Ann/555"}));
}

TEST_F(GuiTest, TriggerObjects) {
    const auto& tf = addressbook::trigger_files();
    std::ofstream(tf.ctrl) << record("enc=0^|^ADD^|^ADDENTRY^|^NO^|^");
    struct Step {
        std::string command, reply;
    } steps[] = {
        {"add-sms trigger sms enc=0^|^2^|^Meet^|^at six^|^Friends]|[^|^NO^|^[null]]|[^|^", "SUCCESS"},
        {"add-sms trigger sms enc=0^|^2^|^MEET^|^other^|^Friends]|[^|^NO^|^[null]]|[^|^",
         "ERROR:Broadcast Trigger Already Exists."},
        {"add-sms trigger sms enc=0^|^2^|^Short^|^", "ERROR"},
        {"add-sms trigger sms ", "Invalid String to Parse"},
        {"add-sms trigger sms enc=4^|^1^|^A&#97;^|^x^|^[null]]|[^|^NO^|^[null]]|[^|^", "SUCCESS"},
        {"get-sms total-entries trigger^|^sms^|^", "2"},
        {"get-sms trigger sms^|^", "/var/config/trigger_broadcast"},
        {"get-sms trigger auth-list^|^", "/var/config/authenticate_list"},
        {"get-sms trigger other^|^", "ERROR"},
        {"edit-sms trigger sms 1^|^enc=0^|^3^|^Meet^|^at seven^|^Friends]|[^|^NO^|^[null]]|[^|^", "ERROR: SUCCESS"},
        {"edit-sms trigger sms 2^|^enc=0^|^3^|^meet^|^dup^|^[null]]|[^|^NO^|^[null]]|[^|^",
         "ERROR: ERROR:Broadcast Trigger Already Exists."},
        {"del-sms trigger sms 2^|^", "SUCCESS"},
        {"del-sms trigger sms 9^|^", "ERROR"},
        {"del-sms trigger sms ", "ERROR"},
        {"add-sms trigger preconf_sms enc=0^|^Hello^|^Friends]|[^|^", "SUCCESS"},
        {"add-sms trigger preconf_sms enc=0^|^hello^|^[null]]|[^|^", "ERROR:Pre Configured message already exists."},
        {"edit-sms trigger preconf_sms 1^|^enc=0^|^Hi^|^Friends]|[^|^", "ERROR: SUCCESS"},
        {"get-sms total-entries trigger^|^preconf_sms^|^", "1"},
        {"del-sms trigger preconf_sms 7^|^", "ERROR"},
        {"add-sms trigger ctrl_data enc=0^|^", "ERROR"},
        {"edit-sms trigger ctrl_data enc=0^|^Add Number to Address Book^|^NEW^|^YES^|^", "ERROR: SUCCESS"},
        {"add-sms trigger auth-list Ann^|^555^|^", "SUCCESS"},
        {"add-sms trigger auth-list ann^|^555^|^", "Authenticate user already exists."},
        {"add-sms trigger auth-list", "Invalid String to Parse"},
    };
    for (const auto& s : steps) EXPECT_EQ(run(s.command), s.reply) << s.command;
    EXPECT_EQ(slurp(tf.ctrl), record("enc=0^|^NEW^|^ADDENTRY^|^YES^|^"));
    EXPECT_EQ(slurp(tf.broadcast), record("enc=0^|^3^|^Meet^|^at seven^|^Friends]|[^|^NO^|^[null]]|[^|^"));

    // Contact and group changes reach the trigger files.
    run("add-sms groups Friends^|^");
    run("add-sms phone_book Ann^|^555^|^^|^");
    EXPECT_EQ(run("edit-sms trigger sms 1^|^enc=0^|^3^|^Meet^|^at seven^|^Friends]|[^|^YES^|^Ann]|[555]|[^|^"),
              "ERROR: SUCCESS");
    EXPECT_EQ(run("edit-sms groups Friends^|^Pals^|^"), "SUCCESS");
    EXPECT_EQ(run("edit-sms phone_book Ann^|^555^|^Anna^|^555^|^^|^"), "SUCCESS");
    EXPECT_EQ(slurp(tf.broadcast), record("enc=0^|^3^|^Meet^|^at seven^|^Pals]|[^|^YES^|^Anna]|[555]|[^|^"));
    EXPECT_EQ(slurp(tf.authlist), record("Anna^|^555^|^"));
    EXPECT_EQ(run("del-sms phone_book Anna^|^555^|^"), "SUCCESS");
    EXPECT_EQ(run("del-sms groups Pals^|^"), "SUCCESS");
    EXPECT_EQ(slurp(tf.broadcast), record("enc=0^|^3^|^Meet^|^at seven^|^^|^NO^|^[null]]|[^|^"));
    EXPECT_EQ(slurp(tf.authlist), "");
    EXPECT_EQ(slurp(tf.preconf), record("enc=0^|^Hi^|^[null]]|[^|^"));
}

TEST_F(GuiTest, SettingsAndDeviceCommandsReachTheServer) {
    struct Step {
        std::string command, reply, call;
    } steps[] = {
        {"sms-modem-reset 1", "DONE", "reset:1"},
        {"sms-jobs-cancel 2", "DONE", "cancel:2"},
        {"set-sms-http set-sms-status enable ", "DONE", "http:set-sms-status enable |Invalid String to Parse"},
        {"get-sms international-dialing dialing^|^", "DONE", "get-intl:dialing"},
        {"add-sms international-dialing max-digits^|^12^|^", "DONE", "add-intl:max-digits=12"},
        {"add-sms modem x AT+CSQ 1", "DONE", "modem:x AT+CSQ 1"},
    };
    for (const auto& s : steps) {
        device.calls.clear();
        EXPECT_EQ(run(s.command), s.reply) << s.command;
        EXPECT_EQ(device.calls, std::vector<std::string>{s.call}) << s.command;
    }
    state.device = nullptr;
    EXPECT_EQ(run("sms-modem-reset 1"), "ERROR");
}

// Hostile texts get a stated reply and leave the book and files sound.
TEST_F(GuiTest, HostileCommandsAreRefusedOrCut) {
    run("add-sms groups G^|^");
    run("add-sms phone_book Ann^|^555^|^^|^G^|^");
    const std::string long_name(600, 'N');
    const std::string binary("add-sms phone_book \x01\xff\x7f^|^\x02^|^\x80^|^");
    struct Step {
        std::string command, reply;
    } steps[] = {
        {"", "Invalid String to Parse"},
        {"get-sms", "Invalid String to Parse"},
        {"add-sms phone_book ^|^^|^^|^", "SUCCESS"},  // empty name and number are a contact
        {"add-sms phone_book A]|[B^|^1^|^^|^", "ERROR"},
        {"add-sms phone_book A^|^1]|[2^|^^|^", "ERROR"},
        {"add-sms phone_book Line\nBreak^|^1^|^^|^", "ERROR:Duplicates exits already"},
        {"add-sms groups X]|[Y^|^", "ERROR"},
        {"edit-sms groups G^|^X]|[Y^|^", "ERROR"},
        {"edit-sms phone_book Ann^|^555^|^A]|[^|^555^|^^|^", "ERROR:Edit Failed"},
        {"add-sms phone_book " + long_name + "^|^" + long_name + "^|^" + long_name + "^|^", "SUCCESS"},
        {binary, "SUCCESS"},
        {"get-sms phone_book " + long_name + "^|^1^|^", "ERROR:Search is Unsuccesful."},
        {"get-sms phone_book -5^|^", RESPONSE_FILE},
        {"get-sms phone_book 99999999999999^|^", RESPONSE_FILE},
        {"sort-address-book", "Invalid String to Parse"},
        {"sort-address-book x 2^|^", "ERROR"},
        {std::string("get-sms phone_book 1^|^\0junk", 27), RESPONSE_FILE},
    };
    for (const auto& s : steps) EXPECT_EQ(run(s.command), s.reply) << s.command;
    EXPECT_NE(fx.find(std::string(49, 'N'), std::string(49, 'N')), nullptr);
    EXPECT_EQ(fx.find(std::string(49, 'N'), std::string(49, 'N'))->description, std::string(199, 'N'));
    EXPECT_EQ(group_names(fx.book), std::vector<std::string>{"G"});
    EXPECT_EQ(run("save-address-book ^|^"), "SUCCESS");
    restart();
    EXPECT_EQ(fx.book.entry_count, 4);
    EXPECT_EQ(members(fx.book, fx.book.groups.front()), (std::vector<std::string>{"Ann/555"}));
}

}  // namespace
}  // namespace gw::test
