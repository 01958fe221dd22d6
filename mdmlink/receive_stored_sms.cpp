/*
 * Fetches the messages the modem keeps on the SIM or in the phone's memory, hands them to the
 * server and deletes them. Work arrives in two ways: "+CMTI:" announcements are queued as indexes
 * until CMTI_process_queue drains them, and a sweep lists a whole storage with "AT+CMGL". Either
 * way a message is read with its own "AT+CMGR" exchange or, paced in PDU mode, taken straight out
 * of a listing. A message the server does not take stays stored, so a later sweep can find it
 * again. The shared state holds the queue, the chosen storage and the cmgl_listing flag; while
 * that flag is set, reading a message must not switch storage, because the listed indexes belong
 * to the one being swept.
 */
#include "receive_stored_sms.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "clock.h"
#include "driver.h"
#include "encoding.h"
#include "logging.h"
#include "PDU_parse.h"
#include "mdmlink.h"
#include "parsing.h"
#include "receive_cmt_sms.h"
#include "utilities.h"

namespace gw::mdmlink {

namespace {

constexpr const char* CMGR_COMMAND = "AT+CMGR";
constexpr const char* CMGD_COMMAND = "AT+CMGD";
constexpr const char* CMGR_END = "\r\n\r\nOK\r\n";
// Past this size at most one byte of the listing buffer is left, so the unpaced read loop stops.
constexpr std::size_t CMGL_FULL_AT = CMGL_BUFFER - 2;
// The value of text_charset_set under which the modem shows message text as hexadecimal digits.
constexpr int HEX_CHARSET = 2;

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

bool has_final_result(std::string_view text) {
    return contains(text, "OK") || contains(text, "ERROR") || contains(text, "+CMS ERROR:") ||
           contains(text, "+CME ERROR:");
}

// The number right after position at, blanks skipped; -1 when none.
int number_at(std::string_view text, std::size_t at) {
    while (at < text.size() && text[at] == ' ') ++at;
    // The cast matters: isdigit is undefined for a negative char, which a byte above 127 can be.
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return -1;
    return decimal_value(text.substr(at));
}

// Both writes are made, as the modem needs the line end either way.
bool write_line(int fd, const std::string& command, ssize_t& n1, ssize_t& n2) {
    n1 = drv().io->write(fd, command.data(), command.size());
    note_port_result(fd, n1 < 0 ? -1 : 1, errno, "write");
    n2 = drv().io->write(fd, "\r", 1);
    note_port_result(fd, n2 < 0 ? -1 : 1, errno, "write");
    // A short write counts as failure here, although the port itself was noted as working above.
    return n1 == static_cast<ssize_t>(command.size()) && n2 == 1;
}

// Whether what follows `at` is an answer's next line: a line end, then
// (past empty lines) the final result code, the next listed message or a
// report.
bool framing_follows(std::string_view text, std::size_t at) {
    // Needs at <= text.size(), since substr throws beyond it. At the very end of the text the
    // comparison is with an empty string and the answer is false.
    if (text.substr(at, 2) != "\r\n") return false;
    std::size_t line = at + 2;
    while (text.substr(line, 2) == "\r\n") line += 2;
    const std::string_view rest = text.substr(line);
    return rest.starts_with("OK") || rest.starts_with("+CMGL:") || rest.starts_with("+CMT:");
}


// Paced, PDU mode: a listing holds each message whole, so the message is
// reported from it and only deleted, its read spared. False when the entry
// cannot be taken; the message is then read on its own.
bool report_listed(const std::string& listing, std::size_t at, int index) {
    std::string tpdu;
    if (PDU_extract_tpdu(std::string_view(listing).substr(at), "+CMGL:", 3, tpdu, nullptr, nullptr) != 1)
        return false;
    // PDU_NOT_REPORTED is tested before the sign: the message was understood and only the server
    // refused it, so a separate read would gain nothing. It counts as taken, but stays stored.
    const int parsed = PDU_parse_msg_data(tpdu);
    if (parsed == PDU_NOT_REPORTED) {
        TRACE(3, "Server did not take message %d; left stored.\n", index);
        return true;
    }
    if (parsed < 0) return false;
    // Reached only once the message has been dealt with; deleting any earlier could lose it.
    deletesms(index);
    return true;
}

// Both conditions are needed: text mode entries are not taken from a listing, and without pacing
// by answers each message is read on its own.
bool listing_reports_messages() { return Pacing().by_answers() && drv().pdu_mode_applied == 1; }

// Paced, PDU mode: announced messages taken from one listing of the SIM
// rather than one read each. The indexes the listing did not take.
std::vector<int> read_announced_from_listing(const std::vector<int>& indexes) {
    DriverState& d = drv();
    StoredSmsState& s = stored_state();
    // During a sweep the storage is left alone, as the sweep's remaining indexes refer to the one
    // it listed.
    if (s.reading_location != READ_SIM && s.cmgl_listing == 0) set_reading_location(READ_SIM);
    // Lives until the function returns, so reports found in the listing or in the delete answers
    // wait until the listed messages have been reported.
    const CmtDefer in_order;
    d.busy = 1;
    std::string listing;
    if (at_command_write(d.ttyfd, "AT+CMGL=4") != 0 ||
        read_whole_answer(d.ttyfd, listing, CMGL_BUFFER, CMGL_TIMEOUT) < 0 || listing.empty()) {
        d.busy = 0;
        // Nothing was taken, so the caller gets the whole list back and reads each message singly.
        return indexes;
    }
    d.busy = 0;
    livelog(listing, "RECV");
    // Starts as everything announced and shrinks with each entry taken. With 3, 7 and 9 announced
    // and only 3 and 9 taken from the listing, 7 is returned for a read of its own.
    std::vector<int> left = indexes;
    for (std::size_t at = listing.find("+CMGL:"); at != std::string::npos; at = listing.find("+CMGL:", at + 1)) {
        const int index = number_at(listing, at + 6);
        const auto it = std::find(left.begin(), left.end(), index);
        if (it == left.end()) continue;  // not announced: the sweep takes it
        TRACE(3, "Read CMGR message slot:[%d]\n", index);
        if (report_listed(listing, at, index)) left.erase(it);
    }
    // The listing may also carry announcements and reports that arrived in the middle of it; they
    // would be lost if the text were dropped here.
    check_response_for_events(listing);
    return left;
}
}  // namespace

// The one instance behind all the functions here, built on the first call.
StoredSmsState& stored_state() {
    static StoredSmsState state;
    return state;
}

void reset_stored_state() { stored_state() = StoredSmsState{}; }

// ---------------------------------------------------------------- stored texts

std::size_t stored_message_end(std::string_view text, std::size_t at, int pdu_mode, int text_charset_set) {
    // Without a line end the header itself is incomplete, so all the remaining text is counted as
    // part of this message.
    const std::size_t header_end = text.find("\r\n", at);
    if (header_end == std::string_view::npos) return text.size();
    const std::size_t body_at = header_end + 2;
    // The answer's own framing: its final result code or the next listed message.
    std::size_t framing = text.size();
    // The nearer of the two marks wins; when neither is present the framing stays at the end of
    // the text.
    for (const std::string_view next : {std::string_view("\r\nOK\r\n"), std::string_view("\r\n+CMGL:")}) {
        const std::size_t found = text.find(next, body_at);
        if (found != std::string_view::npos) framing = std::min(framing, found);
    }
    std::string_view length = text.substr(at, header_end - at);
    // The length is the last field of the header in both modes, so the last comma finds it
    // whatever fields come before.
    const std::size_t comma = length.rfind(',');
    length = comma == std::string_view::npos ? std::string_view() : length.substr(comma + 1);
    while (!length.empty() && length.front() == ' ') length.remove_prefix(1);
    while (!length.empty() && length.back() == ' ') length.remove_suffix(1);
    // Without a usable length only the framing can tell where the message ends. The limit on
    // digits also keeps the value small enough to be doubled below without overflow.
    if (!all_digits(length) || length.size() > CMT_LENGTH_DIGITS_MAX) return framing;

    auto size = static_cast<std::size_t>(decimal_value(length));
    if (pdu_mode == 1) {
        // The TPDU count leaves out the service-centre address before it.
        std::size_t sca = 0;
        // The body begins with one octet giving the size of the service-centre address. It is read
        // only if both digits are there; otherwise the address counts as empty.
        if (body_at + 2 <= text.size() && std::isxdigit(static_cast<unsigned char>(text[body_at])) &&
            std::isxdigit(static_cast<unsigned char>(text[body_at + 1]))) {
            const char pair[3] = {text[body_at], text[body_at + 1], '\0'};
            sca = static_cast<std::size_t>(hex_to_int(pair) & 0xFF);
        }
        // Two digits an octet, for the size octet, the address and the TPDU. A body starting with
        // "07" under a header length of 20 takes 2 * (1 + 7 + 20) = 56 characters.
        size = 2 * (1 + sca + size);
    } else if (text_charset_set == HEX_CHARSET) {
        // UCS2 shows four digits a character, so this may stop short,
        // but only inside hexadecimal digits, where no report can be.
        size *= 2;
    }
    // Clamped because the body may be cut off; this also keeps the position valid for
    // framing_follows.
    const std::size_t end = std::min(text.size(), body_at + size);
    // A length that runs over the framing holds only where the framing
    // follows it (a text may quote "OK"); otherwise it would take the
    // reports behind the final result code with it.
    return framing < end && !framing_follows(text, end) ? framing : end;
}

// ---------------------------------------------------------------- CMTI queue

void CMGR_read_all_CMTI(const std::string& text) {
    // Also while a sweep reads its listing: an announcement then is of a
    // message stored after the listing was made, which the sweep never reads.
    for (std::size_t at = text.find("+CMTI:"); at != std::string::npos; at = text.find("+CMTI:", at + 1)) {
        // Search and number are confined to the announcement's own line. In +CMTI: "SM",5 the
        // comma leads to index 5; a comma found beyond the line end belongs to something else and
        // is ignored.
        const std::size_t line_end = std::min(text.find('\r', at), text.size());
        const std::size_t comma = text.find(',', at);
        if (comma == std::string::npos || comma > line_end) continue;
        const int index = number_at(std::string_view(text).substr(0, line_end), comma + 1);
        TRACE(3, "Found +CMTI Index - %d\n", index);
        // Drops 0 as well as the -1 that number_at gives when no digit follows the comma.
        if (index > 0) CMTI_add_to_queue(index);
    }
}

// The queue is one string of indexes, each followed by a comma, so 3 and 12 make "3,12,". An index
// that finds no room is dropped whole, never cut to a shorter, wrong number; its message is still
// in storage for a sweep to list.
void CMTI_add_to_queue(int index) {
    std::string& queue = stored_state().cmti_queue;
    const std::string entry = std::to_string(index) + ",";
    if (queue.size() >= CMTI_QUEUE_ADD_BELOW || queue.size() + entry.size() > CMTI_QUEUE_MAX) return;
    queue += entry;
    TRACE(3, "Added Index: %d. CMTI queue:[%s]\n\n", index, queue.c_str());
}

void CMTI_queue_clear() { stored_state().cmti_queue.clear(); }

// The pace is checked only here. CMTI_process_queue does not look at it, which lets
// process_rec_unread drain the queue whatever the pace.
bool CMTI_process_due() { return drv().send_pace == 1 && !stored_state().cmti_queue.empty(); }

// Returns 0 when nothing was queued and 1 otherwise, even if no entry proved usable.
int CMTI_process_queue() {
    StoredSmsState& s = stored_state();
    if (s.cmti_queue.empty()) return 0;
    const PacedExchanges paced;
    TRACE(3, "Process CMTI queue:[%s]\n\n", s.cmti_queue.c_str());
    // Worked on as a copy with the original emptied first: the exchanges below can bring new
    // announcements, and these must land in a fresh queue for the next call rather than be wiped
    // or mixed into this pass.
    const std::string queue = s.cmti_queue;
    s.cmti_queue.clear();
    std::vector<int> indexes;
    std::size_t from = 0;
    while (from < queue.size()) {
        // The min lets a last entry without its comma still be read, and ends the loop after it.
        const std::size_t comma = std::min(queue.find(',', from), queue.size());
        const std::string_view entry = std::string_view(queue).substr(from, comma - from);
        from = comma + 1;
        // Only entries of one or two digits are converted; anything else becomes -1 and is skipped
        // by the range check.
        const int index = entry.size() <= 2 && all_digits(entry) ? decimal_value(entry) : -1;
        if (index < 1 || index > CMTI_INDEX_MAX) continue;
        indexes.push_back(index);
    }
    // Paced, a burst is listed once: one exchange for all, not one each.
    if (indexes.size() > 1 && listing_reports_messages()) indexes = read_announced_from_listing(indexes);
    for (const int index : indexes) {
        TRACE(3, "Read CMGR message slot:[%d]\n", index);
        CMGR_read_message(index);
    }
    TRACE(3, "Finished processing CMTI queue\n\n");
    return 1;
}

// ---------------------------------------------------------------- AT+CMGR

CmgrParse CMGR_parse_text_answer(std::string_view text, int text_charset_set, int text_charset_wanted,
                                 CmgrTextAnswer& out) {
    // Cleared first, so after an early return the fields not reached hold their defaults and not
    // those of an earlier message.
    out = CmgrTextAnswer{};
    const std::string_view prefix = "+CMGR:";
    if (text.substr(0, prefix.size()) != prefix) return CmgrParse::parse_error;
    const std::size_t header_end = text.find("\r\n");
    if (header_end == std::string_view::npos) return CmgrParse::parse_error;
    // The cursor sees the header line alone, so a missing field cannot be made up from commas or
    // quotes in the message text.
    HeaderCursor h(text.substr(0, header_end), prefix.size());

    std::string_view status, originator, date, time, zone, type, first, pid, dcs, sca, sca_type;
    // The order of the calls is the order of the header: status, quoted originator, alpha, then
    // the quoted time stamp. Date and time must be exactly 8 characters each; the sign of the time
    // zone ends the time and is consumed with it.
    if (!h.field(",", 0, header_end, status) || !h.expect('"') ||
        !h.field("\"", 0, CMT_ORIGINATOR_MAX, originator) || !h.expect(',') || !h.alpha() || !h.expect('"') ||
        !h.field(",", CMT_DATE_LENGTH, CMT_DATE_LENGTH, date) ||
        !h.field("+-", CMT_TIME_LENGTH, CMT_TIME_LENGTH, time))
        return CmgrParse::parse_error;
    // Stored before the remaining checks, so the caller learns the sender even when a later field
    // fails.
    out.sms.sender = originator;
    out.sms.date = date;
    out.sms.time = time;
    // A header that stops after the time stamp is what the modem sends with "AT+CSDH=0". It gets
    // its own result because sending the init commands again can cure it, unlike a malformed
    // header.
    if (!h.field("\"", 1, CMT_SHORT_FIELD_MAX, zone) || !h.expect(',') ||
        !h.field(",", 1, CMT_SHORT_FIELD_MAX, type))
        return CmgrParse::no_detailed_header;
    if (!h.field(",", 1, CMT_SHORT_FIELD_MAX, first) || !h.field(",", 1, CMT_SHORT_FIELD_MAX, pid) ||
        !h.field(",", 1, CMT_SHORT_FIELD_MAX, dcs))
        return CmgrParse::parse_error;
    out.first_octet = decimal_value(first);
    out.dcs = decimal_value(dcs);
    out.sms.encoding = text_mode_encoding(out.dcs, text_charset_wanted);
    // Both signs are required. First octet 68 has the 0x40 bit set, and with DCS 245, above 63, it
    // is taken for a notification; the same octet with DCS 0 goes on as an ordinary message.
    if ((out.first_octet & FIRST_OCTET_UDHI) && out.dcs > MMS_DCS_ABOVE) return CmgrParse::mms;
    // A missing service-centre address is kept apart from other errors because the caller resets
    // the modem for it.
    if (!h.expect('"') || !h.field("\"", 0, CMT_SCA_MAX, sca)) return CmgrParse::no_sca;
    if (!h.expect(',') || !h.field(",", 1, CMT_SHORT_FIELD_MAX, sca_type)) return CmgrParse::parse_error;
    const std::string_view length = h.rest();
    if (length.size() > CMT_LENGTH_DIGITS_MAX || !all_digits(length)) return CmgrParse::parse_error;

    const std::size_t text_at = header_end + 2;
    // The search is for the empty line together with the OK, so single line breaks within the
    // message stay part of its text.
    const std::size_t text_end = text.find(CMGR_END, header_end);
    if (text_end == std::string_view::npos || text_end < text_at) return CmgrParse::parse_error;
    const std::string_view raw = text.substr(text_at, text_end - text_at);
    // Measured before decoding, so for hexadecimal text the limit counts digits, not bytes.
    if (raw.size() > CMGR_TEXT_MAX) return CmgrParse::too_long;
    if (decimal_value(length) == 0) return CmgrParse::zero_length;
    // Encoding 2 is passed on as the digits received. For the others each pair becomes a byte, so
    // "4F4B" turns into "OK".
    if (out.sms.encoding != 2 && text_charset_set == HEX_CHARSET)
        out.sms.text = hex_text_to_bytes(raw);
    else
        out.sms.text = raw;
    return CmgrParse::ok;
}

int CMGR_parse_message(const std::string& text, std::string& sender) {
    DriverState& d = drv();
    const std::size_t at = text.find("+CMGR:");
    if (at == std::string::npos) return CMGR_PARSE_ERROR;
    TRACE(5, "command:[%s]\n", text.c_str());
    CmgrTextAnswer answer;
    const CmgrParse result =
        CMGR_parse_text_answer(std::string_view(text).substr(at), d.text_charset_set, d.text_charset_wanted, answer);
    // Set before the result is looked at, so it is filled in for failed parses too, as far as the
    // header was read.
    sender = answer.sms.sender;
    switch (result) {
        case CmgrParse::parse_error:
            TRACE(3, "Parse Error when parsing CMGR message!\n");
            return CMGR_PARSE_ERROR;
        case CmgrParse::no_detailed_header:
            TRACE(3, "Parse Error, modem is set to AT+CSDH=0!\n");
            return CMGR_NO_DETAILED_HEADER;
        // This and the zero-length case answer CMGR_REPORTED although nothing goes to the server:
        // that is the result which makes settle_answer delete the message.
        case CmgrParse::mms:
            TRACE(3, "Stored MMS message found, ignoring...\n");
            return CMGR_REPORTED;
        case CmgrParse::zero_length:
            TRACE(3, "Zero Length Message, deleting it.\n");
            return CMGR_REPORTED;
        case CmgrParse::no_sca:
            TRACE(3, "calling resetmodem(ttyfd:%d) because sca is null\n", d.ttyfd);
            // The parse error returned after the reset makes settle_answer allow another attempt,
            // unless this was the last.
            resetmodem(d.ttyfd);
            return CMGR_PARSE_ERROR;
        case CmgrParse::too_long:
            TRACE(3, "System Error when parsing CMGR message!\n");
            return CMGR_SYSTEM_ERROR;
        case CmgrParse::ok: break;
    }
    ReceivedSms& sms = answer.sms;
    apply_plus_replacement(sms.text);
    // 8-bit data is raw bytes; the 7-bit table would blank half of them.
    if (d.text_charset_wanted == 0 && sms.encoding != 1) {
        // One byte longer than the text, for the terminating zero that the assign below depends
        // on.
        std::vector<char> iso(sms.text.size() + 1);
        convert_7bit_to_ISO(sms.text.data(), static_cast<int>(sms.text.size()), iso.data());
        sms.text.assign(iso.data());
    }
    // Cuts the text at its first zero byte, so the log and the server get the same string.
    sms.text.resize(::strnlen(sms.text.c_str(), sms.text.size()));
    event_log(sms.sender, "RECV FROM", "recvlog", std::string_view(sms.text));
    TRACE(3, "Send to msghub:[%s]\n",
          received_record(d.modem_index, sms.sender, sms.date, sms.time, sms.text, sms.encoding).c_str());
    // The result must stay distinct from a parse error: an unparsable message is deleted in the
    // end, one the server did not take is kept.
    if (send_received_message(sms.sender, sms.date, sms.time, sms.text, sms.encoding) != 0) return CMGR_NOT_REPORTED;
    return CMGR_REPORTED;
}

namespace {

constexpr const char* READ_MESSAGE = "CMGR_read_message";

// How one "AT+CMGR" exchange went: answered, to be tried again after a
// pause, or given up.
enum class Exchange { answered, again, given_up };

// Sends one command and waits for its answer in buf. The busy mark is cleared when the exchange is
// answered or given up, but stays set across a retry, so the pause before it still counts as busy.
Exchange cmgr_exchange(DriverState& d, const std::string& command, int index, bool last, std::string& buf) {
    d.busy = 1;
    ssize_t n1 = 0, n2 = 0;
    const bool written = write_line(d.ttyfd, command, n1, n2);
    TRACE_FROM(READ_MESSAGE, 4, "Command Sent to Modem:[%s=%d]\n", CMGR_COMMAND, index);
    livelog(command, "SEND");
    // A failed write is not retried: the message stays stored and the reading ends.
    if (!written) {
        TRACE_FROM(READ_MESSAGE, 3, "Error Writing! n1: %d, n2: %d\n", static_cast<int>(n1), static_cast<int>(n2));
        d.busy = 0;
        return Exchange::given_up;
    }
    TRACE_FROM(READ_MESSAGE, 4, "Waiting for response to %s\n", command.c_str());
    Pacing().wait_before_read(3);
    if (wait_for_response(d.ttyfd, buf, RESPONSE_BUFFER, "+CMGR:", CMGR_TIMEOUT) < 0) {
        TRACE_FROM(READ_MESSAGE, 3, "Error reading response to %s=%d:[%s]\n\n", CMGR_COMMAND, index, buf.c_str());
        if (last) {
            TRACE_FROM(READ_MESSAGE, 2, "Failed 3 times. Giving up on message=%d\n", index);
            d.busy = 0;
            return Exchange::given_up;
        }
        process_clock().sleep_seconds(1);
        return Exchange::again;
    }
    TRACE_FROM(READ_MESSAGE, 3, "Response to %s=%d: [%s]\n\n", CMGR_COMMAND, index, buf.c_str());
    d.busy = 0;
    return Exchange::answered;
}

// The message parsed and reported in the modem's mode.
int parse_stored_answer(const DriverState& d, const std::string& answer) {
    if (d.pdu_mode_applied != 1) {
        std::string sender;
        return CMGR_parse_message(answer, sender);
    }
    const int parsed = PDU_CMGR_parse_message(answer);
    // PDU mode has no counterpart to the missing detailed header, so all its other failures become
    // a plain parse error and the init commands are not sent again.
    return parsed == 1 ? CMGR_REPORTED : parsed == PDU_NOT_REPORTED ? CMGR_NOT_REPORTED : CMGR_PARSE_ERROR;
}

// What becomes of the stored message after an answer; true when reading
// it is over.
bool settle_answer(DriverState& d, int index, const std::string& buf, bool last) {
    const std::size_t at = buf.find("+CMGR:");
    // An answer came but carried no message, so there is nothing to report; the slot is cleared
    // and not asked for again.
    if (at == std::string::npos) {
        deletesms(index);
        return true;
    }
    if (buf.find("+CMGR:", at + 1) != std::string::npos) return last;  // two answers mixed: in the end left stored
    const int result = parse_stored_answer(d, buf.substr(at));
    if (result == CMGR_NOT_REPORTED) {
        // The server is away (restarting): trying again at once would
        // fail the same way. The message stays stored; the sweep lists
        // read messages too.
        TRACE_FROM(READ_MESSAGE, 3, "Server did not take message %d; left stored.\n", index);
        return true;
    }
    // The report itself counted the message.
    if (result == CMGR_REPORTED) {
        deletesms(index);
        return true;
    }
    if (last) {
        TRACE_FROM(READ_MESSAGE, 3, "Error parsing Message, Index: %d, Deleting message:[%s]\n", index, buf.c_str());
        // Still unreadable at the last attempt. Left in place it would be listed and fail again at
        // each sweep, taking up a storage slot.
        deletesms(index);
        return true;
    }
    if (result == CMGR_NO_DETAILED_HEADER) {
        TRACE_FROM(READ_MESSAGE, 3, "Parse Error. Modem must have reset.\n");
        // Restores the detailed header before the next attempt; on the last one the return above
        // has already been taken.
        issue_init_commands(d.ttyfd);
    }
    return false;
}

}  // namespace

// Makes up to CMGR_ATTEMPTS exchanges for one index. Both a failed read and an answer that
// settle_answer wants repeated go round again, each with an empty buffer so that no old answer is
// parsed twice.
void CMGR_read_message(int index) {
    DriverState& d = drv();
    StoredSmsState& s = stored_state();
    if (index <= 0) return;
    const PacedExchanges paced;
    const std::string command = std::string(CMGR_COMMAND) + "=" + std::to_string(index);
    if (s.reading_location != READ_SIM && s.cmgl_listing == 0) set_reading_location(READ_SIM);
    // Declared outside the loop so that it covers all attempts and the final delete; reports that
    // came in between are handled when the function returns.
    const CmtDefer in_order;
    for (int attempt = 1; attempt <= CMGR_ATTEMPTS; ++attempt) {
        const bool last = attempt == CMGR_ATTEMPTS;
        std::string buf;
        const Exchange exchange = cmgr_exchange(d, command, index, last, buf);
        if (exchange == Exchange::given_up) return;
        if (exchange == Exchange::answered && settle_answer(d, index, buf, last)) return;
    }
}

void deletesms(int index) {
    DriverState& d = drv();
    const std::string command = std::string(CMGD_COMMAND) + "=" + std::to_string(index);
    ssize_t n1 = 0, n2 = 0;
    const bool written = write_line(d.ttyfd, command, n1, n2);
    livelog(command, "SEND");
    // Without the complete command there is no answer to wait for; the message simply stays
    // stored.
    if (!written) return;
    const PacedExchanges paced;
    std::string answer;
    if (Pacing().by_answers())
        read_whole_answer(d.ttyfd, answer, RESPONSE_BUFFER, CMGR_TIMEOUT);
    else
        read_from_modem(d.ttyfd, answer, RESPONSE_BUFFER, CMGR_TIMEOUT);
    TRACE(3, "Delete SMS Index %d Response:[%s]\n", index, answer.c_str());
    livelog(answer, "RECV");
    // A report or announcement can arrive along with the delete's OK, and this is the only place
    // that sees that text.
    check_response_for_events(answer);
}

// ---------------------------------------------------------------- storage sweep

void process_rec_unread(int fd) {
    (void)fd;
    const PacedExchanges paced;
    TRACE(3, "Process all messages stored on SIM.\n");
    // The SIM comes first and is chosen again at the end, because announced messages are read from
    // there.
    set_reading_location(READ_SIM);
    CMGL_read_all_stored_messages();
    // Those announced meanwhile are on the SIM: read them before the phone
    // storage is chosen, or reading them would choose the SIM again.
    CMTI_process_queue();
    TRACE(3, "Process all messages stored on Flash.\n");
    set_reading_location(READ_PHONE);
    CMGL_read_all_stored_messages();
    set_reading_location(READ_SIM);
}

void CMGL_read_all_stored_messages() {
    DriverState& d = drv();
    StoredSmsState& s = stored_state();
    const PacedExchanges paced;
    d.busy = 1;
    TRACE(3, "Reading Stored Messages on Modem\n");
    TRACE(4, "Clear TTY buffer by reading it\n");
    // Takes what is already waiting on the line before the command goes out, so old input is not
    // mistaken for part of the listing.
    receive_new_sms();
    // The messages announced so far are already stored and will appear in the listing; keeping
    // their indexes would have them read a second time after deletion.
    CMTI_queue_clear();
    // All of them, read or not: "AT+CMGR" marks a message read before we
    // have reported it, so one left behind would never be listed again.
    const std::string command = d.pdu_mode_applied == 1 ? "AT+CMGL=4" : "AT+CMGL=\"ALL\"";
    if (d.pdu_mode_applied == 1)
        TRACE(4, "Sending PDU command:[%s]\n", command.c_str());
    else
        TRACE(4, "Sending command:[%s]\n", command.c_str());
    at_command_write(d.ttyfd, command);
    const Pacing pacing;
    pacing.wait_before_read(1);
    // From here until the entries are handled, CMGR_read_message leaves the storage as it is.
    // Without this a sweep of the phone memory would switch to the SIM and read unrelated messages
    // under the same indexes.
    s.cmgl_listing = 1;

    std::string listing;
    const std::int64_t start = process_clock().now_seconds();
    if (pacing.by_answers() && read_whole_answer(d.ttyfd, listing, CMGL_BUFFER, CMGL_TIMEOUT) < 0)
        TRACE(2, "Error reading from modem\n");
    // Unpaced, the listing is gathered in pieces until a final result, a read error, the time
    // limit or a full buffer ends it. What was collected is used in each of these cases.
    while (!pacing.by_answers()) {
        const auto elapsed = static_cast<int>(process_clock().now_seconds() - start);
        std::string chunk;
        // Room and time both shrink with each pass, so the pieces together keep to one buffer and
        // one timeout.
        const int n = read_from_modem(d.ttyfd, chunk, CMGL_BUFFER - listing.size(), CMGL_TIMEOUT - elapsed);
        if (n < 0) {
            TRACE(2, "Error reading from modem\n");
            break;
        }
        listing += chunk;
        TRACE(5, "AT+CMGL Response so far:[%s]\n\n", listing.c_str());
        // The final result is looked for only from the last entry on, so an "OK" inside an earlier
        // message does not end the listing too soon.
        const std::size_t last_entry = listing.rfind("+CMGL:");
        if (last_entry != std::string::npos && has_final_result(std::string_view(listing).substr(last_entry))) {
            TRACE(4, "Found end of +CMGL response. Response:[%s]\n", listing.c_str());
            break;
        }
        if (last_entry == std::string::npos && has_final_result(listing)) {
            TRACE(4, "Found end of response, no +CMGL messages found. Response:[%s]\n", listing.c_str());
            break;
        }
        const auto spent = static_cast<int>(process_clock().now_seconds() - start);
        if (spent > CMGL_GIVE_UP_AFTER) {
            TRACE(4, "Timed out waiting for response. Elapsed: %d\n", spent);
            break;
        }
        if (listing.size() > CMGL_FULL_AT) {
            TRACE(3, "Response buffer full. May have lost data. Response:[%s]\n", listing.c_str());
            break;
        }
        process_clock().sleep_seconds(2);
    }
    if (!listing.empty()) {
        livelog(listing, "RECV");
        CMGL_parse_indexes(listing);
    }
    // Cleared only after the entries have been read, and before the events in the listing are
    // looked at.
    s.cmgl_listing = 0;
    check_response_for_events(listing);
    d.busy = 0;
    TRACE(3, "Finished processing +CMGL response\n");
}

// Returns how many entries had a usable index, whether or not their messages could then be
// reported.
int CMGL_parse_indexes(const std::string& text) {
    if (text.find("+CMGL:") == std::string::npos) {
        TRACE(3, "No +CMGL: response found\n");
        return 0;
    }
    int found = 0;
    for (std::size_t at = text.find("+CMGL:"); at != std::string::npos; at = text.find("+CMGL:", at + 1)) {
        const int index = number_at(text, at + 6);
        TRACE(3, "Found CMGL index:[%d], tty: [%s]\n", index, drv().global_ttySX.c_str());
        if (index > 0) {
            ++found;
            // The order of the tests matters: report_listed runs only where listings may be used,
            // and a false from it falls back to a separate read.
            if (!listing_reports_messages() || !report_listed(text, at, index)) CMGR_read_message(index);
        }
    }
    return found;
}

// ---------------------------------------------------------------- storage location

int set_reading_location(int location) {
    DriverState& d = drv();
    StoredSmsState& s = stored_state();
    if (location != READ_SIM && location != READ_PHONE) {
        TRACE(3, "Error changing read location.\n");
        return -1;
    }
    // At start-up, before the first reset: the reset that follows checks
    // the storage, and the modem may not answer yet.
    if (d.modem_ready == 0 && d.busy == 0) {
        s.reading_location = location;
        return 0;
    }
    const char* command = location == READ_SIM ? "AT+CPMS=\"SM\"" : "AT+CPMS=\"ME\"";
    const PacedExchanges paced;
    if (issue_command_and_wait_for_OK(d.ttyfd, command) != 0) {
        TRACE(3, "Error changing read location.\n");
        return -1;
    }
    // Noted only after the modem has accepted the command, so on failure the state still names the
    // storage in use before.
    s.reading_location = location;
    return 0;
}

// Returns 0 when the modem already stores on the SIM, 1 when it had to be changed and -1 when a
// command failed.
int check_store_location() {
    DriverState& d = drv();
    StoredSmsState& s = stored_state();
    TRACE(5, "Issue user modem init strings.");
    // Kept because the check itself may switch the reading location; it is compared and restored
    // at the end.
    const int remembered = s.reading_location;
    if (s.reading_location != READ_SIM) set_reading_location(READ_SIM);
    std::string answer;
    if (issue_command_and_return_OK_response(d.ttyfd, "AT+CPMS?", answer, RESPONSE_BUFFER - 1) != 0) {
        TRACE(2, "Error while checking storage location.");
        return -1;
    }
    int result = 0;
    // The answer names the storage for reading, writing and receiving; "ME" in any of them is
    // enough to set all three to the SIM.
    if (contains(answer, "\"ME\"")) {
        TRACE(3, "Changing storage location to SIM. AT+CPMS? response:[%s]", answer.c_str());
        if (issue_command_and_wait_for_OK(d.ttyfd, "AT+CPMS=\"SM\",\"SM\",\"SM\"") != 0) {
            TRACE(2, "Error changing storage location to SIM.");
            return -1;
        }
        // Saves the setting in the modem's profile so that it outlasts a restart. Its result is
        // not used: the change is already in force for this session.
        issue_command_and_wait_for_OK(d.ttyfd, "AT&W");
        result = 1;
    }
    if (remembered != s.reading_location) set_reading_location(remembered);
    return result;
}

}  // namespace gw::mdmlink
