#include "admin_auth.h"

#include <argon2.h>
#include <cerrno>
#include <cstdio>
#include <sqlite3.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "api_store.h"
#include "sqlite_statement.h"

namespace gw::apigate {

namespace {

constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS admins (name TEXT PRIMARY KEY, hash TEXT NOT NULL, changed INTEGER NOT NULL);";
constexpr std::size_t MAX_PASSWORD_LINE = 4096;

// One line from fd, without its end; false at end of input before any
// byte, or when it is longer than the limit.
bool read_line(int fd, std::string& out, bool& too_long) {
    out.clear();
    too_long = false;
    bool any = false;
    char c;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        if (out.size() >= MAX_PASSWORD_LINE) too_long = true;
        else out.push_back(c);
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return any;
}

class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
            quiet.c_lflag |= ICANON;
            active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

std::optional<std::string> hash_password(const std::string& password, const HashCost& cost) {
    unsigned char salt[PASSWORD_SALT_BYTES];
    if (!random_bytes(salt, sizeof salt)) return std::nullopt;
    std::vector<char> encoded(argon2_encodedlen(cost.passes, cost.memory_kib, cost.lanes, sizeof salt,
                                                PASSWORD_HASH_BYTES, Argon2_id));
    if (argon2id_hash_encoded(cost.passes, cost.memory_kib, cost.lanes, password.data(), password.size(), salt,
                              sizeof salt, PASSWORD_HASH_BYTES, encoded.data(), encoded.size()) != ARGON2_OK)
        return std::nullopt;
    return std::string(encoded.data());
}

bool verify_password(const std::string& encoded, const std::string& password) {
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

std::optional<std::string> password_problem(const std::string& password) {
    std::size_t characters = 0;
    for (unsigned char c : password)
        if ((c & 0xC0) != 0x80) ++characters;  // UTF-8: count the lead bytes
    if (characters < MIN_PASSWORD) return "a password is at least " + std::to_string(MIN_PASSWORD) + " characters";
    return std::nullopt;
}

std::optional<std::string> admin_name_problem(const std::string& name) {
    bool ok = !name.empty() && name.size() <= MAX_ADMIN_NAME;
    for (unsigned char c : name) ok = ok && c >= 0x20 && c != 0x7F;
    if (!ok) return "an admin name is 1 to " + std::to_string(MAX_ADMIN_NAME) + " printable characters";
    return std::nullopt;
}

std::optional<std::string> read_new_password(int fd, std::string& why) {
    std::string first;
    bool too_long = false;
    if (!::isatty(fd)) {
        if (!read_line(fd, first, too_long)) {
            why = "no password on standard input";
            return std::nullopt;
        }
    } else {
        EchoOff quiet(fd);
        std::string again;
        bool too_long_again = false;
        (void)std::fputs("New password: ", stderr);
        (void)std::fflush(stderr);
        const bool got = read_line(fd, first, too_long);
        (void)std::fputs("\nAgain: ", stderr);
        (void)std::fflush(stderr);
        const bool got_again = got && read_line(fd, again, too_long_again);
        (void)std::fputs("\n", stderr);
        if (!got || !got_again) {
            why = "no password given";
            return std::nullopt;
        }
        if (first != again) {
            why = "the two passwords differ";
            return std::nullopt;
        }
    }
    if (too_long) {
        why = "the password is longer than " + std::to_string(MAX_PASSWORD_LINE) + " bytes";
        return std::nullopt;
    }
    if (auto problem = password_problem(first)) {
        why = *problem;
        return std::nullopt;
    }
    return first;
}

struct AdminStore::Db {
    sqlite3* handle = nullptr;
    ~Db() { sqlite3_close(handle); }
};

AdminStore::AdminStore(HashCost cost) : cost_(cost) {}
AdminStore::~AdminStore() = default;

bool AdminStore::open(const std::string& path) {
    std::lock_guard lock(mutex_);
    db_.reset();
    sqlite3* handle = open_shared_database(path, SCHEMA, why_);  // the command and the server share the file
    if (!handle) return false;
    db_ = std::make_unique<Db>();
    db_->handle = handle;
    return true;
}

bool AdminStore::set_password(const std::string& name, const std::string& password, std::time_t now) {
    std::optional<std::string> hash;
    {
        std::lock_guard lock(hash_mutex_);
        hash = hash_password(password, cost_);
    }
    if (!hash) {
        why_ = "cannot hash the password";
        return false;
    }
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    // Strictly later than the old time, even within the same second: the
    // server ends every session that signed in before it.
    SqlStatement q(db_->handle,
                   "INSERT INTO admins (name, hash, changed) VALUES (?1, ?2, ?3) ON CONFLICT(name) DO UPDATE SET"
                   " hash = excluded.hash, changed = max(excluded.changed, admins.changed + 1)");
    q.bind(1, name);
    q.bind(2, *hash);
    q.bind(3, static_cast<long long>(now));
    if (q.step() != SQLITE_DONE) {
        why_ = sqlite3_errmsg(db_->handle);
        return false;
    }
    return true;
}

std::optional<std::string> AdminStore::stored_hash(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    SqlStatement q(db_->handle, "SELECT hash FROM admins WHERE name = ?1");
    q.bind(1, name);
    if (q.step() != SQLITE_ROW) return std::nullopt;
    const auto* p = sqlite3_column_text(q.get(), 0);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

std::optional<std::time_t> AdminStore::changed(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    SqlStatement q(db_->handle, "SELECT changed FROM admins WHERE name = ?1");
    q.bind(1, name);
    if (q.step() != SQLITE_ROW) return std::nullopt;
    return static_cast<std::time_t>(sqlite3_column_int64(q.get(), 0));
}

bool AdminStore::any() {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    SqlStatement q(db_->handle, "SELECT 1 FROM admins LIMIT 1");
    return q.step() == SQLITE_ROW;
}

void AdminStore::prepare() {
    std::call_once(dummy_once_, [this] {
        unsigned char secret[32];
        if (random_bytes(secret, sizeof secret)) dummy_ = hash_password(base64url(secret, sizeof secret), cost_).value_or("");
    });
}

std::optional<std::time_t> AdminStore::verify(const std::string& name, const std::string& password) {
    std::optional<std::string> hash;
    std::optional<std::time_t> when;
    {
        std::lock_guard lock(mutex_);
        if (db_) {
            SqlStatement q(db_->handle, "SELECT hash, changed FROM admins WHERE name = ?1");
            q.bind(1, name);
            if (q.step() == SQLITE_ROW) {
                const auto* p = sqlite3_column_text(q.get(), 0);
                hash = p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
                when = static_cast<std::time_t>(sqlite3_column_int64(q.get(), 1));
            }
        }
    }
    prepare();
    std::lock_guard lock(hash_mutex_);
    if (!hash) {
        // The same work against a hash nobody knows the password of.
        (void)verify_password(dummy_, password);
        return std::nullopt;
    }
    if (!verify_password(*hash, password)) return std::nullopt;
    return when;
}

}  // namespace gw::apigate
