#include "api_store.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sqlite3.h>
#include <sys/random.h>

#include "mbedtls/sha256.h"
#include "sqlite_statement.h"

namespace gw::apigate {

namespace {

constexpr const char* SCHEMA =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS api_keys (id TEXT PRIMARY KEY, name TEXT NOT NULL, salt BLOB NOT NULL,"
    " hash BLOB NOT NULL, created INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, created INTEGER NOT NULL,"
    " recipients INTEGER NOT NULL, key_id TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS idempotency (key_id TEXT NOT NULL, idem_key TEXT NOT NULL,"
    " request_hash TEXT NOT NULL, http_status INTEGER NOT NULL, body TEXT NOT NULL, created INTEGER NOT NULL,"
    " PRIMARY KEY (key_id, idem_key));";

constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t SECRET_BYTES = 32;
constexpr std::size_t KEY_ID_BYTES = 4;

std::array<unsigned char, 32> salted_hash(const unsigned char* salt, const std::string& secret) {
    std::array<unsigned char, 32> out{};
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    // Keys are 256 random bits: a salted hash is enough; nothing to stretch.
    if (mbedtls_sha256_starts(&ctx, 0) != 0 || mbedtls_sha256_update(&ctx, salt, SALT_BYTES) != 0 ||
        mbedtls_sha256_update(&ctx, reinterpret_cast<const unsigned char*>(secret.data()), secret.size()) != 0 ||
        mbedtls_sha256_finish(&ctx, out.data()) != 0)
        out.fill(0);
    mbedtls_sha256_free(&ctx);
    return out;
}

bool done(SqlStatement& st) { return st.step() == SQLITE_DONE; }

}  // namespace

bool random_bytes(unsigned char* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::string hex(const unsigned char* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string base64url(const unsigned char* data, std::size_t n) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        acc = (acc << 8) | data[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(table[(acc >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(table[(acc << (6 - bits)) & 63]);
    return out;
}

bool same_bytes(const unsigned char* a, const unsigned char* b, std::size_t n) {
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

struct ApiStore::Db {
    sqlite3* handle = nullptr;
    ~Db() { sqlite3_close(handle); }
};

ApiStore::ApiStore() = default;
ApiStore::~ApiStore() = default;

bool ApiStore::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_->handle, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        why_ = error ? error : "SQL error";
        sqlite3_free(error);
        return false;
    }
    return true;
}

bool ApiStore::open(const std::string& path) {
    std::lock_guard lock(mutex_);
    db_.reset();
    sqlite3* handle = open_shared_database(path, SCHEMA, why_);  // the key command and the server share the file
    if (!handle) return false;
    db_ = std::make_unique<Db>();
    db_->handle = handle;
    return true;
}

std::optional<NewKey> ApiStore::create_key(const std::string& name, std::time_t now) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    unsigned char id_bytes[KEY_ID_BYTES], salt[SALT_BYTES], secret_bytes[SECRET_BYTES];
    if (!random_bytes(id_bytes, sizeof id_bytes) || !random_bytes(salt, sizeof salt) ||
        !random_bytes(secret_bytes, sizeof secret_bytes)) {
        why_ = "no random numbers";
        return std::nullopt;
    }
    NewKey key;
    key.info.id = hex(id_bytes, sizeof id_bytes);
    key.info.name = name;
    key.info.created = now;
    const std::string secret = base64url(secret_bytes, sizeof secret_bytes);
    key.secret_key = "gw_" + key.info.id + "_" + secret;
    const auto digest = salted_hash(salt, secret);
    SqlStatement st(db_->handle, "INSERT INTO api_keys (id, name, salt, hash, created) VALUES (?1, ?2, ?3, ?4, ?5)");
    st.bind(1, key.info.id).bind(2, name).bind_blob(3, salt, sizeof salt).bind_blob(4, digest.data(), digest.size())
        .bind(5, static_cast<long long>(now));
    if (!done(st)) {
        why_ = sqlite3_errmsg(db_->handle);
        return std::nullopt;
    }
    return key;
}

bool ApiStore::revoke_key(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    SqlStatement st(db_->handle, "UPDATE api_keys SET revoked = 1 WHERE id = ?1");
    st.bind(1, id);
    return done(st) && sqlite3_changes(db_->handle) > 0;
}

std::vector<KeyInfo> ApiStore::list_keys() {
    std::lock_guard lock(mutex_);
    std::vector<KeyInfo> out;
    if (!db_) return out;
    SqlStatement st(db_->handle, "SELECT id, name, created, revoked FROM api_keys ORDER BY created, id");
    while (st.step() == SQLITE_ROW)
        out.push_back({st.column_text(0), st.column_text(1), static_cast<std::time_t>(st.column_int(2)), st.column_int(3) != 0});
    return out;
}

bool split_key(const std::string& key, std::string& id, std::string& secret) {
    if (key.size() != 3 + 2 * KEY_ID_BYTES + 1 + 43 || key.compare(0, 3, "gw_") != 0 || key[3 + 2 * KEY_ID_BYTES] != '_')
        return false;
    id = key.substr(3, 2 * KEY_ID_BYTES);
    secret = key.substr(4 + 2 * KEY_ID_BYTES);
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> ApiStore::check_key(const std::string& presented) {
    std::string id, secret;
    if (!split_key(presented, id, secret)) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    SqlStatement st(db_->handle, "SELECT salt, hash FROM api_keys WHERE id = ?1 AND revoked = 0");
    st.bind(1, id);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    const std::string salt = st.column_blob(0), stored = st.column_blob(1);
    if (salt.size() != SALT_BYTES || stored.size() != 32) return std::nullopt;
    const auto digest = salted_hash(reinterpret_cast<const unsigned char*>(salt.data()), secret);
    if (!same_bytes(digest.data(), reinterpret_cast<const unsigned char*>(stored.data()), digest.size()))
        return std::nullopt;
    return id;
}

bool ApiStore::add_message(const MessageInfo& message, const std::string& key_id) {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    // An id the status file gives again (it was cleaned away) replaces the old row.
    SqlStatement st(db_->handle, "INSERT OR REPLACE INTO messages (id, created, recipients, key_id) VALUES (?1, ?2, ?3, ?4)");
    st.bind(1, static_cast<long long>(message.id)).bind(2, static_cast<long long>(message.created))
        .bind(3, static_cast<long long>(message.recipients)).bind(4, key_id);
    return done(st);
}

std::optional<MessageInfo> ApiStore::message(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    SqlStatement st(db_->handle, "SELECT id, created, recipients FROM messages WHERE id = ?1");
    st.bind(1, static_cast<long long>(id));
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return MessageInfo{static_cast<std::uint32_t>(st.column_int(0)), static_cast<std::time_t>(st.column_int(1)),
                       static_cast<int>(st.column_int(2))};
}

std::vector<MessageInfo> ApiStore::messages(long start, long limit) {
    std::lock_guard lock(mutex_);
    std::vector<MessageInfo> out;
    if (!db_) return out;
    SqlStatement st(db_->handle, "SELECT id, created, recipients FROM messages ORDER BY id DESC LIMIT ?1 OFFSET ?2");
    st.bind(1, static_cast<long long>(limit)).bind(2, static_cast<long long>(start));
    while (st.step() == SQLITE_ROW)
        out.push_back({static_cast<std::uint32_t>(st.column_int(0)), static_cast<std::time_t>(st.column_int(1)),
                       static_cast<int>(st.column_int(2))});
    return out;
}

long ApiStore::message_count() {
    std::lock_guard lock(mutex_);
    if (!db_) return 0;
    SqlStatement st(db_->handle, "SELECT count(*) FROM messages");
    return st.step() == SQLITE_ROW ? static_cast<long>(st.column_int(0)) : 0;
}

std::optional<StoredAnswer> ApiStore::answer_for(const std::string& key_id, const std::string& idem_key,
                                                 std::time_t now) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    SqlStatement old(db_->handle, "DELETE FROM idempotency WHERE created < ?1");
    old.bind(1, static_cast<long long>(now - IDEMPOTENCY_KEEP_SECONDS));
    (void)done(old);  // a failed clean-up only keeps old answers longer
    SqlStatement st(db_->handle, "SELECT http_status, body, request_hash FROM idempotency WHERE key_id = ?1 AND idem_key = ?2");
    st.bind(1, key_id).bind(2, idem_key);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return StoredAnswer{static_cast<int>(st.column_int(0)), st.column_text(1), st.column_text(2)};
}

bool ApiStore::keep_answer(const std::string& key_id, const std::string& idem_key, const StoredAnswer& answer,
                           std::time_t now) {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    SqlStatement st(db_->handle,
            "INSERT OR REPLACE INTO idempotency (key_id, idem_key, request_hash, http_status, body, created)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    st.bind(1, key_id).bind(2, idem_key).bind(3, answer.request_hash).bind(4, static_cast<long long>(answer.http_status))
        .bind(5, answer.body).bind(6, static_cast<long long>(now));
    return done(st);
}

std::string sha256_hex(const std::string& data) {
    unsigned char out[32];
    if (mbedtls_sha256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, 0) != 0) return {};
    return hex(out, sizeof out);
}

}  // namespace gw::apigate
