// Small owners for SQLite handles and prepared statements, shared by the
// inbox and the undelivered table. Every value goes in through a bind.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "sqlite_statement.h"

namespace gw::inboxkeeper {

struct SqliteDbClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteDbClose>;

// Opens (creating) a database; empty on failure, with the message in error.
SqliteDb open_database(const std::string& path, std::string* error = nullptr);
// The system's reason for the last failed open (0: none known).
int last_open_errno();

using Statement = SqlStatement;

// Runs a statement without values (schema, VACUUM); false with the message.
bool exec(sqlite3* db, const char* sql, std::string* error = nullptr);
// Ends the open transaction, if any, without its changes: a failed COMMIT
// can leave it open, and later statements would fall into it.
void rollback(sqlite3* db);

}  // namespace gw::inboxkeeper
