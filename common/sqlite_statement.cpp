#include "sqlite_statement.h"

namespace gw {

SqlStatement::SqlStatement(sqlite3* db, std::string_view sql) : db_(db) {
    if (db && sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

SqlStatement::~SqlStatement() { sqlite3_finalize(stmt_); }

SqlStatement& SqlStatement::bind(int index, std::string_view text) {
    if (stmt_ && bind_error_ == SQLITE_OK)
        bind_error_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

SqlStatement& SqlStatement::bind(int index, long long value) {
    if (stmt_ && bind_error_ == SQLITE_OK) bind_error_ = sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

SqlStatement& SqlStatement::bind_blob(int index, const void* data, std::size_t size) {
    if (stmt_ && bind_error_ == SQLITE_OK)
        bind_error_ = sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
}

int SqlStatement::step() {
    if (!stmt_) return SQLITE_ERROR;
    if (bind_error_ != SQLITE_OK) return bind_error_;
    return sqlite3_step(stmt_);
}

int SqlStatement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

bool SqlStatement::column_is_null(int column) const {
    return !stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string SqlStatement::column_text(int column) const {
    if (!stmt_) return {};
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!text) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string SqlStatement::column_blob(int column) const {
    if (!stmt_) return {};
    const void* data = sqlite3_column_blob(stmt_, column);
    if (!data) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

long long SqlStatement::column_int(int column) const { return stmt_ ? sqlite3_column_int64(stmt_, column) : 0; }

std::string SqlStatement::error() const { return sqlite3_errmsg(db_); }

sqlite3* open_shared_database(const std::string& path, const char* schema, std::string& why) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    (void)sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    if (sqlite3_exec(db, schema, nullptr, nullptr, &error) != SQLITE_OK) {
        why = error ? error : "SQL error";
        sqlite3_free(error);
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace gw
