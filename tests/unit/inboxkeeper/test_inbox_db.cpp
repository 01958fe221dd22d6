// The inbox database: what is stored and how often, trimming, counts,
// clearing, the upgrade of six-column tables, the import of older inbox
// files and the display record files.
#include <cstring>
#include <filesystem>

#include "inbox_fixture.h"
#include "parsing.h"

namespace gw::inboxkeeper::test {
namespace {

namespace fs = std::filesystem;

bool has_trace(const gw::test::CaptureSink& sink, const std::string& text) {
    for (const auto& e : sink.entries)
        if (e.text.find(text) != std::string::npos) return true;
    return false;
}

class InboxDb : public InboxFixture {};

// The texts carry SQL quotes, the field delimiter, 8-bit bytes and printf directives, and all
// share one sender and stamp, so the text alone tells them apart.
TEST_F(InboxDb, StoresHostileTextsVerbatimAndEachOnlyOnce) {
    const std::vector<std::string> texts = {
        "it's 5 o'clock",
        "'); DELETE FROM inbox; --",
        "x' OR '1'='1",
        "a^|^b^|^c",  // only the text field: never split again
        "\xe4\xf6\xfc\xdf \xa3\xff 8-bit",
        "%s %d %n",
    };
    for (const auto& t : texts) store("+49'1", "26/12/20", "12:00:00", t, 1);
    for (const auto& t : texts) store("+49'1", "26/12/20", "12:00:00", t, 1);  // the same again
    const auto stored = rows();
    ASSERT_EQ(stored.size(), texts.size());
    // rows() joins the seven columns with bars: modem, sender, date, time, text, status, encoding.
    // Status is 0 for a message not yet read, and the last column is the value passed as the fifth
    // argument of store().
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(stored[i], "1|+49'1|26/12/20|12:00:00|" + texts[i] + "|0|1");
    EXPECT_EQ(count_entry(1), static_cast<int>(texts.size()));
    EXPECT_TRUE(has_trace(capture.sink, "Duplicate incoming message. Already exists in inbox."));
}

// Each store after the first changes exactly one field, so a duplicate check that skipped any of
// them would lose a row and leave fewer than six.
TEST_F(InboxDb, DuplicateMeansSameModemSenderStampAndText) {
    store("111", "26/12/20", "12:00:00", "hi");
    // The last argument is the modem digit counted from zero: '1' is modem 2, '0' is modem 1.
    store("111", "26/12/20", "12:00:00", "hi", 0, '1');  // modem 2
    store("222", "26/12/20", "12:00:00", "hi");
    store("111", "26/12/21", "12:00:00", "hi");
    store("111", "26/12/20", "12:00:01", "hi");
    store("111", "26/12/20", "12:00:00", "hi!");
    EXPECT_EQ(rows().size(), 6u);
}

// A full disk refuses every write; query_only stands in for it.
void refuse_writes(const SqliteDb& db, bool on) {
    ASSERT_EQ(sqlite3_exec(db.get(), on ? "pragma query_only=1" : "pragma query_only=0", nullptr, nullptr, nullptr),
              SQLITE_OK);
}

// In non-polling mode a message goes to two tables, inbox and undelivered. Whichever of them
// refuses, the message must end up once in each, so a half-done write may neither lose a row nor
// repeat one on the retry.
TEST_F(InboxDb, MessagesARefusedWriteLeavesOutAreHeldAndStoredOnceInOrder) {
    struct Case {
        bool inbox, undelivered;  // which database refuses
    } cases[] = {{true, true}, {true, false}, {false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.inbox ? "inbox " : "") + (c.undelivered ? "undelivered" : ""));
        make_state();
        st->nonpolling_enabled = true;
        // Rows from the round before would make this round's messages plain duplicates, since all
        // rounds use the same senders, stamps and texts.
        Statement(st->db.get(), "delete from inbox").step();
        Statement(st->np.undelivered.get(), "delete from undelivered").step();
        store("111", "26/12/01", "10:00:00", "before");
        if (c.inbox) refuse_writes(st->db, true);
        if (c.undelivered) refuse_writes(st->np.undelivered, true);
        store("222", "26/12/01", "10:00:01", "during 1");
        store("333", "26/12/01", "10:00:02", "during 2");
        // The held list has to be searched as well as the table, or this repeat would make three
        // held entries.
        store("333", "26/12/01", "10:00:02", "during 2");  // offered again while held
        EXPECT_EQ(st->held.size(), 2u);
        // The return value is how many messages are still held, so 2 means that nothing went
        // through and nothing was dropped.
        EXPECT_EQ(retry_held_messages(*st), 2u);  // still refused
        EXPECT_TRUE(has_trace(capture.sink, "not stored yet; held"));

        refuse_writes(st->db, false);
        refuse_writes(st->np.undelivered, false);
        store("444", "26/12/01", "10:00:03", "after");  // the held ones go first
        EXPECT_EQ(retry_held_messages(*st), 0u);
        store("333", "26/12/01", "10:00:02", "during 2");  // now a plain duplicate
        EXPECT_EQ(rows(), (std::vector<std::string>{"1|111|26/12/01|10:00:00|before|1|0", "1|222|26/12/01|10:00:01|during 1|1|0",
                                                    "1|333|26/12/01|10:00:02|during 2|1|0", "1|444|26/12/01|10:00:03|after|1|0"}));
        std::vector<std::string> owed;
        Statement u(st->np.undelivered.get(), "select sms_txt from undelivered order by msg_key");
        while (u.step() == SQLITE_ROW) owed.push_back(u.column_text(0));
        EXPECT_EQ(owed, (std::vector<std::string>{"before", "during 1", "during 2", "after"}));
        EXPECT_EQ(count_entry(1), 4);
    }
}

TEST_F(InboxDb, HeldMessagesAreBoundedAndTheLossIsLogged) {
    refuse_writes(st->db, true);
    // The loop runs to HELD_MESSAGES_MAX inclusive, one message more than the list takes, so
    // exactly one is lost. The number in the text keeps the messages from being duplicates of each
    // other.
    for (std::size_t i = 0; i <= HELD_MESSAGES_MAX; ++i) store("111", "26/12/01", "10:00:00", "m" + std::to_string(i));
    EXPECT_EQ(st->held.size(), HELD_MESSAGES_MAX);
    EXPECT_TRUE(has_trace(capture.sink, "message from [111] lost"));
    refuse_writes(st->db, false);
    EXPECT_EQ(retry_held_messages(*st), 0u);
    EXPECT_EQ(rows().size(), HELD_MESSAGES_MAX);
}

TEST_F(InboxDb, EmptyAndOverlongTextsAreNotStored) {
    store("111", "26/12/20", "12:00:00", "");
    store("111", "26/12/20", "12:00:01", std::string(5121, 'x'));
    store("111", "26/12/20", "12:00:02", std::string(5120, 'y'));
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].size(), std::string("1|111|26/12/20|12:00:02||0|0").size() + 5120);
    EXPECT_TRUE(has_trace(capture.sink, "Error escaping sms text"));
}

