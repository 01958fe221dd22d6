#include "send_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "PDU.h"
#include "clock.h"
#include "driver.h"
#include "encoding.h"
#include "file_handle.h"
#include "fileio.h"
#include "logging.h"
#include "mdmlink.h"
#include "status_report.h"
#include "textmode.h"
#include "textutil.h"
#include "utilities.h"
#include "wire_formats.h"

namespace gw::mdmlink {

namespace {

constexpr const char* MESSAGE_PREFIX = "message ";
constexpr const char* API_PREFIX = "api ";
constexpr const char* TMP_PREFIX = "/tmp/";
constexpr const char* BROADCAST_PREFIX = "ISABROADCASTTRIGGER ";
// The prefix is 20 characters long, so 22 leaves room for a one-character modem field and the
// space after it; the job line starts right there.
constexpr std::size_t BROADCAST_JOB_LINE_AT = 22;

// strtok-style split at '-': the tokens after the path (the first token).
std::vector<std::string> dash_numbers(const std::string& path) {
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    while (pos < path.size()) {
        // Runs of '-' yield no empty tokens: "/tmp/job-12--5" splits into "/tmp/job", "12" and
        // "5", and the caller gets "12" and "5".
        const std::size_t start = path.find_first_not_of('-', pos);
        if (start == std::string::npos) break;
        const std::size_t end = path.find('-', start);
        tokens.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        pos = end;
    }
    if (!tokens.empty()) tokens.erase(tokens.begin());
    return tokens;
}

// Characters each span of a split text gives up, in the same units as sms_len. A text prefix such
// as "(1of2)" takes 6, the same prefix in UCS2 hexadecimal takes 24, and a 7-bit PDU span with a
// combining header gives up 7. This is only the first estimate; sendqueue_span_layout works out
// the real room.
int header_allowance(int enctype) {
    const DriverState& d = drv();
    if (enctype == 2) return 24;
    if (enctype == 0 && d.pdu_mode_status_config == 1 && d.pdu_combine_send == 1) return 7;
    return 6;
}

// Counted in characters of sms_text, which for enctype 2 are hexadecimal digits, four to a UCS2
// code. Any enctype other than 1 or 2 gets the 7-bit length.
int max_span_length(int enctype) {
    return enctype == 1 ? SPAN_LEN_8BIT : enctype == 2 ? SPAN_LEN_UCS2 : SPAN_LEN_7BIT;
}

// A job that cannot be loaded: delete its file (only when the path was
// found safe), ask for the next job and report the API id as failed.
void answer_unloadable(const std::string& path, int msg_id, bool delete_file) {
    if (delete_file) {
        TRACE(5, "Add from file failed. Delete file : [%s]", path.c_str());
        ::unlink(path.c_str());
    }
    request_pending_job();
    if (msg_id > 0) {
        char text[64];
        (void)std::snprintf(text, sizeof text, "SMSGapi %u %d", static_cast<unsigned>(msg_id), 4);
        msghub_send_message(text);
    }
}

// The API id a job reference carries ("api " form: the first number).
int reference_msg_id(const std::string& reference) {
    if (!reference.starts_with(API_PREFIX)) return 0;
    const auto numbers = dash_numbers(reference.substr(std::strlen(API_PREFIX)));
    return numbers.empty() ? 0 : leading_int(numbers[0]);
}

// Queues a file job given as "api <path>" or "<path>".
void process_file_job(const std::string& reference) {
    const std::string path = reference.starts_with(API_PREFIX) ? reference.substr(std::strlen(API_PREFIX)) : reference;
    if (!sendqueue_job_path_is_safe(path)) {
        answer_unloadable(path, reference_msg_id(reference), false);
        return;
    }
    p_sendquenode node;
    sendqueue_node_clear(node);
    node.api_job_stat = -1;
    if (sendqueue_node_fill_from_file(reference, node) < 0) {
        answer_unloadable(path, node.msg_id, true);
        return;
    }
    sendqueue_jobs_add_file(path);
    TRACE(3, "Calculate spans");
    sendqueue_node_calc_spans(node);
    TRACE(3, "Add to queue");
    sendqueue_queue_add_node(std::move(node));
    TRACE(3, "Done");
}

void record_failure(p_sendquenode& node) {
    DriverState& d = drv();
    if (node.api_job_stat == -1) node.api_job_stat = 4;
    else if (node.api_job_stat == 0) node.api_job_stat = 1;
    event_log(node.send_number, "FAILED TO", "faillog", std::string_view(node.sms_text));
    ++d.interval_failed;
    delivery_recipient_failed(node);
}

void reset_after_failure() {
    TRACE(3, "Message failed max retries, reseting modem");
    resetmodem(drv().ttyfd);
}

}  // namespace

SendQueueState& sendqueue_state() {
    static SendQueueState state;
    return state;
}

// Puts back the defaults of the whole state, the paths included, and drops queued jobs without
// reporting them to the server.
void sendqueue_reset() { sendqueue_state() = SendQueueState{}; }

// The pointer leads into the queue itself, so fetch it again after adding or removing a node. It
// is null when the queue is empty.
p_sendquenode* sendqueue_front() {
    auto& q = sendqueue_state().queue;
    return q.empty() ? nullptr : &q.front();
}

int sendqueue_job_path_is_safe(const std::string& path) {
    const std::string& dir = sendqueue_state().job_directory;
    const std::string name = path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/'
                                 ? path.substr(dir.size() + 1)
                                 : std::string();
    const char* reason = nullptr;
    struct stat st{};
    if (path.size() > JOB_FILENAME_MAX) reason = "path too long";
    else if (name.empty() || name.find('/') != std::string::npos) reason = "not in the job directory";
    else if (name == "." || name == "..") reason = "not a file name";
    else if (::lstat(path.c_str(), &st) != 0) reason = "no such file";
    else if (S_ISLNK(st.st_mode)) reason = "symbolic link";
    else if (!S_ISREG(st.st_mode)) reason = "not a regular file";
    if (!reason) return 1;
    TRACE(2, "Job path refused (%s), no file touched: [%s]", reason, path.c_str());
    return 0;
}

void sendqueue_node_clear(p_sendquenode& node) { node = p_sendquenode{}; }

void sendqueue_jobs_process_cmd(const std::string& text) {
    TRACE(2, "Debug point 4");
    TRACE(3, "Process jobs command from SMS Server: [%s]", text.c_str());
    if (text.starts_with(MESSAGE_PREFIX)) {
        p_sendquenode node;
        sendqueue_node_clear(node);
        if (sendqueue_node_fill_from_message(text, node) < 0) {
            TRACE(3, "Job not queued: [%s]", text.c_str());
            return;
        }
        TRACE(3, "Calculate spans");
        sendqueue_node_calc_spans(node);
        TRACE(3, "Add to queue");
        sendqueue_queue_add_node(std::move(node));
        TRACE(3, "Done");
        return;
    }
    if (text.starts_with(API_PREFIX) || text.starts_with(TMP_PREFIX)) {
        process_file_job(text);
        return;
    }
    // msghub sends stored broadcasts as "ISABROADCASTTRIGGER <modem> <job line>".
    if (text.starts_with(BROADCAST_PREFIX) && text.size() > BROADCAST_JOB_LINE_AT) {
        const std::string job_line = text.substr(BROADCAST_JOB_LINE_AT);
        TRACE(3, "Broadcast job line: [%s]", job_line.c_str());
        process_file_job(job_line);
        return;
    }
    TRACE(3, "Job not queued: [%s]", text.c_str());
}

int sendqueue_node_fill_from_message(const std::string& text, p_sendquenode& node) {
    TRACE(5, "Fill node from message: [%s]", text.c_str());
    if (!text.starts_with(MESSAGE_PREFIX)) {
        TRACE(5, "Command string not a send message");
        return -1;
    }
    // Four "^|^"-ended fields, then sms_len bytes of text (which may itself hold "^|^").
    // A field is there only when its delimiter is; a job short of one, or
    // whose length is not 0 to the text's size, would go out as an empty SMS.
    std::size_t pos = std::strlen(MESSAGE_PREFIX);
    std::string fields[4];
    for (auto& field : fields) {
        const std::size_t end = text.find("^|^", pos);
        if (end == std::string::npos) {
            TRACE(3, "Job message lacks its fields: [%s]", text.c_str());
            return -1;
        }
        field = text.substr(pos, end - pos);
        pos = end + 3;
    }
    const std::string& length = fields[3];
    const std::size_t available = text.size() - pos;
    const bool digits = !length.empty() && length.size() <= 9 &&
                        std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::strtoul(length.c_str(), nullptr, 10) > available) {
        TRACE(3, "Job message length [%s] does not fit its text of %d bytes", length.c_str(), static_cast<int>(available));
        return -1;
    }
    node.msg_id = leading_int(fields[0]);
    node.send_number = fields[1].substr(0, SEND_NUMBER_MAX);
    node.enctype = leading_int(fields[2]);
    const std::string body = text.substr(pos, std::strtoul(length.c_str(), nullptr, 10));
    node.sms_text = body;
    node.sms_len = static_cast<int>(body.size());
    node.has_text = true;
    node.priority = DEFAULT_PRIORITY;
    TRACE(5, "Command message parsed, msg_id: %d, number: [%s], enc: %d, sms_len: %d, sms_text: [%s]", node.msg_id,
          node.send_number.c_str(), node.enctype, node.sms_len, node.sms_text.c_str());
    return 1;
}

