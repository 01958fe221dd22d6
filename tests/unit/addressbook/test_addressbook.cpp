#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "addressbook.h"
#include "book_fixture.h"
#include "groups.h"

using gw::msghub::AddressBook;
using gw::test::BookFixture;
using gw::test::captured;
using gw::test::contacts;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace gm = gw::msghub;

namespace {

struct Insert {
    const char* primary;
    const char* secondary;
    const char* result_text;
};

TEST(AddressBookInsert, OrderCaseAndDuplicateRulesPerMode) {
    struct Case {
        const char* what;
        bool by_number;
        std::vector<Insert> inserts;
        std::vector<std::string> order;  // primary/secondary in traversal order
    } cases[] = {
        {"name keys fold case, numbers tell records apart",
         false,
         {{"Bob", "555", "SUCCESS"}, {"bob", "555", "ERROR:Duplicates exits already"}, {"bob", "556", "SUCCESS"},
          {"BOB", "5550", "SUCCESS"}},
         {"Bob/555", "BOB/5550", "bob/556"}},
        {"prefix keys first, case ignored across keys, lower-cased (_ before letters)",
         false,
         {{"albert", "1", "SUCCESS"}, {"Bea", "2", "SUCCESS"}, {"Alan", "3", "SUCCESS"}, {"Al", "4", "SUCCESS"},
          {"ALBERTA", "5", "SUCCESS"}, {"_x", "6", "SUCCESS"}, {"Zed", "7", "SUCCESS"}},
         {"_x/6", "Al/4", "Alan/3", "albert/1", "ALBERTA/5", "Bea/2", "Zed/7"}},
        {"secondary is byte order (upper case first)",
         false,
         {{"Ann", "b", "SUCCESS"}, {"ANN", "B", "SUCCESS"}, {"ann", "a", "SUCCESS"}, {"Ann", "B", "ERROR:Duplicates exits already"}},
         {"ANN/B", "ann/a", "Ann/b"}},
        {"bytes compare unsigned",
         false,
         {{"\xe9t\xe9", "1", "SUCCESS"}, {"zz", "2", "SUCCESS"}, {"\x01", "3", "SUCCESS"}},
         {"\x01/3", "zz/2", "\xe9t\xe9/1"}},
        {"number keys are exact: 0123 and 123 differ",
         true,
         {{"123", "Ann", "SUCCESS"}, {"0123", "Ann", "SUCCESS"}, {"123", "ann", "SUCCESS"}, {"123", "Ann", "ERROR:Duplicates exits already"}},
         {"0123/Ann", "123/Ann", "123/ann"}},
        {"number keys keep case apart",
         true,
         {{"a1", "x", "SUCCESS"}, {"A1", "x", "SUCCESS"}, {"12", "x", "SUCCESS"}, {"+1", "x", "SUCCESS"}},
         {"+1/x", "12/x", "A1/x", "a1/x"}},
    };
    for (const auto& c : cases) {
        BookFixture f(c.by_number);
        for (const auto& i : c.inserts) {
            gm::addressbook_insert(f.book, i.primary, i.secondary, "");
            EXPECT_EQ(f.book.result_text, i.result_text) << c.what << ": " << i.primary << "/" << i.secondary;
        }
        std::vector<std::string> order;
        for (const auto& r : f.book.records) order.push_back(r.primary + "/" + r.secondary);
        EXPECT_THAT(order, ElementsAreArray(c.order)) << c.what;
        EXPECT_EQ(f.book.entry_count, static_cast<int>(c.order.size())) << c.what;
    }
}

TEST(AddressBookInsert, RecordKeepsItsOwnSpelling) {
    BookFixture f;
    f.add("ANN", "1");
    const auto node = gm::addressbook_insert(f.book, "ann", "2", "d");
    ASSERT_TRUE(node);
    const auto records = gm::addressbook_key_records(f.book, *node);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->primary, "ANN");
    EXPECT_EQ(records[1]->primary, "ann");
    EXPECT_EQ(records[1]->description, "d");
}