// Holds the database locked from another connection and lets go on the
// n-th sleep of the duplicate check.
class UnlockingClock final : public Clock {
public:
    // The clock keeps the pointer without owning it, so the connection must outlive the clock.
    // release_on counts sleeps from 1.
    UnlockingClock(sqlite3* locker, int release_on) : locker_(locker), release_on_(release_on) {}
    timeval now() override { return {1'000'000'000, 0}; }
    void sleep_seconds(unsigned s) override {
        slept += s;
        // The test runs in one thread, so while store() waits, the sleep itself is the place from
        // which the lock can be dropped.
        if (++sleeps == release_on_) exec(locker_, "COMMIT");
    }
    void sleep_micros(std::int64_t) override {}
    int sleeps = 0;
    unsigned slept = 0;

private:
    sqlite3* locker_;
    int release_on_;
};

// A lock dropped during the first sleep lets the second check succeed: one sleep, 2 seconds, no
// complaint. Dropped during the third, it has already made all three checks fail: three sleeps, 6
// seconds, and the message is stored unchecked.
TEST_F(InboxDb, DuplicateCheckTriesThreeTimesTwoSecondsApartThenStores) {
    struct Case {
        int release_on;
        int sleeps;
        bool gives_up;
    };
    for (const Case c : {Case{1, 1, false}, Case{3, 3, true}}) {
        SCOPED_TRACE(c.release_on);
        make_state();
        exec(st->db.get(), "delete from inbox");
        SqliteDb locker = open_database(path(INBOX_DB));
        ASSERT_TRUE(exec(locker.get(), "BEGIN EXCLUSIVE"));
        UnlockingClock slow(locker.get(), c.release_on);
        st->clock = &slow;
        capture.sink.clear();
        store("111", "26/12/20", "12:00:00", "locked");
        EXPECT_EQ(slow.sleeps, c.sleeps);
        EXPECT_EQ(slow.slept, 2u * static_cast<unsigned>(c.sleeps));
        EXPECT_EQ(has_trace(capture.sink, "Error while checking if message already exists. Adding message anyways."),
                  c.gives_up);
        EXPECT_EQ(rows().size(), 1u);
        // slow lives for one round, so the state gets the fixture's clock back before its pointer
        // dangles.
        st->clock = &clock;
    }
}

// 100 messages on 100 days whose times of day repeat every ten messages,
// some of them sharing date and time (insertion order decides).
void fill_hundred(InboxState& st, std::vector<std::string>& texts) {
    // Dates and times rise or stay equal with i, so the message numbers are already in
    // chronological order. i = 57 gives 21/02/02 10:00:03, and i = 0 and i = 1 both get 20/01/01
    // 10:00:00.
    for (int i = 0; i < 100; ++i) {
        char date[16], time[16];
        std::snprintf(date, sizeof date, "2%d/%02d/%02d", i / 50, 1 + (i / 5) % 10, 1 + i % 5 / 2);
        std::snprintf(time, sizeof time, "10:00:%02d", i % 10 / 2);
        texts.push_back("m" + std::to_string(i));
        add_to_table(st, '0', "111", date, time, texts.back(), 0);
    }
}

// The limit counts as reached when the file size equals it. Of 100 rows 70 go, leaving 30; a
// second limit that is still reached then takes 20% of those, 6 rows, leaving 24.
TEST_F(InboxDb, TrimDeletesExactlyTheOldestRowsAtTheLimitAndNotOneByteUnder) {
    struct Case {
        long long trim_offset;  // limit relative to the file size
        long long second_limit;
        std::size_t kept_old;   // how many of the hundred stay
    };
    // At the limit 70 go; one byte under, none; the second step takes 20%
    // of the 30 left.
    for (const Case c : {Case{0, 1LL << 40, 30}, Case{1, 1LL << 40, 100}, Case{0, 1, 24}}) {
        SCOPED_TRACE(c.kept_old);
        make_state();
        exec(st->db.get(), "delete from inbox");
        std::vector<std::string> texts;
        fill_hundred(*st, texts);
        // Measured after the filling, so an offset of 0 puts the limit exactly at the current size
        // and an offset of 1 leaves the file one byte short of it.
        const long long size = gw::file_size(path(INBOX_DB).c_str());
        st->trim_limit = size + c.trim_offset;
        // 1LL << 40 bytes is far above any size here and keeps the second step out of play; a
        // limit of 1 byte is reached even after the first step.
        st->second_trim_limit = c.second_limit;
        store("999", "29/12/31", "23:59:59", "new");
        const auto stored = rows();
        // There is one row more than kept_old because the new message joins after the trim. For
        // kept_old 30 the survivors begin with texts[70], "m70".
        ASSERT_EQ(stored.size(), c.kept_old + 1);
        EXPECT_NE(stored.back().find("|new|"), std::string::npos);
        // Rows of the hundred are in chronological order already, so the
        // survivors are the last kept_old of them.
        for (std::size_t i = 0; i < c.kept_old; ++i)
            EXPECT_NE(stored[i].find("|" + texts[100 - c.kept_old + i] + "|"), std::string::npos) << stored[i];
    }
}

// Deleting rows in SQLite leaves the freed pages in the file, so without compaction the size would
// stay at the limit. The next store would then cut the 31 rows by 21 and end with 11 instead of
// 32.
TEST_F(InboxDb, TrimCompactsTheFileSoTheNextMessageIsNotTrimmedAgain) {
    for (int i = 0; i < 100; ++i) {
        char time[16];
        std::snprintf(time, sizeof time, "10:%02d:%02d", i / 60, i % 60);
        store("111", "20/01/01", time, std::string(250, 'a' + i % 26));
    }
    st->trim_limit = gw::file_size(path(INBOX_DB).c_str());
    st->second_trim_limit = 1LL << 40;
    store("999", "29/12/31", "23:59:58", "new");
    ASSERT_EQ(rows().size(), 31u);
    EXPECT_LT(gw::file_size(path(INBOX_DB).c_str()), st->trim_limit);
    store("999", "29/12/31", "23:59:59", "newer");
    EXPECT_EQ(rows().size(), 32u);
}

// Chronologically the rows run early-a, early-b, late, second-day, third-day. 70% of 5 is 3.5, cut
// to 3, so the whole first day goes. Sorting by arrival would delete second-day, and sorting by
// time of day alone would keep first-day-late.
TEST_F(InboxDb, TrimOrdersByDateThenTimeThenArrival) {
    // Arrival order is not chronological here.
    store("1", "20/01/02", "08:00:00", "second-day");
    store("1", "20/01/01", "09:00:00", "first-day-late");
    store("1", "20/01/01", "08:00:00", "first-day-early-a");
    store("1", "20/01/01", "08:00:00", "first-day-early-b");
    store("1", "20/01/03", "08:00:00", "third-day");  // shares the time of day with the oldest
    st->trim_limit = 1;
    st->second_trim_limit = 1LL << 40;
    store("1", "20/01/04", "08:00:00", "new");  // 5 rows: k = 3
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_NE(stored[0].find("second-day"), std::string::npos);
    EXPECT_NE(stored[1].find("third-day"), std::string::npos);
    EXPECT_NE(stored[2].find("new"), std::string::npos);
}

// Each count is a 4-byte integer at offset (modem - 1) * 4: modem 3 is at bytes 8 to 11, and bytes
// 12 to 31 belong to modems 4 to 8.
TEST_F(InboxDb, CountFileHoldsEightHostOrderCounts) {
    const std::string start = read_file(path(INBOX_COUNT_FILE));
    EXPECT_EQ(start, std::string(32, '\0'));
    store("1", "20/01/01", "08:00:00", "a");
    store("1", "20/01/01", "08:00:01", "b", 0, '2');  // SMSG2: modem 3
    store("1", "20/01/01", "08:00:02", "c", 0, '2');
    const std::string data = read_file(path(INBOX_COUNT_FILE));
    ASSERT_EQ(data.size(), 32u);
    const std::string one = host_is_big_endian() ? std::string("\0\0\0\1", 4) : std::string("\1\0\0\0", 4);
    const std::string two = host_is_big_endian() ? std::string("\0\0\0\2", 4) : std::string("\2\0\0\0", 4);
    EXPECT_EQ(data.substr(0, 4), one);
    EXPECT_EQ(data.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(data.substr(8, 4), two);
    EXPECT_EQ(data.substr(12), std::string(20, '\0'));
    // A modem number outside the file writes nothing.
    store("1", "20/01/01", "08:00:03", "d", 0, '9');
    EXPECT_EQ(read_file(path(INBOX_COUNT_FILE)), data);
}

TEST_F(InboxDb, ClearEmptiesOneModemAndItsCount) {
    store("1", "20/01/01", "08:00:00", "a");
    store("1", "20/01/01", "08:00:01", "b");
    store("1", "20/01/01", "08:00:02", "c", 0, '1');
    // The text begins with a valid number, so a lenient conversion would clear modem 1. The whole
    // argument has to be a modem number, or nothing is deleted.
    clear_inbox(*st, "1' OR '1'='1");  // not a modem
    EXPECT_EQ(rows().size(), 3u);
    clear_inbox(*st, "1");
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], "2|1|20/01/01|08:00:02|c|0|0");
    EXPECT_EQ(count_entry(1), 0);
    EXPECT_EQ(count_entry(2), 1);
}

TEST_F(InboxDb, SixColumnTableIsUpgradedKeepingEveryRowAndSavedToFlash) {
    // The state lets go of its file before the file is replaced, and the old connection closes at
    // the end of its block, before make_state() opens the table.
    close_all();
    fs::remove(path(INBOX_DB));
    {
        SqliteDb old = open_database(path(INBOX_DB));
        ASSERT_TRUE(exec(old.get(),
                         "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime "
                         "datetime, sms_txt varchar(281), status varchar(4))"));
        // The text holds both a quote and the field delimiter, so it would be damaged by an
        // upgrade that split rows at the delimiter or pasted texts into SQL unquoted.
        ASSERT_TRUE(exec(old.get(), "insert into inbox values (1,'+491','20/01/01','08:00:00','it''s ^|^ old','1')"));
        ASSERT_TRUE(exec(old.get(), "insert into inbox values (1,'+492','20/01/02','09:00:00',NULL,'0')"));
    }
    commands.clear();
    make_state();
    EXPECT_EQ(inbox_column_count(*st), 7);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], "1|+491|20/01/01|08:00:00|it's ^|^ old|1|0");
    EXPECT_EQ(stored[1], "1|+492|20/01/02|09:00:00|none|0|0");
    EXPECT_FALSE(fs::exists(path(INBOX_TEMP_DB)));
    EXPECT_EQ(commands, (std::vector<std::string>{RESTORE_COMMAND, FLASH_TAR_COMMAND, FLASH_WRITE_COMMAND,
                                                  FLASH_CLEAN_COMMAND}));
    // A second start finds seven columns: no upgrade, no flash save.
    commands.clear();
    make_state();
    EXPECT_EQ(commands, std::vector<std::string>{RESTORE_COMMAND});
    EXPECT_EQ(rows().size(), 2u);
}

