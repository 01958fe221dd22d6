// The inbox as the GUI pages through it: inboxkeeper's display and clear
// requests on its GUI socket, and the display record files they leave.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inbox_link.h"

namespace gw::apigate {

inline constexpr const char* INBOX_GUI_PATH = "/var/run/INBOXSQL_HTML_CM";
inline constexpr const char* INBOX_GUI_REPLY_PATH = "/var/run/INBOXSQL_HTML_CM_TEMP";
inline constexpr const char* DISPLAY_DIR = "/var/tmp/";
inline constexpr int INBOX_MODEM = 1;  // the inbox counts modems from 1
inline constexpr int DISPLAY_PAGE = 10;
inline constexpr std::size_t DISPLAY_FILE_MAX = 1u << 20;

struct DisplayedMessage {
    ReceivedMessage message;
    std::string status;  // "0" unread, "1" read, as stored
};

struct DisplayPage {
    long total = 0;
    std::vector<DisplayedMessage> messages;
    std::size_t skipped = 0;  // records that were not one row
};

// One record file: a 32-bit length (host order), that many bytes of the
// seven columns joined by "^|^". A length running past the end stops the
// reading; a record that is no row is skipped.
DisplayPage parse_display_file(std::string_view bytes);

// The JSON of one row: the receive API's fields and rules, with its status.
std::string displayed_message_json(const DisplayedMessage& m);

// Not locked: the caller serialises (one process binds the reply path).
class InboxDisplay {
public:
    explicit InboxDisplay(std::string root, int timeout_ms = 5000);
    ~InboxDisplay();
    InboxDisplay(const InboxDisplay&) = delete;
    InboxDisplay& operator=(const InboxDisplay&) = delete;

    bool bound() const { return fd_ >= 0; }
    // Rows start..start+9 of the modem, newest first; nullopt when
    // inboxkeeper does not answer or the answer is not one.
    std::optional<DisplayPage> page(long start);
    // No answer comes to a clear; false when it could not be sent.
    bool clear();

private:
    bool send(const std::string& request);
    std::optional<std::string> answer(const std::string& peer);
    std::optional<std::string> record_file_path(std::string_view named) const;

    std::string root_;
    int timeout_ms_;
    int fd_ = -1;
};

}  // namespace gw::apigate