int sendqueue_node_fill_from_file(const std::string& reference, p_sendquenode& node) {
    TRACE(5, "Fill node from file:: [%s]", reference.c_str());
    node.msg_id = 0;
    node.api_job_stat = -1;
    const bool api = reference.starts_with(API_PREFIX);
    const std::string path = api ? reference.substr(std::strlen(API_PREFIX)) : reference;
    if (path.empty()) return -1;
    node.filename = path.substr(0, JOB_FILENAME_MAX);
    const auto numbers = dash_numbers(path);
    std::size_t priority_at = 1;
    if (api) {
        if (!numbers.empty()) {
            node.msg_id = leading_int(numbers[0]);
            TRACE(5, "Found -, MsgID: %d", node.msg_id);
        }
        priority_at = 2;
    }
    node.priority = numbers.size() > priority_at ? leading_int(numbers[priority_at]) : 0;
    if (node.priority == 0) node.priority = DEFAULT_PRIORITY;

    const auto bytes = read_file(path.c_str());
    JobHeader header;
    if (!bytes || !decode_job_header(*bytes, header)) return -1;
    node.no_of_recp = header.no_of_recp;
    node.enctype = header.enctype;
    if (header.sms_len < 0 || header.sms_len > 65536) return -1;
    // A text cut short leaves no room for a record: the number below fails.
    node.sms_text = bytes->substr(JOB_HEADER_SIZE, static_cast<std::size_t>(header.sms_len));
    node.sms_len = static_cast<int>(node.sms_text.size());
    node.has_text = true;
    const std::size_t first = recipient_record_offset(node.sms_text.size(), 0);
    TRACE(5, "Position before reading first number: %ld", static_cast<long>(first));
    const auto number = decode_recipient_at(*bytes, first);
    if (!number) {
        TRACE(3, "Error! No send number found!");
        return -1;
    }
    node.send_number = *number;
    const long after = static_cast<long>(first + RECIPIENT_NUMBER_SIZE);
    TRACE(5, "Read first number. Bytes read: %d, first number: [%s], position after: %ld",
          static_cast<int>(RECIPIENT_NUMBER_SIZE), node.send_number.c_str(), after);
    node.filepos = static_cast<int>(recipient_record_offset(node.sms_text.size(), 1));
    TRACE(5,
          "Command message parsed, no_of_recp: %d, msg_id: %d, number: [%s], enc: %d, priority: %d, sms_len: %d, "
          "sms_text: [%s]",
          node.no_of_recp, node.msg_id, node.send_number.c_str(), node.enctype, node.priority, node.sms_len,
          node.sms_text.c_str());
    return 1;
}

