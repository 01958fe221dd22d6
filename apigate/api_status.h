// The API status file "/var/config/api_stat.st": the front end makes one
// 72-byte record per message id (consecutive ids after a 4-byte header) and
// cleans old ones away; msghub rewrites a record in place as the message
// goes on. Integers are 32-bit in the host's byte order; the status is the
// top 10 bits of the 16-bit word at bytes 4-5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace gw::apigate {

inline constexpr const char* API_STATUS_FILE = "/var/config/api_stat.st";
inline constexpr std::size_t API_STATUS_HEADER = 4;
inline constexpr std::size_t API_STATUS_RECORD = 72;

// Stored by the front end, not yet taken by msghub (a value msghub never
// writes). The values msghub writes:
inline constexpr int API_STATUS_ACCEPTED = 1000;
inline constexpr int API_STATUS_SENT = 0;
inline constexpr int API_STATUS_PARTLY_FAILED = 1;
inline constexpr int API_STATUS_SENDING = 2;
inline constexpr int API_STATUS_FAILED = 4;  // request file refused, or no recipient reached
inline constexpr int API_STATUS_NO_RECIPIENT = 606;
inline constexpr int API_STATUS_STORE_FULL = 608;

struct ApiStatusRecord {
    std::uint32_t id = 0;
    int status = 0;
    std::time_t updated = 0;  // 0 when the record carries no time
};

class ApiStatusFile {
public:
    explicit ApiStatusFile(std::string path);

    // Appends a record with API_STATUS_ACCEPTED and the local time of now;
    // its id, or nullopt when the file cannot be written.
    std::optional<std::uint32_t> allocate(std::time_t now);
    std::optional<ApiStatusRecord> read(std::uint32_t id) const;
    // Rewrites an existing record as msghub does; false when there is none.
    bool mark(std::uint32_t id, int status, std::time_t now);
    // Keeps the newest `keep` records (at least one, so the ids go on) when
    // the file holds more. False when the file could not be rewritten.
    bool cleanup(std::size_t keep);

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct StatusDescription {
    std::string_view state;   // queued, sending, sent, partly_failed, failed
    std::string_view reason;  // short English text
};
StatusDescription describe_status(int status);

// The 72 bytes of a record as the programs write it.
std::string encode_status_record(std::uint32_t id, int status, std::time_t now);

}  // namespace gw::apigate
