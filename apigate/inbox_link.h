// The receive-API client: counts and fetches unread messages from
// inboxkeeper over its receive-API socket, parses the chunked answers back
// into the stored bytes, and writes fetched messages as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_requests.h"

namespace gw::apigate {

inline constexpr const char* RECVAPI_PATH = "/var/run/SQL_RECVAPI";
inline constexpr const char* RECVAPI_REPLY_PATH = "/var/run/SQL_RECVAPI_TEMP";


struct ReceivedMessage {
    int modem = 0;  // 1-based
    std::string sim_number;
    std::string sender, date /* yy/mm/dd as stored */, time;
    int encoding = 0;  // 0 GSM text (ISO-8859-1), 1 8-bit data, 2 UCS2 hex; -1 a mark inboxkeeper does not name
    std::string text;  // the exact stored bytes
};

struct InboxFilter {
    std::optional<std::string> sender;
};

// inboxkeeper splits request fields on the characters '^' and '|' and
// reads "Nil" as "no condition": a value that cannot pass unchanged.
bool inbox_filter_valid(const InboxFilter& filter);

// Not locked: the server serialises every call (only one process can be
// bound to the reply socket).
// A Unix datagram socket bound at path for a peer's answers (a stale file
// there is removed first); -1, traced, when it cannot be.
int bind_reply_socket(const std::string& path);

// One datagram waiting on fd: taken into out when it came from peer's
// socket whole; none when there was none or it came from elsewhere.
enum class Datagram { taken, none, failed };
Datagram take_datagram(int fd, std::string_view peer, std::span<char> buf, std::string& out);

class InboxLink {
public:
    explicit InboxLink(std::string root, int timeout_ms = 5000);
    ~InboxLink();
    InboxLink(const InboxLink&) = delete;
    InboxLink& operator=(const InboxLink&) = delete;

    bool bound() const { return fd_ >= 0; }
    // nullopt: refused filter, no or malformed answer.
    std::optional<long> unread_count(const InboxFilter& filter);
    // Up to max (1..FETCH_MAX) oldest unread messages; inboxkeeper marks
    // them read as it answers.
    std::optional<std::vector<ReceivedMessage>> fetch(int max, const InboxFilter& filter);

private:
    std::optional<std::vector<std::string>> exchange(const std::string& request);
    bool send_request(const std::string& peer, const std::string& request);
    bool receive(const std::string& peer, std::span<char> buf, std::string& out);
    std::optional<std::int32_t> answer_pair(const std::string& peer, std::span<char> buf, std::string& text);
    void drain();

    std::string root_;
    int timeout_ms_;
    int fd_ = -1;
};

// One answer text (head and entries) of each form; false on anything that
// is not exactly that form. Entries are appended to out.
bool parse_http_answer(std::string_view text, std::vector<ReceivedMessage>& out);
bool parse_tcp_answer(std::string_view text, std::vector<ReceivedMessage>& out);

std::string received_message_json(const ReceivedMessage& message);

// Four hex digits per UTF-16 unit, big-endian, as UTF-8; nullopt unless
// every digit and every surrogate pair is sound.
std::optional<std::string> utf16_hex_to_utf8(std::string_view hex);

}  // namespace gw::apigate
