// What the front end keeps of its own, in one SQLite file beside the
// settings: the API keys (only a salted hash of each), when each message
// was accepted, and the first answer to each idempotency key.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace gw::apigate {

inline constexpr const char* API_STORE_DB = "/var/config/apigate.db";
inline constexpr std::size_t MAX_IDEMPOTENCY_KEY = 64;
inline constexpr std::time_t IDEMPOTENCY_KEEP_SECONDS = 7 * 24 * 3600;

struct KeyInfo {
    std::string id;  // 8 hex digits, printed with the key
    std::string name;
    std::time_t created = 0;
    bool revoked = false;
};

struct NewKey {
    KeyInfo info;
    std::string secret_key;  // the whole key; shown once, never stored
};

struct MessageInfo {
    std::uint32_t id = 0;
    std::time_t created = 0;
    int recipients = 0;
};

struct StoredAnswer {
    int http_status = 0;
    std::string body;
    std::string request_hash;  // of the body the answer was for
};

class ApiStore {
public:
    ApiStore();
    ~ApiStore();
    ApiStore(const ApiStore&) = delete;
    ApiStore& operator=(const ApiStore&) = delete;

    // Opens (creating the tables) the database at path; false with why().
    bool open(const std::string& path);
    const std::string& why() const { return why_; }

    std::optional<NewKey> create_key(const std::string& name, std::time_t now);
    bool revoke_key(const std::string& id);
    std::vector<KeyInfo> list_keys();
    // The key's id when `presented` is a live key.
    std::optional<std::string> check_key(const std::string& presented);

    bool add_message(const MessageInfo& message, const std::string& key_id);
    std::optional<MessageInfo> message(std::uint32_t id);
    // Newest first.
    std::vector<MessageInfo> messages(long start, long limit);
    long message_count();

    std::optional<StoredAnswer> answer_for(const std::string& key_id, const std::string& idem_key, std::time_t now);
    bool keep_answer(const std::string& key_id, const std::string& idem_key, const StoredAnswer& answer,
                     std::time_t now);

private:
    bool exec(const char* sql);
    struct Db;
    std::unique_ptr<Db> db_;
    std::mutex mutex_;
    std::string why_;
};

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(const std::string& data);
// n bytes from the kernel's random source; false when it fails.
bool random_bytes(unsigned char* out, std::size_t n);
std::string hex(const unsigned char* data, std::size_t n);
// Without padding.
std::string base64url(const unsigned char* data, std::size_t n);
// Equal or not, in a time that does not depend on where they differ.
bool same_bytes(const unsigned char* a, const unsigned char* b, std::size_t n);
// Key text, split: "gw_" id "_" secret; false when it is not of that shape.
bool split_key(const std::string& key, std::string& id, std::string& secret);

}  // namespace gw::apigate
