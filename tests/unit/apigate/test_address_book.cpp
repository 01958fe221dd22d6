#include "address_book.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

#include "fake_hub.h"
#include "temp_dir.h"

namespace gw::apigate {
namespace {

namespace fs = std::filesystem;
using test::HubAnswer;

constexpr const char* PATH = "/var/run/RESPONSE_FILE";
constexpr const char* SAVE = "save-address-book ^|^";

std::string entry(const std::string& name, const std::string& number, const std::string& description = "") {
    const std::string body = "^|^" + name + "^|^" + number + "^|^" + description + "^|^";
    return std::to_string(body.size()) + body;
}
std::string trailer(long count) {
    const std::string body = "^|^MAX_ELEMENTS=" + std::to_string(count);
    return std::to_string(body.size()) + body;
}
std::string listing(long from, long to, long total) {
    std::string out;
    for (long i = from; i <= to; ++i) out += entry("C" + std::to_string(i), "+49" + std::to_string(i));
    return out + trailer(total);
}
HubAnswer path_with(std::string file) { return test::answer(PATH, std::move(file)); }
HubAnswer says(std::string reply) { return test::answer(std::move(reply)); }

// msghub played from a table: each command gets its answers in turn (the
// last one again when they run out); an unscripted command gets no answer.
class Hub {
public:
    Hub() : hub_(root_str()) {
        fs::create_directories(dir_.file("var/run"));
        hub_.script([this](const std::string& payload) {
            std::lock_guard lock(mutex_);
            auto it = answers_.find(payload);
            if (it == answers_.end() || it->second.empty()) return test::answer(std::nullopt);
            HubAnswer a = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
            return a;
        });
    }
    void on(const std::string& command, std::vector<HubAnswer> answers) {
        std::lock_guard lock(mutex_);
        answers_[command] = std::deque<HubAnswer>(answers.begin(), answers.end());
    }
    std::vector<std::string> commands() const { return hub_.payloads(); }
    int port() const { return hub_.port(); }
    std::string root() const { return root_str(); }

private:
    std::string root_str() const {
        std::string r = dir_.file("");
        r.pop_back();
        return r;
    }
    test::TempDir dir_;
    std::mutex mutex_;
    std::map<std::string, std::deque<HubAnswer>> answers_;
    test::FakeHub hub_;  // last: its thread ends before the table goes
};

constexpr int SHORT_TIMEOUT_MS = 300;

// 0 for a result, else the error's HTTP status.
template <class T>
int http_of(const Result<T>& r) {
    return std::holds_alternative<ApiError>(r) ? std::get<ApiError>(r).http_status : 0;
}

const ContactRef ANN{"Ann", "+491"};
const Contact ANN_C{"Ann", "+491", "friend"};
const std::string ANN_NUMBER_SEARCH = "get-sms phone_number +491^|^";
const std::string TEAM_PAGE = "get-sms group Team^|^1^|^";

struct ChangeRow {
    const char* name;
    std::function<int(AddressBook&)> call;
    std::vector<std::pair<std::string, std::vector<HubAnswer>>> hub;
    int http;
    std::vector<std::string> commands;  // exactly what goes to msghub, in order
};

void PrintTo(const ChangeRow& row, std::ostream* os) { *os << row.name; }

class Changes : public ::testing::TestWithParam<ChangeRow> {};

TEST_P(Changes, SendTheCommandsAndMapTheReplies) {
    const ChangeRow& row = GetParam();
    Hub hub;
    for (const auto& [command, answers] : row.hub) hub.on(command, answers);
    hub.on(SAVE, {says("SUCCESS")});
    HubLink link(hub.port(), SHORT_TIMEOUT_MS);
    AddressBook book(link, hub.root());
    EXPECT_EQ(row.call(book), row.http);
    EXPECT_EQ(hub.commands(), row.commands);
}

const std::string ANN_FOUND = "Ann^|^+491^|^friend^|^\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Changes,
    ::testing::Values(
        ChangeRow{"add_contact_into_group",
                  [](AddressBook& b) { return http_of(b.add_contact(ANN_C, {"Team"})); },
                  {{TEAM_PAGE, {path_with(trailer(0))}},
                   {"add-sms phone_book Ann^|^+491^|^friend^|^", {says("SUCCESS")}},
                   {"add-sms group Team^|^Ann^|^+491^|^", {says("SUCCESS")}}},
                  0,
                  {TEAM_PAGE, "add-sms phone_book Ann^|^+491^|^friend^|^", "add-sms group Team^|^Ann^|^+491^|^", SAVE}},
        ChangeRow{"add_contact_duplicate",
                  [](AddressBook& b) { return http_of(b.add_contact(ANN_C)); },
                  {{"add-sms phone_book Ann^|^+491^|^friend^|^", {says("ERROR:Duplicates exits already")}}},
                  409,
                  {"add-sms phone_book Ann^|^+491^|^friend^|^"}},
        ChangeRow{"add_contact_book_full",
                  [](AddressBook& b) { return http_of(b.add_contact(ANN_C)); },
                  {{"add-sms phone_book Ann^|^+491^|^friend^|^",
                    {says("ERROR:Maximum of 20,000 entries in Address Book has reached")}}},
                  507,
                  {"add-sms phone_book Ann^|^+491^|^friend^|^"}},
        ChangeRow{"add_contact_unknown_group",
                  [](AddressBook& b) { return http_of(b.add_contact(ANN_C, {"Team"})); },
                  {{TEAM_PAGE, {says("SUCCESS")}}},
                  404,
                  {TEAM_PAGE}},
        ChangeRow{"add_contact_no_answer", [](AddressBook& b) { return http_of(b.add_contact(ANN_C)); }, {}, 503,
                  {"add-sms phone_book Ann^|^+491^|^friend^|^"}},
        ChangeRow{"add_contact_plain_error",
                  [](AddressBook& b) { return http_of(b.add_contact(ANN_C)); },
                  {{"add-sms phone_book Ann^|^+491^|^friend^|^", {says("ERROR")}}},
                  500,
                  {"add-sms phone_book Ann^|^+491^|^friend^|^"}},
        ChangeRow{"unclean_fields_never_leave",
                  [](AddressBook& b) {
                      for (const Contact& c : {Contact{"A^|^B", "1", ""}, Contact{"Ann", "1", "x^|"},
                                               Contact{"[null]", "1", ""}, Contact{"Ann", "", ""},
                                               Contact{"An\nn", "1", ""}, Contact{"Ann", "1", "a]|[b"}, Contact{"A)|(n", "1", ""},
                                               Contact{std::string(50, 'a'), "1", ""}})
                          if (http_of(b.add_contact(c)) != 400) return 0;
                      return http_of(b.add_group("x^|^"));
                  },
                  {},
                  400,
                  {}},
        ChangeRow{"edit_contact",
                  [](AddressBook& b) { return http_of(b.edit_contact(ANN, Contact{"Ann Lee", "+492", "new"})); },
                  {{"edit-sms phone_book Ann^|^+491^|^Ann Lee^|^+492^|^new^|^", {says("SUCCESS")}}},
                  0,
                  {"edit-sms phone_book Ann^|^+491^|^Ann Lee^|^+492^|^new^|^", SAVE}},
        ChangeRow{"edit_contact_missing",
                  [](AddressBook& b) { return http_of(b.edit_contact(ANN, Contact{"Bo", "+492", ""})); },
                  {{"edit-sms phone_book Ann^|^+491^|^Bo^|^+492^|^^|^", {says("ERROR:Edit Failed")}},
                   {ANN_NUMBER_SEARCH, {says("ERROR")}}},
                  404,
                  {"edit-sms phone_book Ann^|^+491^|^Bo^|^+492^|^^|^", ANN_NUMBER_SEARCH}},
        ChangeRow{"edit_contact_new_pair_taken",
                  [](AddressBook& b) { return http_of(b.edit_contact(ANN, Contact{"Bo", "+492", ""})); },
                  {{"edit-sms phone_book Ann^|^+491^|^Bo^|^+492^|^^|^", {says("ERROR:Edit Failed")}},
                   {ANN_NUMBER_SEARCH, {path_with("Bob^|^+491^|^^|^\nann^|^+491^|^two\nlines^|^\n")}}},
                  409,
                  {"edit-sms phone_book Ann^|^+491^|^Bo^|^+492^|^^|^", ANN_NUMBER_SEARCH}},
        ChangeRow{"delete_contact",
                  [](AddressBook& b) { return http_of(b.delete_contact(ANN)); },
                  {{ANN_NUMBER_SEARCH, {path_with(ANN_FOUND)}},
                   {"del-sms phone_book Ann^|^+491^|^", {says("SUCCESS")}}},
                  0,
                  {ANN_NUMBER_SEARCH, "del-sms phone_book Ann^|^+491^|^", SAVE}},
        ChangeRow{"delete_contact_other_name_on_the_number",
                  [](AddressBook& b) { return http_of(b.delete_contact(ANN)); },
                  {{ANN_NUMBER_SEARCH, {path_with("Bob^|^+491^|^^|^\n")}}},
                  404,
                  {ANN_NUMBER_SEARCH}},
        ChangeRow{"delete_contact_malformed_search",
                  [](AddressBook& b) { return http_of(b.delete_contact(ANN)); },
                  {{ANN_NUMBER_SEARCH, {path_with("Ann^|^+491^|^friend")}}},
                  502,
                  {ANN_NUMBER_SEARCH}},
        ChangeRow{"add_group_with_member",
                  [](AddressBook& b) { return http_of(b.add_group("Team", {ANN})); },
                  {{ANN_NUMBER_SEARCH, {path_with(ANN_FOUND)}},
                   {"add-sms groups Team^|^", {says("SUCCESS")}},
                   {"add-sms group Team^|^Ann^|^+491^|^", {says("SUCCESS")}}},
                  0,
                  {ANN_NUMBER_SEARCH, "add-sms groups Team^|^", "add-sms group Team^|^Ann^|^+491^|^", SAVE}},
        ChangeRow{"add_group_unknown_member",
                  [](AddressBook& b) { return http_of(b.add_group("Team", {ANN})); },
                  {{ANN_NUMBER_SEARCH, {says("ERROR")}}},
                  404,
                  {ANN_NUMBER_SEARCH}},
        ChangeRow{"add_group_exists",
                  [](AddressBook& b) { return http_of(b.add_group("Team")); },
                  {{"add-sms groups Team^|^", {says("ERROR:Group Already exists with the name")}}},
                  409,
                  {"add-sms groups Team^|^"}},
        ChangeRow{"add_group_fifty_groups",
                  [](AddressBook& b) { return http_of(b.add_group("Team")); },
                  {{"add-sms groups Team^|^", {says("Invalid String to Parse")}}},
                  507,
                  {"add-sms groups Team^|^"}},
        ChangeRow{"rename_group",
                  [](AddressBook& b) { return http_of(b.rename_group("Team", "Crew")); },
                  {{"edit-sms groups Team^|^Crew^|^", {says("SUCCESS")}}},
                  0,
                  {"edit-sms groups Team^|^Crew^|^", SAVE}},
        ChangeRow{"rename_unknown_group",
                  [](AddressBook& b) { return http_of(b.rename_group("Team", "Crew")); },
                  {{"edit-sms groups Team^|^Crew^|^", {says("ERROR:Group Doesnot Exist")}}},
                  404,
                  {"edit-sms groups Team^|^Crew^|^"}},
        ChangeRow{"rename_group_to_a_taken_name",
                  [](AddressBook& b) { return http_of(b.rename_group("Team", "Crew")); },
                  {{"edit-sms groups Team^|^Crew^|^", {says("ERROR:Group Already exists with the name")}}},
                  409,
                  {"edit-sms groups Team^|^Crew^|^"}},
        ChangeRow{"delete_group",
                  [](AddressBook& b) { return http_of(b.delete_group("Team")); },
                  {{TEAM_PAGE, {path_with(entry("Ann", "+491") + trailer(1))}},
                   {"del-sms groups Team^|^", {says("SUCCESS")}}},
                  0,
                  {TEAM_PAGE, "del-sms groups Team^|^", SAVE}},
        ChangeRow{"delete_unknown_group",
                  [](AddressBook& b) { return http_of(b.delete_group("Team")); },
                  {{TEAM_PAGE, {says("SUCCESS")}}},
                  404,
                  {TEAM_PAGE}},
        ChangeRow{"add_members_one_already_in",
                  [](AddressBook& b) { return http_of(b.add_members("Team", {ANN, ContactRef{"Bo", "+492"}})); },
                  {{TEAM_PAGE, {path_with(trailer(0))}},
                   {ANN_NUMBER_SEARCH, {path_with(ANN_FOUND)}},
                   {"get-sms phone_number +492^|^", {path_with("BO^|^+492^|^^|^\n")}},
                   {"add-sms group Team^|^Ann^|^+491^|^", {says("SUCCESS")}},
                   {"add-sms group Team^|^Bo^|^+492^|^", {says("ERROR:Contact is already in the group")}}},
                  0,
                  {TEAM_PAGE, ANN_NUMBER_SEARCH, "get-sms phone_number +492^|^", "add-sms group Team^|^Ann^|^+491^|^",
                   "add-sms group Team^|^Bo^|^+492^|^", SAVE}},
        ChangeRow{"add_members_contact_gone_meanwhile",
                  [](AddressBook& b) { return http_of(b.add_members("Team", {ANN})); },
                  {{TEAM_PAGE, {path_with(trailer(0))}},
                   {ANN_NUMBER_SEARCH, {path_with(ANN_FOUND)}},
                   {"add-sms group Team^|^Ann^|^+491^|^", {says("ERROR:Key Not Found")}}},
                  404,
                  {TEAM_PAGE, ANN_NUMBER_SEARCH, "add-sms group Team^|^Ann^|^+491^|^", SAVE}},
        ChangeRow{"remove_member",
                  [](AddressBook& b) { return http_of(b.remove_member("Team", ANN)); },
                  {{TEAM_PAGE, {path_with(entry("Ann", "+491") + entry("Bo", "+492") + trailer(2)),
                                path_with(entry("Bo", "+492") + trailer(1))}},
                   {"del-sms group Team^|^Ann^|^+491^|^", {says("SUCCESS")}}},
                  0,
                  {TEAM_PAGE, "del-sms group Team^|^Ann^|^+491^|^", TEAM_PAGE, SAVE}},
        ChangeRow{"remove_non_member",
                  [](AddressBook& b) { return http_of(b.remove_member("Team", ANN)); },
                  {{TEAM_PAGE, {path_with(entry("Bo", "+492") + trailer(1))}},
                   {"del-sms group Team^|^Ann^|^+491^|^", {says("SUCCESS")}}},
                  404,
                  {TEAM_PAGE, "del-sms group Team^|^Ann^|^+491^|^", TEAM_PAGE}},
        ChangeRow{"remove_member_of_unknown_group",
                  [](AddressBook& b) { return http_of(b.remove_member("Team", ANN)); },
                  {{TEAM_PAGE, {says("SUCCESS")}}},
                  404,
                  {TEAM_PAGE}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AddressBookSave, AChangeStandsWhenTheSaveIsNotConfirmed) {
    Hub hub;
    hub.on("add-sms phone_book Ann^|^+491^|^friend^|^", {says("SUCCESS")});
    hub.on(SAVE, {says("ERROR")});
    HubLink link(hub.port(), SHORT_TIMEOUT_MS);
    AddressBook book(link, hub.root());
    EXPECT_EQ(http_of(book.add_contact(ANN_C)), 0);
    EXPECT_EQ(hub.commands().back(), SAVE);
    EXPECT_FALSE(book.save());
}

// ---- listings ----------------------------------------------------------------

TEST(AddressBookListings, PagesOfTenAreJoinedAndEntriesKeepEveryByte) {
    Hub hub;
    hub.on("get-sms phone_book 1^|^", {path_with(entry("Ann", "+491", "two\nlines ^| end^|") + entry("Bo", "+492") +
                                                 listing(3, 10, 25))});
    hub.on("get-sms phone_book 11^|^", {path_with(listing(11, 20, 25))});
    HubLink link(hub.port());
    AddressBook book(link, hub.root());
    const auto page = std::get<Page<Contact>>(book.list_contacts(1, 15));
    EXPECT_EQ(page.total, 25);
    ASSERT_EQ(page.items.size(), 15u);
    EXPECT_EQ(page.items[0].description, "two\nlines ^| end^|");
    EXPECT_EQ(page.items[1].name, "Bo");
    EXPECT_EQ(page.items[1].description, "");
    EXPECT_EQ(page.items[14].number, "+4915");
    EXPECT_EQ(hub.commands(), (std::vector<std::string>{"get-sms phone_book 1^|^", "get-sms phone_book 11^|^"}));

    // The end of the book ends the walk; an empty book is its trailer only.
    hub.on("get-sms phone_book 21^|^", {path_with(listing(21, 25, 25))});
    EXPECT_EQ(std::get<Page<Contact>>(book.list_contacts(21, 100)).items.size(), 5u);
    hub.on("get-sms phone_book 1^|^", {path_with("17^|^MAX_ELEMENTS=0")});
    EXPECT_EQ(std::get<Page<Contact>>(book.list_contacts(1, 10)).total, 0);
}

TEST(AddressBookListings, APrefixSearchCountsOnItsFirstPage) {
    Hub hub;
    hub.on("get-sms phone_book Jo^|^1^|^", {path_with(listing(1, 10, 12))});
    hub.on("get-sms phone_book Jo^|^11^|^", {path_with(listing(11, 12, 12))});
    hub.on("get-sms phone_book Xy^|^1^|^", {says("ERROR:Search is Unsuccesful.")});
    hub.on("get-sms phone_book Q^|^1^|^", {says("ERROR")});
    HubLink link(hub.port());
    AddressBook book(link, hub.root());
    const auto page = std::get<Page<Contact>>(book.list_contacts(11, 10, "Jo"));
    EXPECT_EQ(page.total, 12);
    EXPECT_EQ(page.items.size(), 2u);
    EXPECT_EQ(hub.commands(), (std::vector<std::string>{"get-sms phone_book Jo^|^1^|^", "get-sms phone_book Jo^|^11^|^"}));
    for (const char* none : {"Xy", "Q"}) {
        const auto empty = std::get<Page<Contact>>(book.list_contacts(1, 10, std::string(none)));
        EXPECT_EQ(empty.total, 0);
        EXPECT_TRUE(empty.items.empty());
    }
}

TEST(AddressBookListings, MalformedOrMissingResponseFilesAreBadGateway) {
    const struct {
        const char* name;
        std::optional<std::string> file;  // nullopt: no response file at all
    } cases[] = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"no_trailer", entry("Ann", "+491")},
        {"truncated_entry", "30^|^Ann^|^+491"},
        {"length_past_the_end", "99999^|^MAX_ELEMENTS=1"},
        {"length_without_digits", "^|^Ann^|^1^|^^|^" + trailer(1)},
        {"length_too_long", "00000000012^|^Ann^|^1^|^^|^" + trailer(1)},
        {"body_without_delimiter", "12Ann^|^1^|^^|^" + trailer(1)},
        {"entry_without_its_end", "14^|^Ann^|^1^|^x" + trailer(1)},
        {"entry_with_two_fields", "9^|^Ann^|^" + trailer(1)},
        {"trailer_not_last", trailer(1) + entry("Ann", "+491")},
        {"trailer_without_digits", "16^|^MAX_ELEMENTS="},
        {"trailer_count_not_a_number", "17^|^MAX_ELEMENTS=x"},
        {"count_larger_than_the_page", entry("Ann", "+491") + trailer(3)},
        {"count_smaller_than_the_page", listing(1, 3, 2)},
        {"eleven_entries", listing(1, 11, 11)},
    };
    for (const auto& c : cases) {
        Hub hub;
        hub.on("get-sms phone_book 1^|^", {c.file ? path_with(*c.file) : says(PATH)});
        HubLink link(hub.port());
        AddressBook book(link, hub.root());
        const auto r = book.list_contacts(1, 10);
        EXPECT_EQ(http_of(r), 502) << c.name;
        if (const auto* e = std::get_if<ApiError>(&r)) {
            EXPECT_EQ(e->code, "bad_gateway") << c.name;
        }
    }
}

TEST(AddressBookListings, RepliesOtherThanTheResponseFile) {
    Hub hub;
    hub.on("get-sms phone_book 1^|^", {says("ERROR"), says("SUCCESS")});
    HubLink link(hub.port(), SHORT_TIMEOUT_MS);
    AddressBook book(link, hub.root());
    EXPECT_EQ(http_of(book.list_contacts(1, 10)), 500);
    EXPECT_EQ(http_of(book.list_contacts(1, 10)), 502);
    EXPECT_EQ(http_of(book.list_groups(1, 10)), 503);  // not answered
}

TEST(AddressBookListings, GroupsComeInBlocksOfTen) {
    auto names = [](int from, int to, int total) {
        std::string s;
        for (int i = from; i <= to; ++i) s += "G" + std::to_string(i) + "\n";
        return s + "MAX_ELEMENTS=" + std::to_string(total) + "\n";
    };
    Hub hub;
    // From 5 a page runs to 10, then from 11 to 20.
    hub.on("get-sms groups 5^|^", {path_with(names(5, 10, 23))});
    hub.on("get-sms groups 11^|^", {path_with(names(11, 20, 23))});
    HubLink link(hub.port());
    AddressBook book(link, hub.root());
    const auto page = std::get<Page<Group>>(book.list_groups(5, 8));
    EXPECT_EQ(page.total, 23);
    ASSERT_EQ(page.items.size(), 8u);
    EXPECT_EQ(page.items.front().name, "G5");
    EXPECT_EQ(page.items.back().name, "G12");

    for (const std::string& bad : {names(5, 10, 23).substr(0, 20), names(5, 9, 23), std::string("MAX_ELEMENTS=2"),
                                  std::string("G1\n\nMAX_ELEMENTS=2\n"), std::string("G1\nMAX_ELEMENTS=\n")}) {
        hub.on("get-sms groups 5^|^", {path_with(bad)});
        EXPECT_EQ(http_of(book.list_groups(5, 8)), 502) << bad;
    }
    hub.on("get-sms groups 1^|^", {path_with("MAX_ELEMENTS=0\n")});
    EXPECT_EQ(std::get<Page<Group>>(book.list_groups(1, 10)).total, 0);
}

TEST(AddressBookListings, MembersOfAGroup) {
    Hub hub;
    hub.on("get-sms group Team^|^1^|^", {path_with(listing(1, 2, 2))});
    hub.on("get-sms group Nope^|^1^|^", {says("SUCCESS")});
    HubLink link(hub.port());
    AddressBook book(link, hub.root());
    EXPECT_EQ(std::get<Page<Contact>>(book.list_members("Team", 1, 10)).items.size(), 2u);
    EXPECT_EQ(http_of(book.list_members("Nope", 1, 10)), 404);
}

}  // namespace
}  // namespace gw::apigate