TEST(AddressBookInsert, RefusesTextsTheFilesCannotCarry) {
    const struct {
        const char* primary;
        const char* secondary;
        const char* description;
    } cases[] = {
        {"A^|^B", "1", ""}, {"A", "1^|^", ""}, {"A", "1", "x^|^y"}, {"A\nB", "1", ""}, {"A", "1\n2", ""},
    };
    for (const auto& c : cases) {
        BookFixture f;
        EXPECT_FALSE(gm::addressbook_insert(f.book, c.primary, c.secondary, c.description));
        EXPECT_EQ(f.book.result_text, "ERROR:Duplicates exits already");
        EXPECT_EQ(f.book.entry_count, 0);
    }
    BookFixture f;
    EXPECT_TRUE(gm::addressbook_insert(f.book, "A", "1", "two\nlines"));  // descriptions may break lines
    const auto* r = f.find("A", "1");
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(gm::addressbook_set_description(f.book, *r, "a^|^b"));
    EXPECT_EQ(f.book.result_text, "ERROR:Edit Failed");
    EXPECT_TRUE(gm::addressbook_set_description(f.book, *r, "new"));
    EXPECT_EQ(r->description, "new");
}

TEST(AddressBookInsert, LimitOf20000) {
    BookFixture f;
    for (int i = 0; i < gm::ADDRESSBOOK_MAX_ENTRIES; ++i) ASSERT_TRUE(f.add("n" + std::to_string(i), "1"));
    f.book.result_text = "previous";
    EXPECT_FALSE(f.add("one more", "2"));
    EXPECT_EQ(f.book.result_text, "Exceeded MAX Limit");
    EXPECT_EQ(f.book.entry_count, 20000);
    EXPECT_EQ(f.book.records.size(), 20000u);
    // An edit lowers the count around its insert.
    --f.book.entry_count;
    EXPECT_TRUE(f.add("one more", "2"));
}

TEST(AddressBookFindKey, WalksWholeKeysOnly) {
    BookFixture f;
    f.add("Bab", "1");
    f.add("Bc", "2");
    f.add("Alan", "3");
    const struct {
        const char* key;
        bool found;
    } cases[] = {{"Bac", false}, {"Ba", false}, {"B", false}, {"bab", true}, {"BC", true}, {"Babe", false},
                 {"Al", false},  {"alan", true}, {"", false}};
    for (const auto& c : cases) {
        f.book.result_text.clear();
        EXPECT_EQ(gm::addressbook_find_key(f.book, c.key).has_value(), c.found) << c.key;
        EXPECT_EQ(f.book.result_text, c.found ? "SUCCESS" : "ERROR:Key Not Found") << c.key;
    }
    const auto node = gm::addressbook_find_key(f.book, "bab");
    EXPECT_NE(gm::addressbook_find_record(f.book, *node, "1"), nullptr);
    EXPECT_EQ(gm::addressbook_find_record(f.book, *node, "2"), nullptr);
}

TEST(AddressBookDelete, RemovesOnlyTheNamedContactAndKeepsTheRestReachable) {
    struct Step {
        const char* name;
        const char* number;
        bool result;
        const char* result_text;  // nullptr: unchanged
        std::vector<std::string> left;
    };
    BookFixture f;
    for (const char* name : {"Al", "Alan", "Albert", "Bea"}) f.add(name, "1");
    f.add("Albert", "2");
    const Step steps[] = {
        {"Al", "1", true, nullptr, {"Alan/1", "Albert/1", "Albert/2", "Bea/1"}},
        {"Alan", "9", true, nullptr, {"Alan/1", "Albert/1", "Albert/2", "Bea/1"}},  // other number: nothing
        {"Al", "1", false, "ERROR:Element Not Found", {"Alan/1", "Albert/1", "Albert/2", "Bea/1"}},
        {"ALAN", "1", true, nullptr, {"Albert/1", "Albert/2", "Bea/1"}},
        {"Albert", "2", true, nullptr, {"Albert/1", "Bea/1"}},
        {"Bea", "1", true, nullptr, {"Albert/1"}},
        {"Albert", "1", true, nullptr, {}},
    };
    for (const auto& s : steps) {
        f.book.result_text = "unchanged";
        EXPECT_EQ(gm::addressbook_delete(f.book, s.name, s.number), s.result) << s.name;
        EXPECT_EQ(f.book.result_text, s.result_text ? s.result_text : "unchanged") << s.name;
        EXPECT_THAT(contacts(f.book), ElementsAreArray(s.left)) << s.name;
        EXPECT_EQ(f.book.entry_count, static_cast<int>(s.left.size()));
        for (const auto& left : s.left) {
            const auto slash = left.find('/');
            EXPECT_NE(f.find(left.substr(0, slash), left.substr(slash + 1)), nullptr) << left;
        }
    }
    // Al, Alan, Albert: deleting Alan leaves Al and Albert.
    BookFixture g;
    for (const char* name : {"Al", "Alan", "Albert"}) g.add(name, "1");
    EXPECT_TRUE(gm::addressbook_delete(g.book, "Alan", "1"));
    EXPECT_THAT(contacts(g.book), ElementsAre("Al/1", "Albert/1"));
    EXPECT_TRUE(gm::addressbook_find_key(g.book, "al"));
    EXPECT_TRUE(gm::addressbook_find_key(g.book, "albert"));
    EXPECT_FALSE(gm::addressbook_find_key(g.book, "alan"));
}

