#include "status_report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "clock.h"
#include "delivery_status.h"
#include "file_handle.h"
#include "driver.h"
#include "logging.h"
#include "mdmlink.h"
#include "send_queue.h"
#include "settings.h"
#include "textutil.h"
#include "utilities.h"

namespace gw::mdmlink {

namespace {

DeliveryState g_state;

constexpr int TIMEOUT_MAX_MINUTES = 10080;  // a week
// Digits compared when a reference has been reused: the report may give
// the number in another form (international for a national one).
constexpr std::size_t NUMBER_TAIL = 7;

std::int64_t now() { return process_clock().now_seconds(); }

int hex_octet(std::string_view hex, std::size_t octet) {
    if (hex.size() < 2 * octet + 2) return -1;
    int v = 0;
    for (int i = 0; i < 2; ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[2 * octet + i])));
        if (c >= '0' && c <= '9') v = v * 16 + (c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + (c - 'a' + 10);
        else return -1;
    }
    return v;
}

std::string digits_of(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

bool same_recipient(std::string_view ours, std::string_view reported) {
    const std::string a = digits_of(ours), b = digits_of(reported);
    if (b.empty()) return true;  // the report did not say
    const std::size_t n = std::min({a.size(), b.size(), NUMBER_TAIL});
    return n > 0 && a.compare(a.size() - n, n, b, b.size() - n, n) == 0;
}

std::string key_of(std::uint32_t msg_id, std::string_view number) {
    return std::to_string(msg_id) + " " + std::string(number);
}

bool is_final(int state) { return state != dlr::DLR_SENT && state != 0; }

void send_to_server(const std::string& text) { msghub_send_message(text); }

void write_event(const DeliveryEntry& e) {
    char text[160];  // the event line's room: a longer text is cut
    const std::string prefix = e.msg_id > 0 ? "message " + std::to_string(e.msg_id) + ": " : "";
    if (e.state == dlr::DLR_NO_REPORT) {
        (void)std::snprintf(text, sizeof text, "%sno delivery report within %d minutes", prefix.c_str(),
                      delivery_timeout_minutes());
        event_log(e.number, "NO REPORT FROM", "deliverylog", std::string_view(text));
        return;
    }
    const dlr::TpStatus meaning = dlr::tp_status(e.code);
    (void)std::snprintf(text, sizeof text, "%sstatus 0x%02x, %.*s", prefix.c_str(), e.code & 0xff,
                  static_cast<int>(meaning.meaning.size()), meaning.meaning.data());
    event_log(e.number, e.state == dlr::DLR_DELIVERED ? "DELIVERED TO" : "NOT DELIVERED TO", "deliverylog",
              std::string_view(text));
}

void report_recipient(const DeliveryEntry& e) {
    if (e.msg_id == 0) return;
    send_to_server(dlr::encode_recipient_report({e.msg_id, e.state, e.code, e.number}));
}

// The message-level status goes out once the job has ended and every
// recipient has its outcome; a message nobody was sent keeps the job's.
void report_message_if_final(std::uint32_t msg_id) {
    if (msg_id == 0) return;
    std::vector<int> states;
    bool any_sent = false;
    for (const DeliveryEntry& e : g_state.entries) {
        if (e.msg_id != msg_id) continue;
        if (!e.job_done || !is_final(e.state) || e.reported) return;
        states.push_back(e.state);
        any_sent = any_sent || e.state != dlr::DLR_FAILED;
    }
    if (states.empty()) return;
    for (DeliveryEntry& e : g_state.entries)
        if (e.msg_id == msg_id) e.reported = true;
    if (!any_sent) return;
    char text[64];
    (void)std::snprintf(text, sizeof text, "SMSGapi %u %d", msg_id, dlr::message_status(states));
    TRACE(4, "Send message to SMS Server: [%s]", text);
    send_to_server(text);
}

void finish(DeliveryEntry& e, int state, int code) {
    e.state = state;
    e.code = code;
    if (state != dlr::DLR_FAILED) write_event(e);
    report_recipient(e);
    report_message_if_final(e.msg_id);
}

// A recipient is delivered when every part is; refused as soon as one part
// is refused for good.
void settle(DeliveryEntry& e) {
    if (is_final(e.state)) return;
    bool all_delivered = e.complete && !e.parts.empty();
    for (const DeliveryPart& p : e.parts) {
        if (p.st < 0) {
            all_delivered = false;
            continue;
        }
        const dlr::TpClass cls = dlr::tp_status(p.st).cls;
        if (cls != dlr::TpClass::Delivered && cls != dlr::TpClass::Trying) {
            finish(e, dlr::DLR_NOT_DELIVERED, p.st);
            return;
        }
        if (cls != dlr::TpClass::Delivered) all_delivered = false;
    }
    if (all_delivered) finish(e, dlr::DLR_DELIVERED, e.parts.back().st);
}

DeliveryEntry* open_entry(std::uint32_t msg_id, std::string_view number) {
    for (auto it = g_state.entries.rbegin(); it != g_state.entries.rend(); ++it)
        if (it->msg_id == msg_id && it->number == number && !it->complete) return &*it;
    return nullptr;
}

void evict_oldest() {
    while (g_state.entries.size() > DELIVERY_TABLE_MAX) {
        DeliveryEntry& old = g_state.entries.front();
        if (!is_final(old.state)) {
            TRACE(2, "Delivery table full: no report awaited any more for [%s]", old.number.c_str());
            finish(old, dlr::DLR_NO_REPORT, -1);
        }
        g_state.entries.erase(g_state.entries.begin());
    }
}

DeliveryEntry& new_entry(std::uint32_t msg_id, const std::string& number) {
    // A job sent again after a restart starts its recipients over.
    if (msg_id > 0)
        std::erase_if(g_state.entries, [&](const DeliveryEntry& e) { return e.msg_id == msg_id && e.number == number; });
    DeliveryEntry e;
    e.msg_id = msg_id;
    e.number = number;
    e.sent_at = now();
    e.state = dlr::DLR_SENT;
    g_state.entries.push_back(std::move(e));
    evict_oldest();
    return g_state.entries.back();
}

std::vector<StatusReport> g_early;  // reports read before their part was noted

void take_report(const StatusReport& r) {
    if (g_state.submit_reference >= 0) {
        g_early.push_back(r);
        return;
    }
    delivery_match(r);
}

void ensure_loaded() {
    if (!g_state.loaded) delivery_load();
}

// The trimmed line from `from`, and where the next one begins.
std::string_view line_at(std::string_view text, std::size_t from, std::size_t& next) {
    std::size_t end = text.find_first_of("\r\n", from);
    if (end == std::string_view::npos) end = text.size();
    next = text.find_first_not_of("\r\n", end);
    if (next == std::string_view::npos) next = text.size();
    std::string_view line = text.substr(from, end - from);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    return line;
}

// Fields separated by commas, commas inside quotes kept.
std::vector<std::string_view> split_fields(std::string_view s) {
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || (s[i] == ',' && !quoted)) {
            std::string_view f = s.substr(from, i - from);
            while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
            while (!f.empty() && f.back() == ' ') f.remove_suffix(1);
            out.push_back(f);
            from = i + 1;
        } else if (s[i] == '"') {
            quoted = !quoted;
        }
    }
    return out;
}

