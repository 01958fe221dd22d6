// Save, load, re-sort and export through real files in a private directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addressbook.h"
#include "book_fixture.h"
#include "groups.h"

using gw::test::BookFixture;
using gw::test::contacts;
using gw::test::file_exists;
using gw::test::group_names;
using gw::test::members;
using gw::test::read_file;
using testing::ElementsAre;

namespace gm = gw::msghub;

namespace {

// The book as sets of contacts and of group memberships, whatever the
// mode's order.
struct Snapshot {
    std::vector<std::string> records;  // name/number/description
    std::vector<std::string> groups;   // name:count:members
};

Snapshot snapshot(const gm::AddressBook& book) {
    Snapshot s;
    for (const auto& r : book.records)
        s.records.push_back(gm::contact_name(book, r) + "/" + gm::contact_number(book, r) + "/" + r.description);
    std::sort(s.records.begin(), s.records.end());
    for (const auto& g : book.groups) {
        auto m = members(book, g);
        std::sort(m.begin(), m.end());
        std::string line = g.name + ":" + std::to_string(g.member_count) + ":";
        for (const auto& x : m) line += x + ",";
        s.groups.push_back(line);
    }
    return s;
}

#define EXPECT_SAME_BOOK(a, b)                  \
    do {                                        \
        const Snapshot sa = (a), sb = (b);      \
        EXPECT_EQ(sa.records, sb.records);      \
        EXPECT_EQ(sa.groups, sb.groups);        \
    } while (0)

void fill(BookFixture& f) {
    for (const char* g : {"Work", "family", "Zoo"}) gm::group_add(f.book, g);
    const auto* ann = f.add("Ann Lee", "555", "two\nline\nbreaks");
    const auto* zed = f.add("zed", "100", "");
    const auto* bob = f.add("Bob", "556", "friend");
    f.add("Cy", "557", "in no group");
    gm::group_add_member(f.book, "Work", ann);
    gm::group_add_member(f.book, "Zoo", ann);
    gm::group_add_member(f.book, "family", zed);
    gm::group_add_member(f.book, "family", bob);
    gm::group_add_member(f.book, "Zoo", zed);
}

TEST(AddressBookSave, WritesSortedRecordLinesWithGroupPositions) {
    BookFixture f;
    fill(f);
    ASSERT_TRUE(gm::addressbook_save(f.book));
    // Byte order of whole records; the description's breaks stay inside its
    // record.
    EXPECT_EQ(read_file(f.book.paths.file("Address_Book")),
              "Ann Lee^|^555^|^two\nline\nbreaks^|^2,3,^|^\n"
              "Bob^|^556^|^friend^|^1,^|^\n"
              "Cy^|^557^|^in no group^|^^|^\n"
              "zed^|^100^|^^|^1,3,^|^\n");
    EXPECT_EQ(read_file(f.book.paths.file("groups")), "family\nWork\nZoo\n");
    EXPECT_EQ(read_file(f.book.paths.file("sort_bootup")), "0\n");

    // No groups: the names file goes.
    gm::group_free_all(f.book);
    ASSERT_TRUE(gm::addressbook_save(f.book));
    EXPECT_FALSE(file_exists(f.book.paths.file("groups")));
}

TEST(AddressBookSave, FailsWhenTheFileCannotBeWritten) {
    BookFixture f;
    f.add("Ann", "1");
    f.book.paths.dir = f.dir.file("missing/");
    EXPECT_FALSE(gm::addressbook_save(f.book));
}

TEST(AddressBookLoad, SaveThenLoadRestoresTheBookAndGroups) {
    for (bool by_number : {false, true}) {
        BookFixture f(by_number);
        fill(f);
        const Snapshot before = snapshot(f.book);
        ASSERT_TRUE(gm::addressbook_save(f.book));
        gw::test::TempDir unused;
        f.dir.write("init_address_book", "");

        gm::AddressBook loaded;
        loaded.paths = f.book.paths;
        gm::addressbook_load(loaded);
        EXPECT_SAME_BOOK(snapshot(loaded), before);
        EXPECT_EQ(loaded.sort_by_number(), by_number);
        EXPECT_EQ(loaded.entry_count, 4);
        EXPECT_EQ(loaded.group_count, 3);
        // Members come back in the order of the file's lines.
        EXPECT_THAT(members(loaded, *gm::group_find(loaded, "family")),
                    by_number ? ElementsAre("zed/100", "Bob/556") : ElementsAre("Bob/556", "zed/100"));
        // The hand-over files and the start-up marker are gone; the mode is
        // recorded for a re-sort.
        EXPECT_FALSE(file_exists(f.book.paths.file("Address_Book")));
        EXPECT_FALSE(file_exists(f.book.paths.file("groups")));
        EXPECT_FALSE(file_exists(f.book.paths.init_marker));
        EXPECT_EQ(read_file(f.book.paths.file("sort_status")), by_number ? "1\n" : "0\n");
    }
}

TEST(AddressBookLoad, MissingFilesGiveAnEmptyNameKeyedBook) {
    BookFixture f(true);
    f.add("Ann", "1");
    gm::addressbook_load(f.book);
    EXPECT_EQ(f.book.entry_count, 0);
    EXPECT_TRUE(f.book.records.empty());
    EXPECT_FALSE(f.book.sort_by_number());
    EXPECT_EQ(read_file(f.book.paths.file("sort_status")), "0\n");
}

TEST(AddressBookLoad, BrokenLinesLoadWhatIsValid) {
    BookFixture f;
    f.dir.write("groups", "A\n\nB\nC\n" + std::string(70, 'L') + "\n");
    f.dir.write("sort_bootup", "x\n");  // neither 0 nor 1: the mode stays
    f.dir.write("Address_Book",
                std::string("\n") +
                    "no delimiter at all\n"
                    "one^|^field only\n"
                    "Ann^|^1^|^desc^|^0,7,2,junk,^|^\n"
                    "Bob^|^2^|^^|^1,1,\n"                 // group field not closed: no groups
                    "Cy^|^3^|^multi\nline\ndescription^|^3,^|^\n"
                    "Ann^|^1^|^duplicate^|^1,^|^\n"
                    "^|^4^|^empty name^|^4,^|^\n"
                    "Dee^|^5^|^" + std::string(600, 'd') + "^|^1,^|^\n" +  // read in pieces
                    "Eve^|^6^|^\x01\x02\xff^|^99999999999999999999,-1,^|^\n" +
                    std::string("Nul^|^7^|^a^|^1,\0junk^|^\n", 25) +
                    "Fay^|^8^|^never closed\n"
                    "runs to the end of the file\n");
    gm::addressbook_load(f.book);
    EXPECT_THAT(group_names(f.book), ElementsAre("A", "B", "C", std::string(50, 'L')));
    EXPECT_THAT(contacts(f.book), ElementsAre("/4", "Ann/1", "Bob/2", "Cy/3", "Dee/5", "Eve/6", "Nul/7"));
    EXPECT_EQ(f.book.entry_count, 7);
    EXPECT_EQ(f.find("Cy", "3")->description, "multi\nline\ndescription");
    EXPECT_EQ(f.find("Dee", "5")->description, std::string(199, 'd'));
    EXPECT_EQ(f.find("Nul", "7")->description, "a");
    EXPECT_EQ(gm::group_positions_of(f.book, f.find("Ann", "1")), "2,");
    EXPECT_EQ(gm::group_positions_of(f.book, f.find("Bob", "2")), "");
    EXPECT_EQ(gm::group_positions_of(f.book, f.find("Cy", "3")), "3,");
    EXPECT_EQ(gm::group_positions_of(f.book, f.find("", "4")), "4,");
    EXPECT_EQ(gm::group_positions_of(f.book, f.find("Dee", "5")), "1,");
    EXPECT_EQ(gm::group_positions_of(f.book, f.find("Nul", "7")), "");
    EXPECT_EQ(f.find("Eve", "6")->description, "\x01\x02\xff");
}

TEST(AddressBookLoad, BinaryGarbageNeverCrashes) {
    BookFixture f;
    std::string junk;
    unsigned seed = 7;
    for (int i = 0; i < 200000; ++i) {
        seed = seed * 1103515245 + 12345;
        const char pieces[] = {'^', '|', '\n', ',', '1', '\0', 'a', '\xff'};
        junk += pieces[(seed >> 16) % sizeof pieces];
    }
    f.dir.write("Address_Book", junk);
    f.dir.write("groups", junk.substr(0, 5000));
    gm::addressbook_load(f.book);
    EXPECT_EQ(f.book.entry_count, static_cast<int>(f.book.records.size()));
    EXPECT_LE(f.book.group_count, 50);
    for (const auto& g : f.book.groups) EXPECT_EQ(g.member_count, static_cast<int>(g.members.size()));
    EXPECT_TRUE(gm::addressbook_save(f.book));
}

TEST(AddressBookResort, ToNumbersAndBackRestoresTheBook) {
    BookFixture f;
    fill(f);
    f.dir.write("sort_status", "0\n");
    const Snapshot before = snapshot(f.book);

    ASSERT_TRUE(gm::addressbook_resort(f.book, "1"));
    EXPECT_TRUE(f.book.sort_by_number());
    EXPECT_SAME_BOOK(snapshot(f.book), before);
    EXPECT_EQ(f.book.records.begin()->primary, "100");  // keyed by number now
    EXPECT_EQ(read_file(f.book.paths.file("sort_status")), "1\n");
    EXPECT_FALSE(file_exists(f.book.paths.file("Temp_Address_Book")));
    EXPECT_FALSE(file_exists(f.book.paths.file("temp_groups")));

    ASSERT_TRUE(gm::addressbook_resort(f.book, "0"));
    EXPECT_FALSE(f.book.sort_by_number());
    EXPECT_SAME_BOOK(snapshot(f.book), before);
    EXPECT_EQ(f.book.records.begin()->primary, "Ann Lee");
    EXPECT_EQ(f.find("Ann Lee", "555")->description, "two\nline\nbreaks");
}

TEST(AddressBookResort, RefusedModesChangeNothing) {
    const struct {
        const char* status;  // nullptr: no sort_status file
        const char* mode;
        bool changes;
    } cases[] = {
        {"0\n", "1", true},  {"0\n", "0", false}, {"1\n", "1", false},  // sort_status decides...
        {nullptr, "1", true}, {nullptr, "0", false}, {"1\n", "0", false},  // ...and so does the book's mode
        {"0\n", "2", false}, {"0\n", "", false},  {"0\n", "10", false}, {"0\n", "1\n", false},
    };
    for (const auto& c : cases) {
        BookFixture f;
        fill(f);
        if (c.status) f.dir.write("sort_status", c.status);
        const Snapshot before = snapshot(f.book);
        EXPECT_EQ(gm::addressbook_resort(f.book, c.mode), c.changes) << c.mode << (c.status ? c.status : "none");
        EXPECT_EQ(f.book.sort_by_number(), c.changes);
        EXPECT_SAME_BOOK(snapshot(f.book), before);
        EXPECT_TRUE(f.book.resort_pending);
    }
}

TEST(AddressBookResort, UnwritableDirectoryLeavesBookAndStatus) {
    BookFixture f;
    fill(f);
    const Snapshot before = snapshot(f.book);
    f.book.paths.dir = f.dir.file("missing/");
    EXPECT_FALSE(gm::addressbook_resort(f.book, "1"));
    EXPECT_SAME_BOOK(snapshot(f.book), before);
    EXPECT_FALSE(f.book.sort_by_number());
}

TEST(AddressBookExport, HeaderAndOneLinePerContact) {
    for (bool by_number : {false, true}) {
        BookFixture f(by_number);
        f.add("Ann Marie Lee", "555", "two\r\nbreaks\n");
        f.add("Bob", "556", "");
        const std::string path = f.dir.file("export.csv");
        ASSERT_TRUE(gm::addressbook_export_csv(f.book, path));
        EXPECT_EQ(read_file(path),
                  "Firstname,Lastname,Description,Phone-Number\r\n"
                  "Ann,Marie Lee,two  breaks ,555\r\n"
                  "Bob,,,556\r\n");
    }
    BookFixture f;
    EXPECT_FALSE(gm::addressbook_export_csv(f.book, f.dir.file("missing/x.csv")));
}

}  // namespace