TEST(AddressBookDelete, TakesNameThenNumberInBothModes) {
    BookFixture f(true);
    f.add("Ann", "555");
    f.add("Bob", "555");
    EXPECT_TRUE(gm::addressbook_delete(f.book, "Bob", "555"));
    EXPECT_THAT(contacts(f.book), ElementsAre("Ann/555"));
    EXPECT_FALSE(gm::addressbook_delete(f.book, "Ann", "556"));
    EXPECT_EQ(f.book.result_text, "ERROR:Element Not Found");
}

TEST(AddressBookDelete, KeyDeleteRemovesEveryRecordAndItsGroupLinks) {
    BookFixture f;
    f.add("Ann", "1");
    f.add("ann", "2");
    f.add("Anna", "3");
    auto* g = gm::group_add(f.book, "G");
    gm::group_add_all_contacts(f.book, g);
    EXPECT_TRUE(gm::addressbook_delete_key(f.book, "ANN"));
    EXPECT_THAT(contacts(f.book), ElementsAre("Anna/3"));
    EXPECT_EQ(f.book.entry_count, 1);
    EXPECT_EQ(g->member_count, 1);
    EXPECT_THAT(gw::test::members(f.book, *g), ElementsAre("Anna/3"));
    EXPECT_FALSE(gm::addressbook_delete_key(f.book, "Ann"));
    EXPECT_EQ(f.book.result_text, "ERROR:Element Not Found");
}

// 15 contacts c01..c15 with number n<i> and description d<i>.
BookFixture& fifteen(BookFixture& f) {
    for (int i = 1; i <= 15; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        f.add("c" + n, "n" + n, "d" + n);
    }
    return f;
}

std::string entries(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        out += "21^|^c" + n + "^|^n" + n + "^|^d" + n + "^|^";
    }
    return out;
}

TEST(AddressBookListPage, WritesTenEntriesFromStart) {
    BookFixture f;
    fifteen(f);
    const struct {
        std::uint32_t start;
        std::string expected;
    } cases[] = {{1, entries(1, 10)}, {11, entries(11, 15)}, {30, ""}, {6, entries(6, 15)}, {15, entries(15, 15)}};
    for (const auto& c : cases) {
        f.book.page_position = 1;
        EXPECT_EQ(captured([&](std::FILE* out) { gm::addressbook_list_page(f.book, out, c.start); }), c.expected)
            << c.start;
    }
    f.book.page_position = 1;
    gm::addressbook_list_page(f.book, nullptr, 1);  // no file: nothing, no crash
}

TEST(AddressBookListPage, EntryFormatNameFirstInBothModes) {
    for (bool by_number : {false, true}) {
        BookFixture f(by_number);
        f.add("Ann Lee", "555", "");
        f.add("Bo", "12", "two\nlines");
        f.book.page_position = 1;
        EXPECT_EQ(captured([&](std::FILE* out) { gm::addressbook_list_page(f.book, out, 1); }),
                  by_number ? "25^|^Bo^|^12^|^two\nlines^|^22^|^Ann Lee^|^555^|^^|^"
                            : "22^|^Ann Lee^|^555^|^^|^25^|^Bo^|^12^|^two\nlines^|^");
    }
}