bool small_number(std::string_view s, int& value) {
    if (s.empty() || s.size() > 3 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = leading_int(s);
    return value <= 255;
}

bool hex_line(std::string_view s) {
    return !s.empty() && s.size() % 2 == 0 &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A "+CDS:" report at `at`: decoded, and where it ends; false when it is
// not whole or not a status report.
bool decode_report_at(std::string_view text, std::size_t at, StatusReport& r, std::size_t& end) {
    std::size_t next;
    const std::string_view header = line_at(text, at + 5, next);
    end = next;
    if (header.find(',') != std::string_view::npos) return parse_status_report_text(header, r);
    int length = -1;
    if (!small_number(header, length)) return false;
    std::size_t after;
    const std::string_view pdu = line_at(text, next, after);
    if (!hex_line(pdu)) return false;
    end = after;
    return decode_status_report_pdu(pdu, length, r);
}

}  // namespace

DeliveryState& delivery_state() { return g_state; }

void delivery_reset() {
    g_state = DeliveryState{};
    g_early.clear();
}

namespace {

// Where the TPDU begins: after the service-centre address when the octets
// are more than the stated length (or none is stated); false when what is
// left is shorter than that length.
bool tpdu_offset(std::string_view hex, int tpdu_length, std::size_t& o) {
    const std::size_t octets = hex.size() / 2;
    o = 0;
    if (tpdu_length >= 0 && octets <= static_cast<std::size_t>(tpdu_length)) return true;
    const int sca = hex_octet(hex, 0);
    if (sca < 0) return false;
    o = 1 + static_cast<std::size_t>(sca);
    return tpdu_length < 0 || octets - std::min(octets, o) >= static_cast<std::size_t>(tpdu_length);
}

// The recipient address in the number form the sends use; empty for an
// alphanumeric one, which has nothing to compare.
bool report_recipient(std::string_view hex, std::size_t at, int ra_digits, int toa, std::string& recipient) {
    recipient.clear();
    if ((toa & 0x70) == 0x50) return true;
    if ((toa & 0x70) == 0x10) recipient += '+';
    const std::size_t ra_octets = (static_cast<std::size_t>(ra_digits) + 1) / 2;
    for (std::size_t i = 0; i < ra_octets; ++i) {
        const int v = hex_octet(hex, at + i);
        if (v < 0) return false;
        for (const int d : {v & 0x0f, v >> 4})
            if (d <= 9 && static_cast<int>(digits_of(recipient).size()) < ra_digits)
                recipient += static_cast<char>('0' + d);
    }
    return true;
}

}  // namespace

bool decode_status_report_pdu(std::string_view hex, int tpdu_length, StatusReport& out) {
    if (!hex_line(hex)) return false;
    std::size_t o = 0;
    if (!tpdu_offset(hex, tpdu_length, o)) return false;
    const int fo = hex_octet(hex, o);
    if (fo < 0 || (fo & 0x03) != 0x02) return false;  // not an SMS-STATUS-REPORT
    const int mr = hex_octet(hex, o + 1);
    const int ra_digits = hex_octet(hex, o + 2);
    const int toa = hex_octet(hex, o + 3);
    if (mr < 0 || ra_digits < 0 || ra_digits > 20 || toa < 0) return false;
    const std::size_t ra_octets = (static_cast<std::size_t>(ra_digits) + 1) / 2;
    std::string recipient;
    if (!report_recipient(hex, o + 4, ra_digits, toa, recipient)) return false;
    // Service-centre time stamp and discharge time, seven octets each.
    const std::size_t st_at = o + 4 + ra_octets + 14;
    const int st = hex_octet(hex, st_at);
    if (st < 0) return false;
    out = StatusReport{mr, recipient, st};
    return true;
}

bool parse_status_report_text(std::string_view fields, StatusReport& out) {
    const auto f = split_fields(fields);
    if (f.size() < 6) return false;
    int fo, mr, st;
    if (!small_number(f[0], fo) || (fo & 0x03) != 0x02 || !small_number(f[1], mr) || !small_number(f.back(), st))
        return false;
    std::string_view ra = f[2];
    if (ra.size() >= 2 && ra.front() == '"' && ra.back() == '"') ra = ra.substr(1, ra.size() - 2);
    out = StatusReport{mr, std::string(ra), st};
    return true;
}

void read_delivery_settings() {
    const std::string& path = drv().api_conf_path;
    const auto on = settings::read(path.c_str(), settings::DELIVERY_REPORTS.key);
    const bool enabled = on && *on == settings::ENABLE;
    int minutes = leading_int(settings::DELIVERY_REPORT_TIMEOUT.fallback);
    if (const auto t = settings::read(path.c_str(), settings::DELIVERY_REPORT_TIMEOUT.key)) {
        const int v = leading_int(*t);
        if (v >= 1 && v <= TIMEOUT_MAX_MINUTES && std::to_string(v) == *t) minutes = v;
    }
    // The modem routes the reports only after the routing command.
    if (g_state.settings_read && enabled != g_state.enabled) drv().reinit_wanted = true;
    g_state.settings_read = true;
    g_state.enabled = enabled;
    g_state.timeout_minutes = minutes;
    if (enabled) ensure_loaded();
}

bool delivery_reports_on() { return g_state.enabled; }

int delivery_timeout_minutes() {
    return g_state.timeout_minutes > 0 ? g_state.timeout_minutes
                                       : leading_int(settings::DELIVERY_REPORT_TIMEOUT.fallback);
}

std::string submit_first_octet(bool header) {
    if (!g_state.enabled) return header ? "41" : "01";
    return header ? "61" : "21";
}

std::string text_parameters(std::string command) {
    const std::string plain = "AT+CSMP=1,";
    if (g_state.enabled && command.rfind(plain, 0) == 0) command = "AT+CSMP=33," + command.substr(plain.size());
    return command;
}

std::string routing_command(std::string command) {
    if (g_state.enabled && command == "AT+CNMI=2,2,0,0,0") command = "AT+CNMI=2,2,0,1,0";
    return command;
}

void delivery_note_submit_answer(const std::string& answer) {
    g_state.submit_reference = -1;
    if (!g_state.enabled) return;
    const std::size_t at = answer.find("+CMGS:");
    if (at == std::string::npos) return;
    std::size_t next;
    const std::string_view value = line_at(answer, at + 6, next);
    int mr;
    if (small_number(value.substr(0, value.find(',')), mr)) g_state.submit_reference = mr;
}

void delivery_part_sent(const p_sendquenode& node) {
    const int mr = g_state.submit_reference;
    g_state.submit_reference = -1;
    if (!g_state.enabled) {
        g_early.clear();
        return;
    }
    const auto id = static_cast<std::uint32_t>(node.msg_id > 0 ? node.msg_id : 0);
    DeliveryEntry* e = node.span == 1 ? nullptr : open_entry(id, node.send_number);
    if (!e) e = &new_entry(id, node.send_number);
    if (e->parts.size() < DELIVERY_PARTS_MAX) e->parts.push_back({mr, -1});
    e->sent_at = now();
    if (mr < 0) TRACE(3, "No message reference in the answer; no delivery report can be matched for [%s]",
                      node.send_number.c_str());
    const std::vector<StatusReport> early = std::move(g_early);
    g_early.clear();
    for (const StatusReport& r : early) delivery_match(r);
    delivery_save();
}

void delivery_recipient_sent(const p_sendquenode& node) {
    if (!g_state.enabled) return;
    const auto id = static_cast<std::uint32_t>(node.msg_id > 0 ? node.msg_id : 0);
    DeliveryEntry* e = open_entry(id, node.send_number);
    if (!e) return;
    e->complete = true;
    e->sent_at = now();
    g_state.last_sent_key = key_of(id, node.send_number);
    report_recipient(*e);  // sent, the report awaited
    settle(*e);
    delivery_save();
}

void delivery_recipient_failed(const p_sendquenode& node) {
    if (!g_state.enabled) return;
    const auto id = static_cast<std::uint32_t>(node.msg_id > 0 ? node.msg_id : 0);
    // The queue also counts a failure when it cannot load the next
    // recipient; the number is then still the one that was sent.
    if (key_of(id, node.send_number) == g_state.last_sent_key) return;
    DeliveryEntry* e = open_entry(id, node.send_number);
    if (!e) e = &new_entry(id, node.send_number);
    e->complete = true;
    e->sent_at = now();
    finish(*e, dlr::DLR_FAILED, -1);
    delivery_save();
}

void delivery_job_done(std::uint32_t msg_id) {
    g_state.last_sent_key.clear();
    if (!g_state.enabled || msg_id == 0) return;
    bool any = false;
    for (DeliveryEntry& e : g_state.entries)
        if (e.msg_id == msg_id) e.job_done = any = true;
    if (!any) return;
    report_message_if_final(msg_id);
    delivery_save();
}

MatchResult delivery_match(const StatusReport& r) {
    // References wrap at 255: a part still waiting wins, the newest first;
    // else the newest part with that reference, whose report this repeats.
    DeliveryEntry* best = nullptr;
    DeliveryPart* best_part = nullptr;
    bool open_found = false;
    for (auto it = g_state.entries.rbegin(); it != g_state.entries.rend() && !open_found; ++it) {
        if (!same_recipient(it->number, r.recipient)) continue;
        for (DeliveryPart& p : it->parts) {
            if (p.mr != r.mr) continue;
            const bool open = !is_final(it->state) && (p.st < 0 || !dlr::tp_final(p.st));
            if (open) {
                best = &*it;
                best_part = &p;
                open_found = true;
                break;
            }
            if (!best) {
                best = &*it;
                best_part = &p;
            }
        }
    }
    if (!best) {
        TRACE(3, "Delivery report for an unknown reference dropped: reference %d, recipient [%s], status 0x%02x",
              r.mr, r.recipient.c_str(), r.st & 0xff);
        return MatchResult::Unknown;
    }
    if (is_final(best->state) || (best_part->st >= 0 && dlr::tp_final(best_part->st))) {
        TRACE(3, "Repeated delivery report dropped: reference %d, recipient [%s], status 0x%02x", r.mr,
              best->number.c_str(), r.st & 0xff);
        return MatchResult::Duplicate;
    }
    best_part->st = r.st;
    if (!dlr::tp_final(r.st)) {
        TRACE(3, "Delivery report: reference %d, recipient [%s], status 0x%02x: the service centre keeps trying",
              r.mr, best->number.c_str(), r.st & 0xff);
        delivery_save();
        return MatchResult::Temporary;
    }
    TRACE(3, "Delivery report: reference %d, recipient [%s], status 0x%02x", r.mr, best->number.c_str(), r.st & 0xff);
    settle(*best);
    delivery_save();
    return MatchResult::Matched;
}

void delivery_expire(std::int64_t t) {
    const std::int64_t timeout = static_cast<std::int64_t>(delivery_timeout_minutes()) * 60;
    bool changed = false;
    for (DeliveryEntry& e : g_state.entries) {
        if (is_final(e.state) || t - e.sent_at < timeout) continue;
        finish(e, dlr::DLR_NO_REPORT, -1);
        changed = true;
    }
    // An outcome is kept for its time-out at least, so a repeated report is
    // known as such, and until its message has its status.
    std::vector<std::uint32_t> open;
    for (const DeliveryEntry& e : g_state.entries)
        if (!is_final(e.state)) open.push_back(e.msg_id);
    const auto before = g_state.entries.size();
    std::erase_if(g_state.entries, [&](const DeliveryEntry& e) {
        const std::int64_t age = t - e.sent_at;
        if (!is_final(e.state) || age < timeout) return false;
        if (e.msg_id == 0) return true;
        if (std::find(open.begin(), open.end(), e.msg_id) != open.end()) return false;
        return e.job_done || age >= 2 * timeout;
    });
    if (changed || g_state.entries.size() != before) delivery_save();
}

bool pdu_status_report_header(std::string_view line) {
    return g_state.enabled && line.starts_with("+CDS:") && line.find(',') == std::string_view::npos;
}

void delivery_check_response(const std::string& text) {
    DriverState& d = drv();
    if (!g_state.enabled) return;
    // Stored reports are read from the main loop.
    for (std::size_t at = text.find("+CDSI:"); at != std::string::npos; at = text.find("+CDSI:", at + 6)) {
        std::size_t next;
        const auto f = split_fields(line_at(text, at + 6, next));
        int index;
        if (f.size() >= 2 && small_number(f[1], index) &&
            std::find(g_state.stored_reports.begin(), g_state.stored_reports.end(), index) ==
                g_state.stored_reports.end())
            g_state.stored_reports.push_back(index);
    }
    // Within a send dialogue the answers come through here again after it.
    if (d.cmt_enabled == 0) return;
    std::size_t at = text.find("+CDS:");
    while (at != std::string::npos) {
        StatusReport r;
        std::size_t end = at + 5;
        if (decode_report_at(text, at, r, end)) {
            take_report(r);
            TRACE(3, "Send acknowledgement to modem for the delivery report.");
            issue_command_and_wait_for_OK(d.ttyfd, "AT+CNMA");
        } else {
            TRACE(3, "Error parsing delivery report:[%s]", text.substr(at, end - at).c_str());
        }
        at = text.find("+CDS:", std::max(end, at + 5));
    }
}

namespace {

// A stored status report read with "AT+CMGR": PDU or text form.
bool decode_stored(const std::string& answer, StatusReport& r) {
    const std::size_t at = answer.find("+CMGR:");
    if (at == std::string::npos) return false;
    std::size_t next;
    const std::string_view header = line_at(answer, at + 6, next);
    const auto f = split_fields(header);
    if (f.size() >= 6) return parse_status_report_text(header.substr(header.find(',') + 1), r);
    int length = -1;
    if (f.empty() || !small_number(f.back(), length)) return false;
    std::size_t after;
    return decode_status_report_pdu(line_at(answer, next, after), length, r);
}

}  // namespace

void delivery_main_loop() {
    if (!sendqueue_state().front_in_flight) read_delivery_settings();
    if (!g_state.enabled) return;
    DriverState& d = drv();
    const std::vector<int> stored = std::move(g_state.stored_reports);
    g_state.stored_reports.clear();
    for (const int index : stored) {
        const PacedExchanges paced;
        std::string answer;
        const std::string read = "AT+CMGR=" + std::to_string(index);
        if (issue_command_and_return_OK_response(d.ttyfd, read, answer, RESPONSE_BUFFER - 1) != 0) continue;
        StatusReport r;
        if (!decode_stored(answer, r)) {
            TRACE(3, "Stored delivery report %d not understood:[%s]", index, answer.c_str());
            continue;
        }
        take_report(r);
        issue_command_and_wait_for_OK(d.ttyfd, "AT+CMGD=" + std::to_string(index));
    }
    delivery_expire(now());
}

bool delivery_save() {
    if (g_state.table_path.empty()) return false;
    std::string text;
    for (const DeliveryEntry& e : g_state.entries) {
        const int flags = (e.complete ? 1 : 0) | (e.job_done ? 2 : 0) | (e.reported ? 4 : 0);
        char head[96];
        (void)std::snprintf(head, sizeof head, "%u %lld %d %d %d ", e.msg_id, static_cast<long long>(e.sent_at), e.state,
                      e.code, flags);
        text += head + e.number + " ";
        if (e.parts.empty()) text += "-";
        for (std::size_t i = 0; i < e.parts.size(); ++i)
            text += (i ? "," : "") + std::to_string(e.parts[i].mr) + ":" + std::to_string(e.parts[i].st);
        text += "\n";
    }
    std::string temp = g_state.table_path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        TRACE(2, "Cannot write the delivery table [%s]", g_state.table_path.c_str());
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), g_state.table_path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        TRACE(2, "Cannot write the delivery table [%s]", g_state.table_path.c_str());
    }
    return ok;
}