int sendqueue_node_get_next_number(p_sendquenode& node) {
    node.send_number.clear();
    if (node.filepos <= 0) {
        TRACE(3, "Error, file position for send number not found!");
        return -1;
    }
    // filepos is the offset of the next record, one record past the last read.
    const auto bytes = read_file(node.filename.c_str());
    if (!bytes) {
        TRACE(3, "Error, unable to open file for send number! Filename: [%s]", node.filename.c_str());
        return -1;
    }
    const auto number = decode_recipient_at(*bytes, static_cast<std::size_t>(node.filepos));
    if (!number) {
        TRACE(3, "Error! No send number found!");
        return -1;
    }
    TRACE(5, "Read next phone number. Filename: [%s], Bytes read: %d, File Position: %d", node.filename.c_str(),
          static_cast<int>(RECIPIENT_NUMBER_SIZE), node.filepos);
    node.filepos += static_cast<int>(RECIPIENT_RECORD_SIZE);
    node.send_number = *number;
    TRACE(4, "Loaded next send number: [%s]", node.send_number.c_str());
    return 1;
}

std::string sendqueue_span_prefix(int enctype, int span, int total) {
    char buf[64];
    if (enctype == 2) {
        // "(" span "of" total ")" in UCS2 hexadecimal: one code per digit.
        std::string out = "0028";
        for (const char c : std::to_string(span)) {
            (void)std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(c));
            out += buf;
        }
        out += "006F0066";
        for (const char c : std::to_string(total)) {
            (void)std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(c));
            out += buf;
        }
        out += "0029";
        return out;
    }
    (void)std::snprintf(buf, sizeof buf, "(%dof%d)", span, total);
    return buf;
}

