// Small owners for SQLite handles and prepared statements, shared by the
// inbox and the undelivered table. Every value goes in through a bind.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace gw::inboxkeeper {

struct SqliteDbClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteDbClose>;

// Opens (creating) a database; empty on failure, with the message in error.
SqliteDb open_database(const std::string& path, std::string* error = nullptr);
// The system's reason for the last failed open (0: none known).
int last_open_errno();

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    // Binds by 1-based position; texts are copied.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, long long value);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    int column_count() const;
    bool column_is_null(int column) const;
    std::string column_text(int column) const;  // raw bytes, NULL as empty
    long long column_int(int column) const;
    // The SQLite message of the last failure (prepare, bind or step).
    std::string error() const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int bind_error_ = SQLITE_OK;
};

// Runs a statement without values (schema, VACUUM); false with the message.
bool exec(sqlite3* db, const char* sql, std::string* error = nullptr);
// Ends the open transaction, if any, without its changes: a failed COMMIT
// can leave it open, and later statements would fall into it.
void rollback(sqlite3* db);

}  // namespace gw::inboxkeeper