void delivery_load() {
    g_state.loaded = true;
    g_state.entries.clear();
    FilePtr f = open_file(g_state.table_path, "r");
    if (!f) return;
    char line[4096];
    while (std::fgets(line, sizeof line, f.get()) && g_state.entries.size() < DELIVERY_TABLE_MAX) {
        unsigned id;
        long long sent;
        int state, code, flags, used = 0;
        char number[64];
        if (std::sscanf(line, "%u %lld %d %d %d %50s %n", &id, &sent, &state, &code, &flags, number, &used) != 6 ||
            state < dlr::DLR_SENT || state > dlr::DLR_FAILED)
            continue;
        DeliveryEntry e;
        e.msg_id = id;
        e.sent_at = sent;
        e.state = state;
        e.code = code;
        e.complete = flags & 1;
        e.job_done = flags & 2;
        e.reported = flags & 4;
        e.number = number;
        for (const char* p = line + used; *p && *p != '\n' && *p != '-' && e.parts.size() < DELIVERY_PARTS_MAX;) {
            int mr, st, n = 0;
            if (std::sscanf(p, "%d:%d%n", &mr, &st, &n) != 2 || n == 0) break;
            e.parts.push_back({mr, st});
            p += n;
            if (*p == ',') ++p;
        }
        g_state.entries.push_back(std::move(e));
    }
}

}  // namespace gw::mdmlink