// Gives the part of the text one span carries, from the start position and the total alone,
// without changing the node. sendqueue_node_calc_spans uses it to test a span count, so the count
// holds only while sending cuts the text by the same rule.
SpanLayout sendqueue_span_layout(const p_sendquenode& node, int span, int span_pos, int total) {
    SpanLayout layout;
    // max_span_len is used once the spans have been calculated; before that the length follows
    // from enctype.
    const int max = node.max_span_len > 0 ? node.max_span_len : max_span_length(node.enctype);
    int length = std::min(std::max(node.sms_len - span_pos, 0), max);
    if (total > 1) {
        layout.header = node.pdu_mode_status == 1 && node.pdu_combine_send == 1;
        int cap;
        if (layout.header) {
            cap = node.enctype == 0 ? SPAN_LEN_7BIT - 7 : node.enctype == 1 ? SPAN_LEN_8BIT - 6 : SPAN_LEN_UCS2 - 24;
        } else {
            layout.prefix = sendqueue_span_prefix(node.enctype, span, total);
            cap = max - static_cast<int>(layout.prefix.size());
        }
        length = std::min(length, cap);
        // Never end a 7-bit span between an escape and its extension code.
        const int end = span_pos + length;
        // The length test keeps a one-code span from shrinking to nothing, which would stop all
        // progress through the text.
        if (node.enctype == 0 && length > 1 && end < node.sms_len &&
            static_cast<unsigned char>(node.sms_text[static_cast<std::size_t>(end - 1)]) == GSM_ESCAPE) {
            // Count the escapes that end here: an even run is whole pairs.
            int run = 0;
            for (int i = end - 1; i >= span_pos && static_cast<unsigned char>(node.sms_text[i]) == GSM_ESCAPE; --i) ++run;
            // Ending on three escapes means one whole pair and one escape whose partner lies in
            // the next span, so the span gives one code back. Ending on two is a whole pair and
            // stays. Counting may stop at span_pos because the span before ended on a whole pair
            // too.
            if (run % 2 == 1) --length;
        }
    }
    layout.length = length;
    return layout;
}

