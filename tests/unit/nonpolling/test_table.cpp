// The undelivered table: bound values, the size limit and clearing.
#include <algorithm>
#include <tuple>

#include "nonpolling_fixture.h"
#include "parsing.h"

namespace gw::inboxkeeper::test {
namespace {

using Table = NonpollingFixture;

struct Row {
    long long key;
    std::string date, time;
};

TEST_F(Table, OverTheLimitExactlyTheOldestTenthGoesAndTheFileShrinks) {
    // Dates and times out of insertion order, many rows sharing a time of
    // day and some sharing date and time: age is iDate, iTime, then msg_key.
    std::vector<Row> rows;
    const std::string db_path = np.at(UNDELIVERED_DB);
    const std::string text(300, 't');
    long long key = 0;
    while (file_size(db_path.c_str()) < UNDELIVERED_SIZE_LIMIT) {
        ASSERT_TRUE(exec(np.undelivered.get(), "begin"));
        for (int i = 0; i < 100; ++i, ++key) {
            char date[16], time[16];
            std::snprintf(date, sizeof date, "26/%02lld/%02lld", 12 - key % 5, 28 - (key * 7) % 27);
            std::snprintf(time, sizeof time, "10:%02lld:00", (key * 13) % 4);
            Statement insert(np.undelivered.get(),
                             "insert into undelivered (modem_index,number,iDate,iTime,sms_txt,status,enc_type) "
                             "values (1,'+4915112345',?,?,?,'1',0)");
            insert.bind(1, std::string_view(date)).bind(2, std::string_view(time)).bind(3, text);
            ASSERT_EQ(insert.step(), SQLITE_DONE);
            rows.push_back({key + 1, date, time});
        }
        ASSERT_TRUE(exec(np.undelivered.get(), "commit"));
    }
    const std::size_t k = rows.size() / 10;
    std::vector<Row> by_age = rows;
    std::sort(by_age.begin(), by_age.end(), [](const Row& a, const Row& b) {
        return std::tie(a.date, a.time, a.key) < std::tie(b.date, b.time, b.key);
    });
    std::vector<long long> expected;
    for (std::size_t i = k; i < by_age.size(); ++i) expected.push_back(by_age[i].key);
    std::sort(expected.begin(), expected.end());

    ASSERT_TRUE(undelivered_table_insert(np, 1, "+4915199999", "26/12/31", "23:59:59", "new", 0));
    EXPECT_TRUE(logged("Undelivered Table too large, deleting oldest entries."));
    // The new entry may take a freed key: compare the old entries by key.
    std::vector<long long> left;
    Statement old(np.undelivered.get(), "select msg_key from undelivered where sms_txt<>'new' order by msg_key");
    while (old.step() == SQLITE_ROW) left.push_back(old.column_int(0));
    EXPECT_EQ(left, expected);
    EXPECT_EQ(keys().size(), expected.size() + 1);
    EXPECT_LT(file_size(db_path.c_str()), UNDELIVERED_SIZE_LIMIT);

    // Below the limit again: the next insert deletes nothing.
    clear_log();
    ASSERT_TRUE(undelivered_table_insert(np, 1, "+4915199999", "26/12/31", "23:59:59", "newer", 0));
    EXPECT_FALSE(logged("Undelivered Table too large"));
    EXPECT_EQ(keys().size(), expected.size() + 2);
}

TEST_F(Table, ValuesAreStoredAsGivenAndSurviveARestart) {
    ASSERT_TRUE(undelivered_table_insert(np, 2, "+49'1\"5", "26/12/21", "10:00:00", "it's '); drop table undelivered; --", 2));
    undelivered_table_close(np);
    clear_log();
    ASSERT_EQ(undelivered_table_init(np), 1);
    EXPECT_TRUE(logged("Opening existing Undelivered Table file"));
    Statement s(np.undelivered.get(), "select modem_index, number, iDate, iTime, sms_txt, status, enc_type from undelivered");
    ASSERT_EQ(s.step(), SQLITE_ROW);
    EXPECT_EQ(s.column_int(0), 2);
    EXPECT_EQ(s.column_text(1), "+49'1\"5");
    EXPECT_EQ(s.column_text(2), "26/12/21");
    EXPECT_EQ(s.column_text(3), "10:00:00");
    EXPECT_EQ(s.column_text(4), "it's '); drop table undelivered; --");
    EXPECT_EQ(s.column_text(5), "1");
    EXPECT_EQ(s.column_int(6), 2);
    EXPECT_EQ(s.step(), SQLITE_DONE);
    EXPECT_FALSE(np.awaiting_result);
}

TEST_F(Table, ANewTableIsCreatedAndAnUnopenableOneFails) {
    NonpollingState fresh;
    fresh.root = dir_.file("fresh");
    std::filesystem::create_directories(fresh.root + "/var/Inbox");
    ASSERT_EQ(undelivered_table_init(fresh), 1);
    EXPECT_TRUE(logged("Creating Undelivered Table file"));
    EXPECT_EQ(undelivered_table_get_count(fresh), 0);

    NonpollingState nowhere;
    nowhere.root = dir_.file("missing");
    EXPECT_EQ(undelivered_table_init(nowhere), 0);
    EXPECT_TRUE(logged("Can't open database: "));
}

TEST_F(Table, ClearingRemovesOneModemsEntriesOnly) {
    for (int modem : {1, 2, 1, 2}) ASSERT_TRUE(undelivered_table_insert(np, modem, "+49", "26/12/21", "10:00:00", "x", 0));
    clear_unread_table(np, "1' OR '1'='1");
    EXPECT_EQ(keys().size(), 4u);
    clear_unread_table(np, std::string("2") + '\0');
    EXPECT_TRUE(logged("debug: nonpolling_recv_api: clear_unread_table: Clearing Undelivered Table."));
    EXPECT_EQ(keys(), (std::vector<long long>{1, 3}));
    clear_unread_table(np, "1");
    EXPECT_TRUE(keys().empty());
}

}  // namespace
}  // namespace gw::inboxkeeper::test