void make_six_column_inbox(const std::string& db_path) {
    SqliteDb old = open_database(db_path);
    ASSERT_TRUE(exec(old.get(),
                     "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime "
                     "datetime, sms_txt varchar(281), status varchar(4))"));
    ASSERT_TRUE(exec(old.get(), "insert into inbox values (1,'+491','20/01/01','08:00:00','first','1')"));
    ASSERT_TRUE(exec(old.get(), "insert into inbox values (1,'+492','20/01/02','09:00:00','second','0')"));
}

int row_count(const SqliteDb& db) {
    Statement s(db.get(), "select count(*) from inbox");
    return s.step() == SQLITE_ROW ? static_cast<int>(s.column_int(0)) : -1;
}

// The copy is taken away while the upgrade closes the old database, just
// before the rename: the rename fails, and the old file must still be the
// inbox, in use now and upgraded at the next start.
TEST_F(InboxDb, UpgradeWhoseRenameFailsKeepsTheOldInbox) {
    close_all();
    fs::remove(path(INBOX_DB));
    make_six_column_inbox(path(INBOX_DB));
    make_state(false);
    st->db = open_database(path(INBOX_DB));
    std::string copy = path(INBOX_TEMP_DB);
    // A function's destructor runs when its connection closes.
    ASSERT_EQ(sqlite3_create_function_v2(
                  st->db.get(), "on_close", 0, SQLITE_UTF8, &copy, [](sqlite3_context*, int, sqlite3_value**) {},
                  nullptr, nullptr, [](void* p) { ::unlink(static_cast<std::string*>(p)->c_str()); }),
              SQLITE_OK);
    commands.clear();
    EXPECT_EQ(Upgrade_inbox(*st), 1);
    EXPECT_TRUE(has_trace(capture.sink, "Can't replace database: No such file or directory. The old table stays in use."));
    EXPECT_TRUE(commands.empty());  // nothing new to save to flash
    ASSERT_TRUE(st->db);
    EXPECT_EQ(inbox_column_count(*st), 6);
    EXPECT_EQ(row_count(st->db), 2);

    make_state();
    EXPECT_EQ(inbox_column_count(*st), 7);
    EXPECT_EQ(rows(), (std::vector<std::string>{"1|+491|20/01/01|08:00:00|first|1|0", "1|+492|20/01/02|09:00:00|second|0|0"}));
}

