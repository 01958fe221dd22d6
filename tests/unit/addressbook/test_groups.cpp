/*
 * Checks how groups are created, renamed, filled, listed and deleted inside an address book. A
 * test builds its own BookFixture, changes f.book through the group functions, then compares the
 * return value, the text in result_text, the order and the counts. result_text belongs to the book
 * and some calls leave it alone, so a check of it speaks about the last call that wrote it. Adding
 * a group or a single member sorts without regard to case, while the append functions keep the
 * order of the calls. Groups point at contact records in the book, so deleting a contact has to
 * clear its links too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addressbook.h"
#include "book_fixture.h"
#include "groups.h"

using gw::test::BookFixture;
using gw::test::captured;
using gw::test::group_names;
using gw::test::members;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace gm = gw::msghub;

namespace {

TEST(GroupAdd, NameOrderAndMessages) {
    BookFixture f;
    // The steps run in order on one book, so a later row depends on earlier ones: "ZETA" is
    // refused because "Zeta" is already there. The last row shows that a prefix of an existing
    // name is a name of its own.
    struct Step {
        const char* name;
        bool added;
        const char* result_text;  // nullptr: unchanged
    } steps[] = {
        {"Zeta", true, nullptr},
        {"alpha", true, nullptr},
        {"Beta", true, nullptr},
        {"ZETA", false, "ERROR:Group Already exists with the name"},
        {"", false, "ERROR:Group Already exists with the name"},  // the list head's name
        {"a^|^b", false, "ERROR:Group Already exists with the name"},
        {"a\nb", false, "ERROR:Group Already exists with the name"},
        {"alph", true, nullptr},
    };
    for (const auto& s : steps) {
        // A marker is set before each step, since a successful add writes no message. Without it,
        // text left by an earlier refusal could not be told from new text.
        f.book.result_text = "before";
        EXPECT_EQ(gm::group_add(f.book, s.name) != nullptr, s.added) << s.name;
        EXPECT_EQ(f.book.result_text, s.result_text ? s.result_text : "before") << s.name;
    }
    // Comparing bytes would put "Beta" and "Zeta" before the lower-case names. The shorter "alph"
    // comes before "alpha" although it was added last.
    EXPECT_THAT(group_names(f.book), ElementsAre("alph", "alpha", "Beta", "Zeta"));
    EXPECT_EQ(f.book.group_count, 4);
}

TEST(GroupAdd, FiftyGroupsAtMostAndTheReplyStaysThePreviousText) {
    BookFixture f;
    // Starting at 100 gives names of equal length, g100 to g149, so their text order is also their
    // number order and g100 is the first group.
    for (int i = 0; i < gm::GROUP_MAX_COUNT; ++i) ASSERT_TRUE(gm::group_add(f.book, "g" + std::to_string(100 + i)));
    f.book.result_text = "SUCCESS";
    EXPECT_EQ(gm::group_add(f.book, "another"), nullptr);
    // The name is also a duplicate, which would normally write the "Already exists" message. The
    // text staying "SUCCESS" proves that the count is tested before the name.
    EXPECT_EQ(gm::group_add(f.book, "g100"), nullptr);  // the limit is checked first
    EXPECT_EQ(f.book.result_text, "SUCCESS");
    EXPECT_EQ(f.book.group_count, 50);
    // A full list can still rename.
    EXPECT_TRUE(gm::group_rename(f.book, "g100", "zzz"));
    // A rename leaves the number of groups as it was, so the limit of 50 does not stand in its
    // way.
    EXPECT_EQ(f.book.group_count, 50);
    EXPECT_EQ(group_names(f.book).back(), "zzz");
}

TEST(GroupFindAndDelete, Messages) {
    BookFixture f;
    // Deleting from a book without groups has its own message. The same call further down, with
    // "Friends" present, reports "Element Not Found" instead.
    EXPECT_FALSE(gm::group_delete(f.book, "x"));
    EXPECT_EQ(f.book.result_text, "ERROR:No elements are there in group");
    gm::group_add(f.book, "Friends");
    // The result is compared by address: find must return the record inside the book's list and
    // not a copy, because callers change the group through it.
    EXPECT_EQ(gm::group_find(f.book, "FRIENDS"), &f.book.groups.front());
    EXPECT_EQ(f.book.result_text, "SUCCESS");
    // Case is ignored, but the whole name has to match; a prefix such as "Friend" finds nothing.
    EXPECT_EQ(gm::group_find(f.book, "Friend"), nullptr);
    EXPECT_EQ(f.book.result_text, "ERROR:Search is Insucessfull");
    EXPECT_FALSE(gm::group_delete(f.book, "x"));
    EXPECT_EQ(f.book.result_text, "ERROR:Element Not Found in the Group");
    // The group gets a member first, so that the delete below runs on a group that is not empty
    // and entry_count can show the contact surviving.
    const auto* a = f.add("Ann", "1");
    gm::group_add_member(f.book, "friends", a);
    EXPECT_TRUE(gm::group_delete(f.book, "friends"));
    EXPECT_EQ(f.book.result_text, "SUCCESS");
    EXPECT_EQ(f.book.group_count, 0);
    EXPECT_EQ(f.book.entry_count, 1);  // contacts stay
}

TEST(GroupRename, MovesInOrderAndKeepsMembers) {
    BookFixture f;
    for (const char* n : {"Alpha", "Beta", "Gamma"}) gm::group_add(f.book, n);
    const auto* a = f.add("Ann", "1");
    const auto* b = f.add("Bob", "2");
    // Bob goes in before Ann on purpose. The check after the rename expects Ann first, so it
    // covers the sorted insert as well as the members being carried over.
    gm::group_add_member(f.book, "Alpha", b);
    gm::group_add_member(f.book, "Alpha", a);
    EXPECT_TRUE(gm::group_rename(f.book, "alpha", "Omega"));
    EXPECT_EQ(f.book.result_text, "SUCCESS");
    EXPECT_THAT(group_names(f.book), ElementsAre("Beta", "Gamma", "Omega"));
    // Taken after the rename, when the renamed group has moved from the front of the list to the
    // back.
    const auto& omega = f.book.groups.back();
    EXPECT_EQ(omega.member_count, 2);
    EXPECT_THAT(members(f.book, omega), ElementsAre("Ann/1", "Bob/2"));
    EXPECT_EQ(f.book.group_count, 3);

    // The second row tries to change nothing but the case of a name. The group's own name counts
    // as a duplicate there, so such a rename is refused.
    const struct {
        const char* from;
        const char* to;
        const char* result_text;
    } refused[] = {
        {"Omega", "beta", "ERROR:Group Already exists with the name"},
        {"Omega", "OMEGA", "ERROR:Group Already exists with the name"},
        {"Nope", "New", "ERROR:Group Doesnot Exist"},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(gm::group_rename(f.book, r.from, r.to));
        EXPECT_EQ(f.book.result_text, r.result_text);
        // A refused rename must leave the book as it was. If the group were unlinked before the
        // new name was checked, the order, the count or the members would differ here.
        EXPECT_THAT(group_names(f.book), ElementsAre("Beta", "Gamma", "Omega"));
        EXPECT_EQ(f.book.group_count, 3);
        EXPECT_EQ(f.book.groups.back().member_count, 2);
    }
}

TEST(GroupMembers, OrderAndDuplicateMessages) {
    BookFixture f;
    auto* g = gm::group_add(f.book, "G");
    const auto* zed = f.add("Zed", "1");
    // "ann" and "Ann" are equal once case is folded, so the number decides between them. The
    // record with number 2 is added first and must still end up behind number 1.
    const auto* ann2 = f.add("ann", "2");
    const auto* ann1 = f.add("Ann", "1");
    const auto* al = f.add("Al", "9");
    // by_name selects which overload of group_add_member is called. Their duplicate messages
    // differ by one space ("in the group" against "in  the group"), and the comparison is exact,
    // so the two texts must not be merged.
    struct Step {
        bool by_name;
        const gm::ContactRecord* record;
        bool added;
        const char* result_text;
    } steps[] = {
        {true, zed, true, "SUCCESS"},
        {false, ann2, true, "SUCCESS"},
        {true, ann1, true, "SUCCESS"},
        {true, al, true, "SUCCESS"},
        {true, ann1, false, "ERROR:Contact is already in the group"},
        {false, ann1, false, "ERROR:Contact is already in  the group"},
        {true, nullptr, false, "ERROR:Key Not Found"},
    };
    for (const auto& s : steps) {
        const bool added = s.by_name ? gm::group_add_member(f.book, "g", s.record) : gm::group_add_member(f.book, g, s.record);
        EXPECT_EQ(added, s.added);
        EXPECT_EQ(f.book.result_text, s.result_text);
    }
    EXPECT_THAT(members(f.book, *g), ElementsAre("Al/9", "Ann/1", "ann/2", "Zed/1"));
    // Seven steps ran and four succeeded; a refused add must not raise the count.
    EXPECT_EQ(g->member_count, 4);
    EXPECT_FALSE(gm::group_add_member(f.book, "nope", al));
    EXPECT_EQ(f.book.result_text, "ERROR:Group name doesnot exist");
    // The cast selects the overload that takes a group pointer. A null group gives the same
    // message as an unknown group name.
    EXPECT_FALSE(gm::group_add_member(f.book, static_cast<gm::GroupRecord*>(nullptr), al));
    EXPECT_EQ(f.book.result_text, "ERROR:Group name doesnot exist");

    // By key: the first record under the key.
    auto* h = gm::group_add(f.book, "H");
    // "ANN" matches both Ann/1 and ann/2 when case is folded. Number 1 sorts first, so that one
    // record is linked and the other is left out.
    EXPECT_TRUE(gm::group_add_key(f.book, "H", "ANN"));
    EXPECT_THAT(members(f.book, *h), ElementsAre("Ann/1"));
    EXPECT_FALSE(gm::group_add_key(f.book, "H", "Nobody"));
    EXPECT_EQ(f.book.result_text, "ERROR:Key Not Found");
}

TEST(GroupMembers, RemoveMessages) {
    BookFixture f;
    auto* g = gm::group_add(f.book, "G");
    const auto* a = f.add("Ann", "1");
    const auto* b = f.add("Bob", "2");
    gm::group_add_member(f.book, g, a);
    EXPECT_FALSE(gm::group_remove_member(f.book, nullptr, a));
    EXPECT_EQ(f.book.result_text, "ERROR:Group name doesnot exist");
    // Bob is in the book but not in this group. The null record below gets the same message, so a
    // caller cannot tell the two cases apart by the text.
    EXPECT_FALSE(gm::group_remove_member(f.book, g, b));
    EXPECT_EQ(f.book.result_text, "ERROR:Key is not Present");
    EXPECT_FALSE(gm::group_remove_member(f.book, g, nullptr));
    EXPECT_EQ(f.book.result_text, "ERROR:Key is not Present");
    EXPECT_TRUE(gm::group_remove_member(f.book, g, a));
    EXPECT_EQ(f.book.result_text, "SUCCESS");
    // The count is stored beside the list, so both are checked after a removal.
    EXPECT_EQ(g->member_count, 0);
    EXPECT_TRUE(g->members.empty());
}

TEST(GroupMembers, DeletingAContactLeavesEveryGroup) {
    BookFixture f;
    for (const char* n : {"A", "B", "C", "D"}) gm::group_add(f.book, n);
    const auto* ann = f.add("Ann", "1");
    const auto* bob = f.add("Bob", "2");
    for (const char* n : {"A", "B", "C"}) {
        gm::group_add_member(f.book, n, ann);
        gm::group_add_member(f.book, n, bob);
    }
    // A group filled with every contact, twice: no link may outlive the record.
    auto* d = gm::group_find(f.book, "D");
    // Filling a group this way does not look for duplicates: two contacts added twice give four
    // links. Deleting Ann must therefore remove two links from D, not stop at the first.
    gm::group_add_all_contacts(f.book, d);
    gm::group_add_all_contacts(f.book, d);
    EXPECT_EQ(d->member_count, 4);
    EXPECT_TRUE(gm::addressbook_delete(f.book, "Ann", "1"));
    std::vector<int> counts;
    for (const auto& g : f.book.groups) counts.push_back(g.member_count);
    // A, B and C go from two members to one, and D goes from four to two.
    EXPECT_THAT(counts, ElementsAre(1, 1, 1, 2));
    for (const auto& g : f.book.groups) EXPECT_THAT(members(f.book, g), testing::Each(std::string("Bob/2")));
}

TEST(GroupMembers, DeletingRemovesTheRecordItselfNotACaseTwin) {
    // Keyed by name, Ann/abc and Ann/ABC are two contacts; deleting one must
    // not unlink the other from a group that holds both.
    BookFixture f;
    auto* g = gm::group_add(f.book, "G");
    const auto* upper = f.add("Ann", "ABC");
    const auto* lower = f.add("Ann", "abc");
    gm::group_add_member(f.book, g, upper);
    gm::group_add_member(f.book, g, lower);
    EXPECT_TRUE(gm::addressbook_delete(f.book, "Ann", "abc"));
    EXPECT_THAT(members(f.book, *g), ElementsAre("Ann/ABC"));
    // Positions count from 1 and each is followed by a comma, so membership of the first group
    // alone reads "1,".
    EXPECT_EQ(gm::group_positions_of(f.book, upper), "1,");
}

TEST(GroupMembers, ReplaceEverywhereKeepsCountsRight) {
    BookFixture f;
    auto* g1 = gm::group_add(f.book, "G1");
    auto* g2 = gm::group_add(f.book, "G2");
    auto* g3 = gm::group_add(f.book, "G3");
    const auto* old_record = f.add("Old", "1");
    const auto* new_record = f.add("New", "2");
    const auto* other = f.add("Other", "3");
    gm::group_add_member(f.book, g1, old_record);
    gm::group_add_member(f.book, g1, other);
    gm::group_add_member(f.book, g2, old_record);
    gm::group_add_member(f.book, g2, new_record);  // would be a duplicate in G2
    gm::group_add_member(f.book, g3, other);
    // G1 swaps one link for another and keeps its count of 2. G2 already holds the new record, so
    // the old link is dropped and its count falls from 2 to 1. G3 holds neither and must not
    // change.
    gm::group_replace_everywhere(f.book, old_record, new_record);
    EXPECT_THAT(members(f.book, *g1), ElementsAre("New/2", "Other/3"));
    EXPECT_EQ(g1->member_count, 2);
    EXPECT_THAT(members(f.book, *g2), ElementsAre("New/2"));
    EXPECT_EQ(g2->member_count, 1);
    EXPECT_THAT(members(f.book, *g3), ElementsAre("Other/3"));
    EXPECT_EQ(g3->member_count, 1);
}

TEST(GroupMembers, AddAllAppendsInTraversalOrder) {
    BookFixture f;
    const auto* z = f.add("Zed", "1");
    f.add("amy", "2");
    f.add("Bob", "3");
    auto* g = gm::group_add(f.book, "G");
    gm::group_add_member(f.book, g, z);
    gm::group_add_all_contacts(f.book, g);
    // Zed was linked before the fill, which then adds the whole book behind it in name order, Zed
    // included. That makes 1 + 3 = 4 links, with Zed at both ends.
    EXPECT_THAT(members(f.book, *g), ElementsAre("Zed/1", "amy/2", "Bob/3", "Zed/1"));
    EXPECT_EQ(g->member_count, 4);
}

TEST(GroupListPage, WritesUpToTheEndOfTheStartsDecade) {
    BookFixture f;
    // The leading zero makes text order equal number order, so position n in the list is the group
    // named with n.
    for (int i = 1; i <= 25; ++i) gm::group_add(f.book, "g" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    auto names = [&](std::uint32_t start) {
        const std::string text = captured([&](std::FILE* out) { gm::group_list_page(f.book, out, start); });
        std::vector<std::string> out;
        for (std::size_t p = 0; p < text.size();) {
            const auto nl = text.find('\n', p);
            out.push_back(text.substr(p, nl - p));
            // Relies on a newline after each name, the last one included.
            p = nl + 1;
        }
        return out;
    };
    // A page runs from start to the next multiple of ten above it. Start 15 gives 15 to 20, six
    // names; start 10 is itself a multiple, so it runs on to 20 and gives eleven. Start 0 behaves
    // like 1, and 21 ends early at the last group.
    const struct {
        std::uint32_t start;
        std::size_t count;
        const char* first;
        const char* last;
    } cases[] = {{1, 10, "g01", "g10"}, {11, 10, "g11", "g20"}, {10, 11, "g10", "g20"}, {0, 10, "g01", "g10"},
                 {21, 5, "g21", "g25"}, {15, 6, "g15", "g20"}};
    for (const auto& c : cases) {
        const auto n = names(c.start);
        // Stops the test on a wrong count, because front and back below need a list that is not
        // empty.
        ASSERT_EQ(n.size(), c.count) << c.start;
        EXPECT_EQ(n.front(), c.first);
        EXPECT_EQ(n.back(), c.last);
    }
    EXPECT_TRUE(names(30).empty());
}

TEST(GroupListMembers, PagesOfTenEntries) {
    BookFixture f;
    auto* g = gm::group_add(f.book, "G");
    for (int i = 1; i <= 12; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        gm::group_add_member(f.book, g, f.add("m" + n, "1"));
    }
    const std::string page2 = captured([&](std::FILE* out) { gm::group_list_members(f.book, out, *g, 11); });
    // Start 11 of twelve members leaves two entries, written one after another without a newline.
    // The "^|^" between the fields is the same sequence that group_add refuses inside a name.
    EXPECT_EQ(page2, "16^|^m11^|^1^|^^|^16^|^m12^|^1^|^^|^");
    const std::string page1 = captured([&](std::FILE* out) { gm::group_list_members(f.book, out, *g, 1); });
    EXPECT_THAT(page1, testing::StartsWith("16^|^m01^|^1^|^^|^"));
    EXPECT_THAT(page1, testing::EndsWith("16^|^m10^|^1^|^^|^"));
}

TEST(GroupPositions, AscendingOncePerGroupWhateverTheMemberOrder) {
    BookFixture f;
    for (const char* n : {"A", "B", "C"}) gm::group_add(f.book, n);
    const auto* ann = f.add("Ann", "1");
    const auto* bob = f.add("Bob", "2");
    // The second argument is a group position counted from 1. With three groups, positions 0 and 7
    // below match nothing and add no link.
    gm::group_append_member_at(f.book, 3, ann);
    gm::group_append_member_at(f.book, 1, bob);
    gm::group_append_member_at(f.book, 1, ann);  // after Bob: file order, not member order
    gm::group_append_member_at(f.book, 0, ann);
    gm::group_append_member_at(f.book, 7, ann);
    EXPECT_EQ(gm::group_positions_of(f.book, ann), "1,3,");
    EXPECT_EQ(gm::group_positions_of(f.book, bob), "1,");
    EXPECT_EQ(f.book.groups.front().member_count, 2);
    // The whole list is searched for a duplicate, not only up to the
    // insertion point.
    EXPECT_FALSE(gm::group_add_member(f.book, "A", ann));
    EXPECT_EQ(f.book.groups.front().member_count, 2);
}

TEST(GroupAppend, LoadsInFileOrderUpToFifty) {
    BookFixture f;
    // The names run downwards from z60, so sorting would reverse them. The first fifty, z60 to
    // z11, are kept in call order and the last five are dropped.
    for (int i = 0; i < 55; ++i) gm::group_append(f.book, "z" + std::to_string(60 - i));
    EXPECT_EQ(f.book.group_count, 50);
    EXPECT_EQ(f.book.groups.front().name, "z60");
    EXPECT_EQ(f.book.groups.back().name, "z11");
    gm::group_free_all(f.book);
    EXPECT_EQ(f.book.group_count, 0);
    EXPECT_TRUE(f.book.groups.empty());
}

}  // namespace