// Readies a filled node for sending. For enctype 0 it replaces sms_text with its 7-bit codes, so
// it must run just once per node; a second run would convert the codes again.
int sendqueue_node_calc_spans(p_sendquenode& node) {
    DriverState& d = drv();
    if (node.enctype == 0) {
        // Two codes per character leave room for characters that need an escape and an extension
        // code.
        std::string codes(static_cast<std::size_t>(node.sms_len) * 2 + 1, '\0');
        const int n = convert_ISO_to_7bit(node.sms_text.data(), node.sms_len, codes.data(), static_cast<int>(codes.size()));
        if (n <= 0) {
            TRACE(3, "Error converting ISO to 7 bit.");
            return -1;
        }
        codes.resize(static_cast<std::size_t>(n));
        node.sms_text = std::move(codes);
        node.sms_len = n;
    } else {
        node.sms_len = static_cast<int>(node.sms_text.size());
    }
    node.total_spans = 1;
    node.span = 1;
    node.span_pos = 0;
    node.last_span_len = 0;
    node.max_span_len = max_span_length(node.enctype);
    const int h = header_allowance(node.enctype);
    node.pdu_combine_send = d.pdu_combine_send;
    TRACE(4, "pdu_combine_send: %d", node.pdu_combine_send);
    if (node.sms_len > node.max_span_len) {
        // The division rounds up: with a maximum of 160 and an allowance of 6, a text of 400 codes
        // gives 400 / 154 = 2 and a remainder, so 3 spans.
        const int per = node.max_span_len - h;
        node.total_spans = node.sms_len / per + (node.sms_len % per ? 1 : 0);
    }
    // Has to be set before the layout check below, since sendqueue_span_layout picks between
    // header and text prefix by it and pdu_combine_send.
    node.pdu_mode_status = d.pdu_mode_status_config;
    TRACE(4, "pdu_mode_status_config: %d, p_entry->pdu_mode_status: %d", d.pdu_mode_status_config,
          node.pdu_mode_status);
    if (node.total_spans > 1) {
        // The stated count assumes 6-character prefixes and spans cut
        // anywhere; check it against the real layout and add spans until
        // the whole text fits (longer prefixes from 10 spans on, escape
        // pairs kept whole).
        auto fits = [&](int total) {
            int pos = 0;
            for (int s = 1; s <= total; ++s) {
                const int l = sendqueue_span_layout(node, s, pos, total).length;
                // An empty span ends the walk; the count is good only if the text was already used
                // up by then. Each count is laid out afresh because a higher total can itself
                // lengthen the prefixes, as from "(1of9)" to "(1of10)".
                if (l <= 0) return pos >= node.sms_len;
                pos += l;
            }
            return pos >= node.sms_len;
        };
        while (node.total_spans < MAX_SPANS && !fits(node.total_spans)) ++node.total_spans;
    }
    if (node.pdu_mode_status == 1 && node.total_spans > 1) {
        auto& counter = sendqueue_state().span_ref_counter;
        // The reference runs from 0 to 255 and then starts over, which keeps it within one octet.
        // The spans of one message share it, so a receiver can tell them from those of another.
        counter = counter >= 255 ? 0 : counter + 1;
        node.span_pdu_ref = counter;
    }
    TRACE(4, "Spans calculated for new message: sms_len: %d, span_len: %d, total_spans: %d", node.sms_len,
          node.max_span_len, node.total_spans);
    return 1;
}

