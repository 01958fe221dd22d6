#include <gtest/gtest.h>

#include <string>

#include "sqlite_statement.h"
#include "temp_dir.h"

using gw::SqlStatement;
using namespace std::string_literals;

namespace {

struct Db {
    sqlite3* db = nullptr;
    Db() {
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db, "create table t (a, b)", nullptr, nullptr, nullptr);
    }
    ~Db() { EXPECT_EQ(sqlite3_close(db), SQLITE_OK) << "a statement was left unfinalized"; }
    long long rows() {
        SqlStatement s(db, "select count(*) from t");
        return s.step() == SQLITE_ROW ? s.column_int(0) : -1;
    }
};

TEST(SqlStatement, ValuesGoInAndComeOutUnchanged) {
    Db d;
    const std::string text = "a\0b'c"s, blob = "\x00\xff\x01"s;
    SqlStatement ins(d.db, "insert into t values (?1, ?2)");
    ASSERT_TRUE(ins.ok());
    EXPECT_EQ(ins.bind(1, text).bind_blob(2, blob.data(), blob.size()).step(), SQLITE_DONE);
    SqlStatement num(d.db, "insert into t values (?1, null)");
    EXPECT_EQ(num.bind(1, -5000000000LL).step(), SQLITE_DONE);

    SqlStatement sel(d.db, "select a, b from t order by rowid");
    ASSERT_EQ(sel.step(), SQLITE_ROW);
    EXPECT_EQ(sel.column_count(), 2);
    EXPECT_EQ(sel.column_text(0), text);
    EXPECT_EQ(sel.column_blob(1), blob);
    EXPECT_FALSE(sel.column_is_null(1));
    ASSERT_EQ(sel.step(), SQLITE_ROW);
    EXPECT_EQ(sel.column_int(0), -5000000000LL);
    EXPECT_TRUE(sel.column_is_null(1));
    EXPECT_EQ(sel.column_text(1), "");
    EXPECT_EQ(sel.column_blob(1), "");
    EXPECT_EQ(sel.step(), SQLITE_DONE);
}

// A statement that cannot run as written must not run at all: a value that
// failed to bind would otherwise go in as NULL.
TEST(SqlStatement, FailuresStopTheStep) {
    Db d;
    const struct {
        const char* sql;
        int bind_at;
        bool ok;
        int step;
    } cases[] = {
        {"insert into t values (?1, 1)", 1, true, SQLITE_DONE},
        {"insert into t values (?1, 1)", 3, true, SQLITE_RANGE},
        {"insert into nowhere values (?1)", 1, false, SQLITE_ERROR},
        {"insert into t valuez (?1)", 1, false, SQLITE_ERROR},
    };
    long long expected = 0;
    for (const auto& c : cases) {
        SqlStatement s(d.db, c.sql);
        EXPECT_EQ(s.ok(), c.ok) << c.sql;
        EXPECT_EQ(s.bind(c.bind_at, "x").bind(c.bind_at, 1LL).step(), c.step) << c.sql << " " << c.bind_at;
        if (c.step == SQLITE_DONE) ++expected;
        else EXPECT_FALSE(s.error().empty());
    }
    EXPECT_EQ(d.rows(), expected);
    SqlStatement none(nullptr, "select 1");
    EXPECT_FALSE(none.ok());
    EXPECT_EQ(none.step(), SQLITE_ERROR);
}

// A failed open or schema gives no handle and says why; a good one leaves
// the schema in place for the next opener.
TEST(SharedDatabase, OpensWithTheSchemaOrSaysWhyNot) {
    gw::test::TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        const char* schema;
        bool opens;
    } cases[] = {
        {"fresh file", dir.file("a.db"), "create table if not exists k (v)", true},
        {"again", dir.file("a.db"), "create table if not exists k (v)", true},
        {"no such folder", dir.file("none/a.db"), "select 1", false},
        {"broken schema", dir.file("b.db"), "create tabel k (v)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        sqlite3* db = gw::open_shared_database(c.path, c.schema, why);
        EXPECT_EQ(db != nullptr, c.opens);
        EXPECT_EQ(why.empty(), c.opens) << why;
        if (db) {
            EXPECT_EQ(sqlite3_exec(db, "insert into k values (1)", nullptr, nullptr, nullptr), SQLITE_OK);
            EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
        }
    }
}

}  // namespace
