// The owner of one prepared SQLite statement. Every value goes in through a
// bind; a statement that failed to prepare, or a value that failed to bind,
// makes step() fail instead of running something else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace gw {

class SqlStatement {
public:
    // No database: a statement that is not ok.
    SqlStatement(sqlite3* db, std::string_view sql);
    ~SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    explicit operator bool() const { return ok(); }
    sqlite3_stmt* get() const { return stmt_; }

    // By 1-based position; texts and blobs are copied.
    SqlStatement& bind(int index, std::string_view text);
    SqlStatement& bind(int index, long long value);
    SqlStatement& bind_blob(int index, const void* data, std::size_t size);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();

    int column_count() const;
    bool column_is_null(int column) const;
    std::string column_text(int column) const;  // NULL as empty
    std::string column_blob(int column) const;  // the raw bytes, NULL as empty
    long long column_int(int column) const;
    // SQLite's message for the last failure (prepare, bind or step).
    std::string error() const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int bind_error_ = SQLITE_OK;
};

// Opens, creating it, a database that a server and a command share: one
// handle serialised across threads, a wait while the other writes, then
// `schema` run. nullptr, with why, when any of it fails.
sqlite3* open_shared_database(const std::string& path, const char* schema, std::string& why);

}  // namespace gw