// Keeps nodes in falling order of priority, with equal ones in order of arrival. A front job under
// way is never displaced: with priorities 5 (under way) and 3 queued, a new 7 goes between them,
// giving 5, 7, 3.
int sendqueue_queue_add_node(p_sendquenode&& node) {
    if (!node.has_text) {
        TRACE(3, "Error adding node to send queue, sms_text is NULL.");
        return -1;
    }
    TRACE(3, "Adding SMS to queue: msg_id: %d, no_of_recp: %d, text: [%s]", node.msg_id, node.no_of_recp,
          node.sms_text.c_str());
    sendqueue_node_display(drv().ttyfd, node);
    auto& q = sendqueue_state().queue;
    if (q.empty()) {
        TRACE(3, "Only job in queue");
        q.push_back(std::move(node));
        return 1;
    }
    if (node.priority > q.front().priority && !sendqueue_state().front_in_flight) {
        TRACE(3, "New job is the highest priority");
        q.push_front(std::move(node));
        return 1;
    }
    TRACE(3, "Looping through jobs to lower priority");
    // The search starts at the second node because the front was settled above. The strict
    // comparison places a new job behind others of equal priority.
    for (auto it = std::next(q.begin()); it != q.end(); ++it) {
        if (it->priority < node.priority) {
            TRACE(3, "Inserting job in queue");
            q.insert(it, std::move(node));
            return 1;
        }
    }
    TRACE(3, "Adding new job to rear.");
    q.push_back(std::move(node));
    return 1;
}

void sendqueue_jobs_add_file(const std::string& path) {
    TRACE(3, "adding file to jobs file:[%s]\n", path.c_str());
    log_debug_syslog("debug: %s: %s(filename:[%s])", "send_queue", "sendqueue_jobs_add_file", path.c_str());
    FilePtr file = open_file(sendqueue_state().unfinished_jobs_path, "a");
    if (!file) return;
    put(file.get(), (path + "\n").c_str());
    // Not recorded is not recoverable here: the job still runs, only a
    // restart would not resume it, as when the file cannot be opened.
    (void)close_file(file);
}

void sendqueue_jobs_remove_file(const std::string& path) {
    const std::string& jobs = sendqueue_state().unfinished_jobs_path;
    FilePtr in = open_file(jobs, "r");
    if (!in) return;
    std::string tmp = jobs + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return;
    FilePtr out(::fdopen(fd, "w"));
    if (!out) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return;
    }
    char line[UNFINISHED_LINE_MAX + 1];
    while (std::fgets(line, sizeof line, in.get())) {
        log_debug_syslog("debug: %s: %s: filename:[%s] buff:[%s]", "send_queue", "sendqueue_jobs_remove_file",
                         path.c_str(), line);
        std::string entry(line);
        if (!entry.empty() && entry.back() == '\n') entry.pop_back();
        if (entry == path) continue;  // this job's own line, compared whole
        put(out.get(), line);
    }
    in.reset();
    // A short copy must not replace the list of the other jobs.
    if (!close_file(out)) {
        ::unlink(tmp.c_str());
        return;
    }
    log_debug_syslog("debug: %s: %s: command:[rename %s %s]", "send_queue", "sendqueue_jobs_remove_file",
                     tmp.c_str(), jobs.c_str());
    if (std::rename(tmp.c_str(), jobs.c_str()) != 0) ::unlink(tmp.c_str());
}

void sendqueue_jobs_add_all_unfinished_jobs_file() {
    TRACE(3, "MDMLINK starting up. Process any unfinished jobs in UNFINISHED_JOBS_FILE.");
    FilePtr file = open_file(sendqueue_state().unfinished_jobs_path, "r");
    if (!file) {
        TRACE(3, "Unable to open UNFINISHED_JOBS_FILE.");
        return;
    }
    std::vector<std::string> paths;
    char line[UNFINISHED_LINE_MAX + 1];
    while (std::fgets(line, sizeof line, file.get())) {
        std::string entry(line);
        if (!entry.empty() && entry.back() == '\n') entry.pop_back();
        if (entry.empty()) {
            TRACE(3, "No jobs in UNFINISHED_JOBS_FILE.");
            break;
        }
        paths.push_back(entry);
    }
    file.reset();
    for (const std::string& path : paths) {
        const auto numbers = dash_numbers(path);
        const int msg_id = numbers.size() >= 3 ? leading_int(numbers[0]) : 0;
        if (!sendqueue_job_path_is_safe(path)) {
            sendqueue_jobs_remove_file(path);  // our own record of it, not the file
            answer_unloadable(path, msg_id, false);
            continue;
        }
        p_sendquenode node;
        sendqueue_node_clear(node);
        node.api_job_stat = -1;
        const std::string reference = msg_id > 0 ? std::string(API_PREFIX) + path : path;
        if (sendqueue_node_fill_from_file(reference, node) < 0) {
            sendqueue_jobs_remove_file(path);
            answer_unloadable(path, msg_id, true);
            continue;
        }
        sendqueue_node_calc_spans(node);
        sendqueue_queue_add_node(std::move(node));
    }
}

