#include "inbox_sql.h"

#include <cerrno>
#include <unistd.h>

namespace gw::inboxkeeper {

namespace {
int open_errno = 0;
}

int last_open_errno() { return open_errno; }

SqliteDb open_database(const std::string& path, std::string* error) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(path.c_str(), &raw);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        open_errno = raw ? sqlite3_system_errno(raw) : ENOMEM;
        // SQLite's last try is read-only, which fails with "no such file"
        // where the file could not be created: the directory says why.
        if (open_errno == ENOENT) {
            const auto slash = path.rfind('/');
            const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
            if (::access(dir.c_str(), W_OK | X_OK) != 0) open_errno = errno;
        }
        if (error) *error = raw ? sqlite3_errmsg(raw) : "out of memory";
        db.reset();
    }
    return db;
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
    if (stmt_ && bind_error_ == SQLITE_OK)
        bind_error_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, long long value) {
    if (stmt_ && bind_error_ == SQLITE_OK) bind_error_ = sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

int Statement::step() {
    if (!stmt_) return SQLITE_ERROR;
    if (bind_error_ != SQLITE_OK) return bind_error_;
    return sqlite3_step(stmt_);
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

bool Statement::column_is_null(int column) const {
    return !stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::column_text(int column) const {
    if (!stmt_) return {};
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!text) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

long long Statement::column_int(int column) const { return stmt_ ? sqlite3_column_int64(stmt_, column) : 0; }

std::string Statement::error() const { return sqlite3_errmsg(db_); }

bool exec(sqlite3* db, const char* sql, std::string* error) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK && error) *error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

void rollback(sqlite3* db) {
    if (!sqlite3_get_autocommit(db)) exec(db, "ROLLBACK");
}

}  // namespace gw::inboxkeeper