// A copy that cannot be written leaves the old file the inbox, in use,
// and no partial copy behind.
TEST_F(InboxDb, UpgradeWhoseCopyFailsKeepsTheOldInbox) {
    const struct {
        const char* what;
        const char* old_table;  // the old database's only table
        bool temp_is_directory;
        const char* error;
    } cases[] = {
        {"no inbox table to copy", "create table other (a INTEGER, b INTEGER)", false,
         "Upgrade_inbox: SQL error: no such table: inbox."},
        {"no copy can be created", "create table inbox (modem_index INTEGER, number varchar(60))", true,
         "Upgrade_inbox: SQL error: "},
    };
    for (const auto& c : cases) {
        close_all();
        fs::remove(path(INBOX_DB));
        {
            SqliteDb old = open_database(path(INBOX_DB));
            ASSERT_TRUE(exec(old.get(), c.old_table)) << c.what;
        }
        if (c.temp_is_directory) fs::create_directories(path(INBOX_TEMP_DB));
        make_state(false);
        st->db = open_database(path(INBOX_DB));
        commands.clear();
        capture.sink.entries.clear();
        EXPECT_EQ(Upgrade_inbox(*st), 1) << c.what;
        EXPECT_TRUE(has_trace(capture.sink, c.error)) << c.what;
        EXPECT_TRUE(commands.empty()) << c.what;
        EXPECT_EQ(inbox_column_count(*st), 2) << c.what;
        EXPECT_EQ(fs::exists(path(INBOX_TEMP_DB)), c.temp_is_directory) << c.what;
        fs::remove_all(path(INBOX_TEMP_DB));
    }
}

