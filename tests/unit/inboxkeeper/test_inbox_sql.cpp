// The SQLite owners under the inbox and the undelivered table: why an open
// failed, statement errors, and a rollback that leaves no transaction open.
#include <cerrno>
#include <gtest/gtest.h>

#include "inbox_sql.h"
#include "temp_dir.h"

namespace gw::inboxkeeper::test {
namespace {

using gw::test::TempDir;

int count_rows(sqlite3* db) {
    Statement st(db, "select count(*) from t");
    return st.step() == SQLITE_ROW ? sqlite3_column_int(st.get(), 0) : -1;
}

TEST(InboxSql, FailedOpensSayWhy) {
    TempDir dir;
    dir.write("plain", "not a directory");
    const struct {
        std::string path;
        int why;
    } cases[] = {
        {dir.file("missing/Inbox.db"), ENOENT},
        {dir.file("plain/Inbox.db"), ENOTDIR},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(open_database(c.path, &error)) << c.path;
        EXPECT_EQ(last_open_errno(), c.why) << c.path;
        EXPECT_FALSE(error.empty()) << c.path;
    }
    EXPECT_TRUE(open_database(dir.file("Inbox.db")));
}

TEST(InboxSql, ExecReportsTheStatementsError) {
    TempDir dir;
    SqliteDb db = open_database(dir.file("x.db"));
    ASSERT_TRUE(db);
    std::string error;
    EXPECT_TRUE(exec(db.get(), "create table t (a)", &error));
    EXPECT_EQ(error, "");
    EXPECT_FALSE(exec(db.get(), "create table t (a)", &error));
    EXPECT_EQ(error, "table t already exists");
    EXPECT_FALSE(exec(db.get(), "selec 1"));  // no place for the message
}

TEST(InboxSql, RollbackDropsTheOpenTransactionOnly) {
    TempDir dir;
    SqliteDb db = open_database(dir.file("x.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(exec(db.get(), "create table t (a); insert into t values (1)"));
    rollback(db.get());  // none open: the committed row stays
    EXPECT_EQ(count_rows(db.get()), 1);
    ASSERT_TRUE(exec(db.get(), "BEGIN; insert into t values (2)"));
    rollback(db.get());
    EXPECT_TRUE(sqlite3_get_autocommit(db.get()));
    EXPECT_EQ(count_rows(db.get()), 1);
    EXPECT_TRUE(exec(db.get(), "BEGIN; COMMIT"));  // later statements start afresh
}

}  // namespace
}  // namespace gw::inboxkeeper::test
