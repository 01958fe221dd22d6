// The web GUI's admin accounts: a name and an Argon2id hash of its password
// in the front end's database, beside the API keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace gw::apigate {

inline constexpr const char* DEFAULT_ADMIN = "admin";
inline constexpr std::size_t MIN_PASSWORD = 8;  // characters
inline constexpr std::size_t MAX_ADMIN_NAME = 64;

// Argon2id cost: what a sign-in takes on the appliance.
struct HashCost {
    std::uint32_t passes = 3;
    std::uint32_t memory_kib = 19456;
    std::uint32_t lanes = 1;
};
inline constexpr std::size_t PASSWORD_SALT_BYTES = 16;
inline constexpr std::size_t PASSWORD_HASH_BYTES = 32;

// The encoded Argon2id string ("$argon2id$v=19$m=...,t=...,p=...$salt$hash")
// of password with a fresh random salt; nullopt when it cannot be made.
std::optional<std::string> hash_password(const std::string& password, const HashCost& cost = {});
// Whether password matches the encoded hash (false for anything that is no
// Argon2id hash).
bool verify_password(const std::string& encoded, const std::string& password);

// Why a new password is refused, or nullopt when it is fine.
std::optional<std::string> password_problem(const std::string& password);
// Why an admin name is refused, or nullopt.
std::optional<std::string> admin_name_problem(const std::string& name);
// The new password from fd: its first line; from a terminal it is asked
// twice without echo (prompts on stderr). nullopt with why.
std::optional<std::string> read_new_password(int fd, std::string& why);

class AdminStore {
public:
    explicit AdminStore(HashCost cost = {});
    ~AdminStore();
    AdminStore(const AdminStore&) = delete;
    AdminStore& operator=(const AdminStore&) = delete;

    // Opens (creating the table) the database at path; false with why().
    bool open(const std::string& path);
    const std::string& why() const { return why_; }

    // Stores the hash of password; `changed` becomes later than before, so
    // every session signed in under the old one ends.
    bool set_password(const std::string& name, const std::string& password, std::time_t now);
    // The `changed` time of the account whose password this is, else
    // nullopt. Costs one hash whatever the name, so the time taken does
    // not tell whether the account exists.
    std::optional<std::time_t> verify(const std::string& name, const std::string& password);
    // Makes the hash verify() checks unknown names against (else the first
    // such check would take twice as long).
    void prepare();
    // The account's `changed` time; nullopt when there is no such account.
    std::optional<std::time_t> changed(const std::string& name);
    bool any();
    // The stored hash (for tests and checks).
    std::optional<std::string> stored_hash(const std::string& name);

private:
    struct Db;
    std::unique_ptr<Db> db_;
    std::mutex mutex_;       // the connection
    std::mutex hash_mutex_;  // one hash at a time: each takes memory_kib
    HashCost cost_;
    std::once_flag dummy_once_;
    std::string dummy_;
    std::string why_;
};

}  // namespace gw::apigate