// The length counts the body alone, not its own four bytes, so an empty body gives four zero
// bytes.
std::string dat_record(const std::string& body) {
    std::string out;
    append_i32(out, static_cast<std::int32_t>(body.size()));
    return out + body;
}

TEST_F(InboxDb, OlderInboxFileIsImportedUnreadThenDeleted) {
    struct Case {
        std::string file;
        std::vector<std::string> expected;
    };
    // In the first file the third record lacks a field and the fourth has an empty text; neither
    // becomes a row. In the last, the length bytes 0 0 1 0 mean 65536 or 256 depending on byte
    // order, either way more than the five bytes that follow.
    const std::vector<Case> cases = {
        {dat_record("+491^|^20/01/01^|^08:00:00^|^first 'one'^|^") + dat_record("+492^|^20/01/02^|^09:00:00^|^two^|^") +
             dat_record("+493^|^20/01/03^|^no text^|^") + dat_record("+494^|^20/01/04^|^10:00:00^|^^|^"),
         {"1|+491|20/01/01|08:00:00|first 'one'|0|0", "1|+492|20/01/02|09:00:00|two|0|0"}},
        // A zero length ends the file; a short record too.
        {dat_record("") + dat_record("+491^|^20/01/01^|^08:00:00^|^lost^|^"), {}},
        {dat_record("+491^|^20/01/01^|^08:00:00^|^kept^|^") + std::string("\0\0\1\0short", 9),
         {"1|+491|20/01/01|08:00:00|kept|0|0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.size());
        close_all();
        fs::remove(path(INBOX_DB));
        dir.write("var/Inbox/smsinbox.dat", c.file);
        dir.write("var/Inbox/smsinbox_modem2.dat", "");
        commands.clear();
        make_state();
        EXPECT_EQ(rows(), c.expected);
        EXPECT_EQ(count_entry(1), static_cast<int>(c.expected.size()));
        EXPECT_FALSE(fs::exists(path(OLD_INBOX_FILE)));
        EXPECT_FALSE(fs::exists(dir.file("var/Inbox/smsinbox_modem2.dat")));
        EXPECT_TRUE(fs::exists(path(INBOX_DB)));
        EXPECT_EQ(commands, (std::vector<std::string>{RESTORE_COMMAND, FLASH_TAR_COMMAND, FLASH_WRITE_COMMAND,
                                                      FLASH_CLEAN_COMMAND}));
    }
}

// An import that does not commit (another connection reading: busy) must
// not cost the older file: it stays, and the next start imports it once.
TEST_F(InboxDb, ImportThatDoesNotCommitKeepsTheOlderFile) {
    const std::string file = dat_record("+491^|^20/01/01^|^08:00:00^|^one^|^") + dat_record("+492^|^20/01/02^|^09:00:00^|^two^|^");
    dir.write("var/Inbox/smsinbox.dat", file);
    close_all();
    SqliteDb reader = open_database(path(INBOX_DB));
    ASSERT_TRUE(exec(reader.get(), "BEGIN"));
    ASSERT_TRUE(exec(reader.get(), "select count(*) from inbox"));
    commands.clear();
    make_state();
    EXPECT_NE(sqlite3_get_autocommit(st->db.get()), 0);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(read_file(path(OLD_INBOX_FILE)), file);
    EXPECT_EQ(commands, std::vector<std::string>{RESTORE_COMMAND});
    ASSERT_TRUE(exec(reader.get(), "COMMIT"));

    make_state();
    EXPECT_EQ(rows(), (std::vector<std::string>{"1|+491|20/01/01|08:00:00|one|0|0", "1|+492|20/01/02|09:00:00|two|0|0"}));
    EXPECT_FALSE(fs::exists(path(OLD_INBOX_FILE)));
}

std::vector<std::string> records_of(const std::string& data) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos + 4 <= data.size()) {
        const std::int32_t n = get_i32(reinterpret_cast<const unsigned char*>(data.data() + pos));
        out.push_back(data.substr(pos + 4, static_cast<std::size_t>(n)));
        pos += 4 + static_cast<std::size_t>(n);
    }
    // A length that runs past the data, or stray bytes after the last record, leaves pos off the
    // end and fails here.
    EXPECT_EQ(pos, data.size());
    return out;
}

