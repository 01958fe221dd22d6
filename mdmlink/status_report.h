// Delivery reports (opt-in, "delivery-reports=enable" in api.conf): the
// driver asks for a status report with every part it sends, keeps the
// message reference of each part per recipient, and matches the reports
// that come back ("+CDS:" routed to the port, "+CDSI:" stored) to tell
// msghub the outcome of every recipient.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gw::mdmlink {

struct p_sendquenode;

inline constexpr const char* DELIVERY_TABLE_FILE = "/var/run/delivery_reports";
// Recipients kept at most, and parts per recipient; the oldest go first.
inline constexpr std::size_t DELIVERY_TABLE_MAX = 1000;
inline constexpr std::size_t DELIVERY_PARTS_MAX = 255;

// A decoded SMS-STATUS-REPORT.
struct StatusReport {
    int mr = -1;            // TP-MR of the message it reports on
    std::string recipient;  // TP-RA digits, "+" first when international
    int st = -1;            // TP-ST
};

// The TPDU in hexadecimal, with or without the service-centre address in
// front (told apart by the TPDU length in octets; -1: no length given,
// the address is taken to be there).
bool decode_status_report_pdu(std::string_view hex, int tpdu_length, StatusReport& out);
// Text mode: the fields after "+CDS: " or a status report's "+CMGR: <stat>,":
// <fo>,<mr>,[<ra>],[<tora>],<scts>,<dt>,<st>.
bool parse_status_report_text(std::string_view fields, StatusReport& out);

// One recipient's parts, as the table keeps them.
struct DeliveryPart {
    int mr = -1;  // -1: the modem gave no reference
    int st = -1;  // -1: no report yet; else the last TP-ST
};
struct DeliveryEntry {
    std::uint32_t msg_id = 0;
    std::string number;
    std::int64_t sent_at = 0;  // when its last part went out (or its first, until then)
    int state = 0;             // gw::dlr::DLR_*
    int code = -1;
    bool complete = false;  // every part went out
    bool job_done = false;  // the job ended (the driver reported it)
    bool reported = false;  // the message-level status went to msghub
    std::vector<DeliveryPart> parts;
};

struct DeliveryState {
    bool enabled = false;
    bool settings_read = false;
    int timeout_minutes = 0;
    std::string table_path = DELIVERY_TABLE_FILE;
    bool loaded = false;
    std::vector<DeliveryEntry> entries;
    int submit_reference = -1;  // from the last "+CMGS:" answer, until its part is noted
    std::vector<int> stored_reports;  // "+CDSI:" indexes still to read
    std::string last_sent_key;        // the recipient whose parts went out last
    bool text_srr_set = false;        // text mode: "AT+CSMP" asking for reports is in force
};
DeliveryState& delivery_state();
void delivery_reset();

// Reads "delivery-reports" and "delivery-report-timeout"; a change of the
// first sets the modem up again (routing of the reports).
void read_delivery_settings();
bool delivery_reports_on();
int delivery_timeout_minutes();  // the setting, or the default

// What the send side changes while the setting is on.
std::string submit_first_octet(bool header);  // "01"/"41", with TP-SRR "21"/"61"
std::string text_parameters(std::string command);  // "AT+CSMP=1,..." with TP-SRR
std::string routing_command(std::string command);  // "AT+CNMI=2,2,0,0,0" with reports routed

// The send queue's hooks.
void delivery_note_submit_answer(const std::string& answer);  // after a successful "AT+CMGS"
void delivery_part_sent(const p_sendquenode& node);
void delivery_recipient_sent(const p_sendquenode& node);
void delivery_recipient_failed(const p_sendquenode& node);
void delivery_job_done(std::uint32_t msg_id);

// Every answer from the modem: "+CDS:" reports are taken in and
// acknowledged, "+CDSI:" indexes are queued.
void delivery_check_response(const std::string& text);
// "+CDS: <length>", whose PDU line is still to come (only with the setting on).
bool pdu_status_report_header(std::string_view line);
// From the main loop: the stored reports, and the time-out.
void delivery_main_loop();

enum class MatchResult { Matched, Temporary, Duplicate, Unknown };
MatchResult delivery_match(const StatusReport& report);
void delivery_expire(std::int64_t now);

// The table file ("<id> <sent_at> <state> <code> <flags> <number> <mr>:<st>,...").
bool delivery_save();
void delivery_load();

}  // namespace gw::mdmlink
