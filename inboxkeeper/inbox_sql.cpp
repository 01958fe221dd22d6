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