// Newest first, t24 is at position 1, so a page starting at 11 runs from t14 to t5, and one
// starting at 21 has just t4 to t0.
TEST_F(InboxDb, DisplayPageHoldsTenRowsNewestFirstInHostOrderRecords) {
    for (int i = 0; i < 25; ++i) {
        char time[16];
        std::snprintf(time, sizeof time, "10:%02d:00", i);
        store("+49", "26/12/20", time, "t" + std::to_string(i));
    }
    // This message is newer than all the others. If the page were not limited to modem 1, it would
    // shift the rows by one and t15 would come first.
    store("+48", "26/12/21", "10:00:00", "other modem", 0, '1');
    const std::string file = display_inbox_page(*st, 1, 11);
    ASSERT_EQ(file.rfind(path("/var/tmp/"), 0), 0u) << file;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_write, fs::perms::none);
    const std::string data = read_file(file);
    const auto recs = records_of(data);
    ASSERT_EQ(recs.size(), 10u);
    EXPECT_EQ(recs[0], "1^|^+49^|^26/12/20^|^10:14:00^|^t14^|^0^|^0");
    EXPECT_EQ(recs[9], "1^|^+49^|^26/12/20^|^10:05:00^|^t5^|^0^|^0");
    // The first four bytes are the length in the host's order.
    std::int32_t n;
    std::memcpy(&n, data.data(), 4);
    EXPECT_EQ(n, static_cast<std::int32_t>(recs[0].size()));
    // Names are unique; the last page is short.
    const std::string last = display_inbox_page(*st, 1, 21);
    EXPECT_NE(last, file);
    EXPECT_EQ(records_of(read_file(last)).size(), 5u);
    // A NULL column ends its record.
    exec(st->db.get(), "insert into inbox values (3,'+47','26/12/22','10:00:00','x','0',NULL)");
    // The seventh column is NULL, so the record stops after the status, with no delimiter behind
    // it.
    EXPECT_EQ(records_of(read_file(display_inbox_page(*st, 3, 1))),
              std::vector<std::string>{"3^|^+47^|^26/12/22^|^10:00:00^|^x^|^0"});
}

}  // namespace
}  // namespace gw::inboxkeeper::test
