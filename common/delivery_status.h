// Delivery reports: what the network says about a sent message, as the
// modem driver, msghub and the API front end share it. The driver matches
// the reports to what it sent and tells msghub the outcome of every
// recipient ("SMSGdlr"); msghub keeps the newest outcomes in the recipient
// status file, which the front end reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gw::dlr {

// Outcome of one recipient of a message.
inline constexpr int DLR_SENT = 1;           // the SMSC took every part, no final report yet
inline constexpr int DLR_DELIVERED = 2;      // every part reached the handset
inline constexpr int DLR_NOT_DELIVERED = 3;  // a part was refused for good (the code says why)
inline constexpr int DLR_NO_REPORT = 4;      // no final report within the time-out
inline constexpr int DLR_FAILED = 5;         // the SMSC never took it
// Its name in the API and the files: "sent", "delivered", "not_delivered",
// "sent_no_report", "failed"; "unknown" for any other value.
std::string_view recipient_state_name(int state);

// Message-level API status values, written only with delivery reports on,
// after the driver's own "sent" status of the job.
inline constexpr int API_STATUS_DELIVERED = 20;         // every recipient delivered
inline constexpr int API_STATUS_PARTLY_DELIVERED = 21;  // some delivered, some not
inline constexpr int API_STATUS_NOT_DELIVERED = 22;     // none delivered, one at least refused or failed
inline constexpr int API_STATUS_NO_REPORT = 23;         // none delivered, none refused: reports missing

// The message-level status of a set of final recipient outcomes.
int message_status(const std::vector<int>& recipient_states);

// TP-Status of an SMS-STATUS-REPORT, by its range.
enum class TpClass {
    Delivered,  // 0x00-0x1f: the transaction is complete
    Trying,     // 0x20-0x3f: temporary error, the SMSC keeps trying
    Refused,    // 0x40-0x5f: permanent error
    GaveUp,     // 0x60-0x7f: temporary error, but the SMSC stopped trying
    Reserved,   // 0x80-0xff
};
struct TpStatus {
    TpClass cls;
    std::string_view meaning;  // short English text
};
TpStatus tp_status(int st);
// A final status ends the part: every class but Trying.
inline bool tp_final(int st) { return tp_status(st).cls != TpClass::Trying; }

// Driver to msghub: "SMSGdlr <id> <state> <code> <number>"; code is the
// TP-Status that decided, -1 when none did.
inline constexpr const char* DLR_REPORT_TAG = "SMSGdlr";
struct RecipientReport {
    std::uint32_t id = 0;
    int state = 0;
    int code = -1;
    std::string number;
};
std::string encode_recipient_report(const RecipientReport& report);
bool decode_recipient_report(std::string_view text, RecipientReport& report);

// msghub to postrelay, for a final outcome when "delivery-report-push" is
// on and push delivery is enabled: "post-delivery-status ^|^<id>^|^<number>
// ^|^<state>^|^<code>^|^<yy/mm/dd>^|^<hh:mm:ss>^|^" (local time of the outcome).
inline constexpr const char* STATUS_PUSH_REQUEST = "post-delivery-status";
struct StatusPush {
    std::uint32_t id = 0;
    std::string number;
    int state = 0;
    int code = -1;
    std::string date;
    std::string time;
};
std::string encode_status_push(const StatusPush& push);
// The fields after the request word and its blank.
bool decode_status_push(std::string_view fields, StatusPush& push);

// The recipient status file: one text line per message and recipient,
// "<id> <state> <code> <updated> <number>\n", oldest first. Rewritten whole
// through a temporary file; it keeps the newest RECIPIENT_STATUS_MAX lines.
inline constexpr const char* RECIPIENT_STATUS_FILE = "/var/config/api_recipient_stat";
inline constexpr std::size_t RECIPIENT_STATUS_MAX = 4000;
struct RecipientStatus {
    std::uint32_t id = 0;
    int state = 0;
    int code = -1;
    std::int64_t updated = 0;  // seconds since the epoch
    std::string number;
};
// Replaces the line of the same message and number, or adds one.
bool update_recipient_status(const std::string& path, const RecipientStatus& status,
                             std::size_t max_lines = RECIPIENT_STATUS_MAX);
// The recipients of one message, in the order they were first written.
std::vector<RecipientStatus> read_recipient_status(const std::string& path, std::uint32_t id);

}  // namespace gw::dlr
