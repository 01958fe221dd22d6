/*
 * Checks how phone numbers from single calls, groups, contact keys, the whole book and a file are
 * gathered into one RecipientSet and then written out. The set drops duplicates and lists its
 * numbers in ascending order, whatever order they came in. Whether case matters when two numbers
 * are compared depends on the by_number flag given to the set. recipient_count is kept along with
 * the numbers, and it is what the limit is tested against.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addressbook.h"
#include "book_fixture.h"
#include "groups.h"
#include "recipients.h"

using gw::test::BookFixture;
using gw::test::captured;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace gm = gw::msghub;

namespace {

TEST(RecipientsAdd, DuplicateFreeInAscendingOrder) {
    // The rows vary the order of insertion, above all with numbers that share leading digits. "12"
    // arriving after "123" has to become a recipient of its own, and "+44" comes first because '+'
    // sorts below the digits.
    struct Case {
        const char* what;
        bool by_number;
        std::vector<std::string> added;
        std::vector<std::string> written;
    } cases[] = {
        {"same number twice", false, {"123", "123"}, {"123"}},
        {"a prefix first", false, {"123", "12"}, {"12", "123"}},
        {"splits keep every number", false, {"12345", "12399", "124", "1", "12"}, {"1", "12", "12345", "12399", "124"}},
        {"siblings ordered", false, {"9", "+44", "0", "5"}, {"+44", "0", "5", "9"}},
        {"case folded when keyed by name", false, {"1a", "1A"}, {"1a"}},
        // Keyed by number the two are distinct; sibling order folds case,
        // so they keep the order they were added in.
        {"case kept when keyed by number", true, {"1a", "1A"}, {"1a", "1A"}},
        {"case kept when keyed by number (other order)", true, {"A1", "a1", "b"}, {"A1", "a1", "b"}},
        {"empty numbers are nobody", false, {"", "", "5"}, {"5"}},
    };
    for (const auto& c : cases) {
        gm::RecipientSet set(c.by_number);
        for (const auto& n : c.added) gm::recipients_add_number(set, n);
        EXPECT_THAT(gm::recipients_numbers(set), ElementsAreArray(c.written)) << c.what;
        // Duplicates and empty numbers must not be counted: three adds of "", "" and "5" give a
        // count of 1.
        EXPECT_EQ(set.recipient_count, static_cast<int>(c.written.size())) << c.what;
    }
}

TEST(RecipientsAdd, ResultIsTheNodeOrNone) {
    gm::RecipientSet set;
    EXPECT_NE(gm::recipients_add_number(set, "123"), gm::RECIPIENT_NONE);
    // A duplicate returns the same value as an add refused by the limit, so RECIPIENT_NONE means
    // no more than that nothing was added.
    EXPECT_EQ(gm::recipients_add_number(set, "123"), gm::RECIPIENT_NONE);
    EXPECT_NE(gm::recipients_add_number(set, "12"), gm::RECIPIENT_NONE);
    EXPECT_EQ(set.recipient_count, 2);
}

TEST(RecipientsWrite, FiftyOneByteRecords) {
    gm::RecipientSet set;
    gm::recipients_add_number(set, "555");
    gm::recipients_add_number(set, std::string(60, '7'));  // cut to 50
    // The cut to 50 characters has to come before the duplicate check. This number differs from
    // the one above only past that point, so it adds no third record.
    gm::recipients_add_number(set, std::string(50, '7') + "8");  // the same once cut
    int written = 0;
    const std::string bytes = captured([&](std::FILE* out) { written = gm::recipients_write(set, out); });
    EXPECT_EQ(written, 2);
    ASSERT_EQ(bytes.size(), 102u);
    // A record is 50 characters plus a NUL. A shorter number is padded with zero bytes, here 3 +
    // 48 = 51, and two records make the 102 bytes.
    EXPECT_EQ(bytes.substr(0, 51), "555" + std::string(48, '\0'));
    EXPECT_EQ(bytes.substr(51), std::string(50, '7') + '\0');
    EXPECT_EQ(gm::recipients_write(set, nullptr), -1);
    gm::recipients_free(set);
    EXPECT_TRUE(gm::recipients_numbers(set).empty());
}

TEST(RecipientsFromTheBook, GroupsKeysAndContactsWithoutDuplicates) {
    // The book and the set are built with the same key mode, and both modes must give the same
    // recipients.
    for (bool by_number : {false, true}) {
        BookFixture f(by_number);
        const auto* ann = f.add("Ann", "555");
        const auto* bob = f.add("Bob", "556");
        f.add("Bob", "557");
        f.add("Cy", "100");
        auto* g = gm::group_add(f.book, "G");
        gm::group_add_member(f.book, g, bob);
        gm::group_add_member(f.book, g, ann);
        auto* h = gm::group_add(f.book, "H");
        gm::group_add_member(f.book, h, ann);

        gm::RecipientSet set(by_number);
        gm::recipients_add_number(set, "555");
        // Ann's 555 is already in the set, so the group contributes 556 alone.
        gm::recipients_add_group(f.book, "g", set);
        EXPECT_THAT(gm::recipients_numbers(set), ElementsAre("555", "556"));
        gm::recipients_add_all_groups(f.book, set);
        EXPECT_EQ(set.recipient_count, 2);
        // By name, "bob" covers two contacts and both numbers are taken. 556 is in the set
        // already, so the appearance of 557 shows that the search goes on past the first match.
        gm::recipients_add_key(f.book, by_number ? "557" : "bob", set);
        EXPECT_THAT(gm::recipients_numbers(set), ElementsAre("555", "556", "557"));
        gm::recipients_add_group(f.book, "missing", set);
        EXPECT_EQ(f.book.result_text, "ERROR:Search is Insucessfull");
        gm::recipients_add_all_contacts(f.book, set);
        EXPECT_THAT(gm::recipients_numbers(set), ElementsAre("100", "555", "556", "557"));
        EXPECT_EQ(set.recipient_count, 4);
    }
}

TEST(RecipientsLimit, LimitedAddsStopAt20000UnlimitedDoNot) {
    BookFixture f;
    auto* g = gm::group_add(f.book, "G");
    gm::group_add_member(f.book, g, f.add("Ann", "999999"));
    gm::RecipientSet set;
    // Passing false makes the add respect the limit. The numbers run from 100000 to 119999, equal
    // in length and without duplicates, so the set ends exactly full.
    for (int i = 0; i < gm::RECIPIENTS_MAX; ++i) gm::recipients_add(set, std::to_string(100000 + i), false);
    EXPECT_EQ(set.recipient_count, 20000);
    EXPECT_EQ(gm::recipients_add(set, "5", false), gm::RECIPIENT_NONE);
    // Ann's 999999 is not in the set yet, so an unchanged count shows that these three sources
    // respect the limit as well.
    gm::recipients_add_group(f.book, "G", set);
    gm::recipients_add_key(f.book, "Ann", set);
    gm::recipients_add_all_contacts(f.book, set);
    EXPECT_EQ(set.recipient_count, 20000);
    EXPECT_NE(gm::recipients_add_number(set, "5"), gm::RECIPIENT_NONE);
    EXPECT_EQ(set.recipient_count, 20001);
    const auto numbers = gm::recipients_numbers(set);
    EXPECT_EQ(numbers.size(), 20001u);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
}

TEST(RecipientsAddFile, EveryLineUnlimitedThenTheFileIsGone) {
    BookFixture f;
    const std::string path =
        f.dir.write("send_test_file", "555\n\n123\n" + std::string(70, '9') + "\n555\n12 last without newline");
    gm::RecipientSet set;
    // Raises the count without storing any number, which makes the set look full at little cost.
    // The four numbers read from the file must still go in on top.
    set.recipient_count = gm::RECIPIENTS_MAX;  // the file's numbers are not limited
    gm::recipients_add_file(path, set);
    // Six lines give four recipients: one is empty and the second 555 is a duplicate. The seventy
    // nines are cut to fifty, and a space sorts before '3', so "12 last" precedes "123".
    EXPECT_THAT(gm::recipients_numbers(set),
                ElementsAre("12 last without newline", "123", "555", std::string(50, '9')));
    EXPECT_FALSE(gw::test::file_exists(path));
    gm::recipients_add_file(path, set);  // missing: nothing
    EXPECT_EQ(set.recipient_count, gm::RECIPIENTS_MAX + 4);
}

}  // namespace