void sendqueue_front_done(int status) {
    auto& st = sendqueue_state();
    TRACE(2, "Front node of queue done. Status: %d", status);
    if (st.queue.empty()) return;
    p_sendquenode& front = st.queue.front();
    TRACE(4, "Send PJB to SMS Server.");
    request_pending_job();
    if (front.msg_id > 0) {
        char text[64];
        (void)std::snprintf(text, sizeof text, "SMSGapi %u %d", static_cast<unsigned>(front.msg_id), front.api_job_stat);
        TRACE(4, "Send message to SMS Server: [%s]", text);
        msghub_send_message(text);
    }
    delivery_job_done(front.msg_id > 0 ? static_cast<std::uint32_t>(front.msg_id) : 0);
    const std::string filename = front.filename;
    st.queue.pop_front();
    if (!filename.empty()) sendqueue_jobs_remove_file(filename);
    st.finished_recipients = 0;
    st.front_in_flight = false;
}

void sendqueue_node_display(int ttyfd, const p_sendquenode& n) {
    TRACE(5, "ttyfd: %d, filename: [%s], priority: %d, enctype: %d, api_job_stat: %d, msg_id: %d, no_of_recp: %d",
          ttyfd, n.filename.c_str(), n.priority, n.enctype, n.api_job_stat, n.msg_id, n.no_of_recp);
    TRACE(5, "total_spans: %d, max_span_len: %d, span_pdu_ref: %d, span: %d, span_pos: %d, last_span_len: %d",
          n.total_spans, n.max_span_len, n.span_pdu_ref, n.span, n.span_pos, n.last_span_len);
    TRACE(5, "pdu_mode_status: %d, pdu_combine_send: %d, filepos: %d, try: %d, send_number: [%s], sms_len: %d, "
             "sms_text: [%s]",
          n.pdu_mode_status, n.pdu_combine_send, n.filepos, n.try_count, n.send_number.c_str(), n.sms_len,
          n.sms_text.c_str());
}