TEST(AddressBookSearchPrefix, PagesAndRemembersTheFirstPageTotal) {
    BookFixture f;
    for (int i = 1; i <= 25; ++i) f.add("Jo" + std::string(i < 10 ? "0" : "") + std::to_string(i), "1");
    f.add("Jack", "2");
    f.add("Ja", "3");
    f.add("Kim", "4");
    auto page = [&](const char* prefix, std::uint32_t start, bool* found = nullptr) {
        f.book.page_position = 1;
        return captured([&](std::FILE* out) {
            const bool r = gm::addressbook_search_prefix(f.book, out, prefix, start);
            if (found) *found = r;
        });
    };
    auto count = [](const std::string& text) {
        int n = 0;
        for (std::size_t p = text.find("^|^Jo"); p != std::string::npos; p = text.find("^|^Jo", p + 1)) ++n;
        return n;
    };
    bool found = false;
    const std::string first = page("jo", 1, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(count(first), 10);
    EXPECT_EQ(f.book.page_position, 26u);
    EXPECT_EQ(f.book.last_search_total, 25);
    EXPECT_THAT(first, testing::StartsWith("17^|^Jo01^|^1^|^^|^"));
    const std::string second = page("JO", 11);
    EXPECT_EQ(count(second), 10);
    EXPECT_THAT(second, testing::StartsWith("17^|^Jo11^|^1^|^^|^"));
    EXPECT_EQ(f.book.last_search_total, 25);  // later pages keep it
    EXPECT_EQ(count(page("Jo", 21)), 5);
    EXPECT_EQ(f.book.page_position, 26u);

    const struct {
        const char* prefix;
        bool found;
        const char* text;
        int total;
    } cases[] = {
        {"Ja", true, "15^|^Ja^|^3^|^^|^17^|^Jack^|^2^|^^|^", 2},
        {"Jac", true, "17^|^Jack^|^2^|^^|^", 1},
        {"Jx", true, "", 0},      // diverges below the first level: no match
        {"Jackson", true, "", 0},
        {"X", false, "", -1},     // no key starts with X: nothing to start from
        {"", false, "", -1},
    };
    for (const auto& c : cases) {
        f.book.last_search_total = -1;
        EXPECT_EQ(page(c.prefix, 1, &found), c.text) << c.prefix;
        EXPECT_EQ(found, c.found) << c.prefix;
        EXPECT_EQ(f.book.last_search_total, c.total) << c.prefix;
    }
}

TEST(AddressBookSearchPrefix, NumberModeIsExact) {
    BookFixture f(true);
    f.add("a", "0123");
    f.add("b", "012");
    f.add("c", "12");
    f.add("d", "A1");
    f.add("e", "a1");
    bool found = false;
    f.book.page_position = 1;
    EXPECT_EQ(captured([&](std::FILE* out) { found = gm::addressbook_search_prefix(f.book, out, "012", 1); }),
              "16^|^b^|^012^|^^|^17^|^a^|^0123^|^^|^");
    EXPECT_EQ(f.book.last_search_total, 2);
    f.book.page_position = 1;
    EXPECT_EQ(captured([&](std::FILE* out) { found = gm::addressbook_search_prefix(f.book, out, "A", 1); }),
              "15^|^d^|^A1^|^^|^");
    f.book.page_position = 1;
    captured([&](std::FILE* out) { found = gm::addressbook_search_prefix(f.book, out, "B", 1); });
    EXPECT_FALSE(found);
}

TEST(AddressBookMatchLines, FormsAndComparisonPerMode) {
    // Keyed by name: Ann/555, Bob/555 (friend), BOB/556, Bobby/7.
    // Keyed by number: the same plus bob/555, which keyed by name would
    // duplicate Bob/555.
    struct Case {
        bool by_number;
        bool by_name;  // list_by_name, else list_by_number
        const char* value;
        const char* lines;
    } cases[] = {
        {false, false, "555", "Ann^|^555^|^^|^\nBob^|^555^|^friend^|^\n"},
        {false, false, "55", ""},
        {false, true, "bob", "555^|^Bob^|^friend^|^\n556^|^BOB^|^^|^\n"},  // the key: case ignored
        {false, true, "Bobby", "7^|^Bobby^|^^|^\n"},
        {true, false, "555", "Ann^|^555^|^^|^\nBob^|^555^|^friend^|^\nbob^|^555^|^^|^\n"},
        {true, true, "bob", "555^|^bob^|^^|^\n"},  // not the key: exact
        {true, true, "Bo", ""},
    };
    for (const auto& c : cases) {
        BookFixture f(c.by_number);
        f.add("Ann", "555");
        f.add("Bob", "555", "friend");
        f.add("BOB", "556");
        f.add("Bobby", "7");
        if (c.by_number) f.add("bob", "555");
        f.book.page_position = 0;
        int count = -1;
        EXPECT_EQ(captured([&](std::FILE* out) {
                      count = c.by_name ? gm::addressbook_list_by_name(f.book, out, c.value)
                                        : gm::addressbook_list_by_number(f.book, out, c.value);
                  }),
                  c.lines)
            << c.by_number << c.by_name << c.value;
        const int lines = static_cast<int>(std::count(c.lines, c.lines + std::char_traits<char>::length(c.lines), '\n'));
        EXPECT_EQ(count, lines);
        EXPECT_EQ(f.book.page_position, static_cast<std::uint32_t>(lines));
    }
}

}  // namespace