namespace {

constexpr const char* SEND_NEXT = "sendqueue_send_next";

// Without a SIM the front job waits, until the allowed time is over: then
// it fails.
int fail_when_sim_late(const DriverState& d, p_sendquenode& front) {
    if (process_clock().now_seconds() - d.sim_status_time <= ALLOW_SEND_SECONDS) return -1;
    TRACE_FROM(SEND_NEXT, 3, "Allow Send period timed out. Fail message.");
    record_failure(front);
    sendqueue_front_done(-3);
    reset_after_failure();
    return -1;
}

// One span to the front recipient in the node's mode; the modem goes back
// to the configured mode afterwards.
int send_span(DriverState& d, p_sendquenode& node) {
    TRACE_FROM(SEND_NEXT, 3, "Start of send loop");
    node.try_count += 1;
    int result;
    if (node.pdu_mode_status == 1) {
        if (d.pdu_mode_applied != 1) set_message_format(d.ttyfd, 1);
        TRACE_FROM(SEND_NEXT, 3, "Send front to pdu_sendsms");
        TRACE_FROM(SEND_NEXT, 5, "Before Send: sendqueue_front address: %p", static_cast<void*>(&node));
        result = PDU_sendsms(d.ttyfd, node);
        TRACE_FROM(SEND_NEXT, 5, "After Send: sendqueue_front address: %p", static_cast<void*>(&node));
    } else {
        if (d.pdu_mode_applied != 0) set_message_format(d.ttyfd, 0);
        TRACE_FROM(SEND_NEXT, 3, "Send front to textmode_sendsms");
        result = textmode_sendsms(d.ttyfd, node);
    }
    if (d.pdu_mode_applied != d.pdu_mode_status_config) set_message_format(d.ttyfd, d.pdu_mode_status_config);
    return result;
}

// The job's next number; false, traced, when its file cannot give one.
bool next_number(p_sendquenode& node) {
    if (sendqueue_node_get_next_number(node) >= 0) return true;
    TRACE_FROM(SEND_NEXT, 2,
               "Unable to access file for send numbers, removing job and marking remaining sends of job as "
               "errors! Filename: [%s]",
               node.filename.c_str());
    return false;
}

void first_span(p_sendquenode& node) {
    node.span = 1;
    node.span_pos = 0;
    node.try_count = 0;
    node.last_span_len = 0;
}

// A failed span fails its recipient; the job ends with its last one. The
// result to return, or none to send on.
std::optional<int> after_failed_span(p_sendquenode& node) {
    auto& st = sendqueue_state();
    record_failure(node);
    st.finished_recipients += 1;
    const bool job_over = st.finished_recipients >= node.no_of_recp || !next_number(node);
    if (job_over) sendqueue_front_done(-3);
    reset_after_failure();
    if (job_over) return -1;
    first_span(node);
    return std::nullopt;
}

// The recipient has every span: the job ends with its last one, or goes
// on to the next number.
std::optional<int> after_recipient(DriverState& d, p_sendquenode& node) {
    auto& st = sendqueue_state();
    delivery_recipient_sent(node);
    if (node.api_job_stat == -1) node.api_job_stat = 0;
    else if (node.api_job_stat == 4) node.api_job_stat = 1;
    st.finished_recipients += 1;
    d.smsCount += 1;
    if (st.finished_recipients >= node.no_of_recp) {
        TRACE_FROM(SEND_NEXT, 2, "Call sendqueue_front_done");
        sendqueue_front_done(0);
        return 1;
    }
    if (!next_number(node)) {
        record_failure(node);
        sendqueue_front_done(-3);
        return -1;
    }
    first_span(node);
    return std::nullopt;
}

std::optional<int> after_sent_span(DriverState& d, p_sendquenode& node) {
    delivery_part_sent(node);
    node.span += 1;
    if (node.span > node.total_spans) return after_recipient(d, node);
    node.try_count = 0;
    node.span_pos += node.last_span_len;
    node.last_span_len = 0;
    return std::nullopt;
}

// Paced, the next message goes out from the next loop pass, so reports
// and timers are served in between; the job itself runs on as one.
bool next_from_loop(const DriverState& d) {
    if (d.send_pace != 1) return false;
    sendqueue_state().front_in_flight = true;
    return true;
}

}  // namespace

int sendqueue_send_next() {
    DriverState& d = drv();
    auto& st = sendqueue_state();
    TRACE(3, "Send next in queue");
    p_sendquenode* front = sendqueue_front();
    if (!front) return -1;
    sendqueue_node_display(d.ttyfd, *front);
    if (!st.front_in_flight) {
        read_send_pace();
        read_delivery_settings();
    }
    const PacedExchanges paced;
    if (d.sim_enabled == 0 && !st.front_in_flight) return fail_when_sim_late(d, *front);
    while (true) {
        p_sendquenode& node = st.queue.front();
        const int result = send_span(d, node);
        const std::optional<int> end = result < 0 ? after_failed_span(node) : after_sent_span(d, node);
        if (end) return *end;
        if (next_from_loop(d)) return 0;
    }
}

// Tells the main loop whether a paced job can go on now. The SIM condition mirrors the one in
// sendqueue_send_next, except that a job whose waiting period has run out does not count as due
// here.
bool sendqueue_send_due() {
    const auto& st = sendqueue_state();
    return drv().send_pace == 1 && !st.queue.empty() && (drv().sim_enabled == 1 || st.front_in_flight);
}

}  // namespace gw::mdmlink
