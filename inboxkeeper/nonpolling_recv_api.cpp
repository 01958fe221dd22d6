#include "nonpolling_recv_api.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "logging.h"
#include "parsing.h"
#include "settings.h"
#include "textutil.h"
#include "unix_socket.h"

namespace gw::inboxkeeper {

namespace {

constexpr std::string_view MODULE = module_name(__FILE__);
// These three pieces are both written and parsed, and the parser compares byte for byte. The
// double space and the trailing space are part of the form; changing one makes a file already on
// disk unreadable.
constexpr const char* DELETE_PREFIX = "delete from  undelivered where msg_key>='";
constexpr const char* DELETE_MIDDLE = "' AND msg_key<='";
constexpr const char* DELETE_SUFFIX = "' ";
// The statement is short; anything much longer is not ours.
constexpr std::size_t UQUERY_READ_MAX = 512;
constexpr std::size_t SIM_NUMBER_SIZE = 128;

int text_to_int(const std::optional<std::string>& value, int fallback) {
    return value ? leading_int(*value) : fallback;
}

std::string cut(std::string text, std::size_t max) {
    if (text.size() > max) text.resize(max);
    return text;
}

bool database_open(NonpollingState& np) { return static_cast<bool>(np.undelivered); }

void trace_sql_error(const std::string& message) { TRACE(1, "SQL error: %s.", message.c_str()); }

// Runs a statement to its end; traces the SQLite message on failure.
bool undelivered_table_query(Statement& statement) {
    // Rows are stepped over and dropped, so this suits statements run for their effect, such as
    // the deletes and the insert.
    int rc = SQLITE_ROW;
    while ((rc = statement.step()) == SQLITE_ROW) {
    }
    if (rc == SQLITE_DONE) return true;
    trace_sql_error(statement.error());
    return false;
}

bool undelivered_table_exec(NonpollingState& np, const char* sql) {
    std::string error;
    if (exec(np.undelivered.get(), sql, &error)) return true;
    trace_sql_error(error);
    return false;
}

// Replaces the file through a fresh temporary beside it, so postrelay never
// reads half a body and a planted link is replaced, not followed.
bool write_file_whole(const std::string& path, const std::string& text) {
    // The temporary sits in the same directory because rename replaces a file in one step only
    // within a single file system.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    // The terminator is written too, so readers get a C string; set_messages_read takes it off
    // again.
    const std::string data = text + '\0';
    std::size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data, so the loop goes on from done. An interrupted
        // call is repeated, and any other failure ends the loop with done short of the size.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // close stands first so that the descriptor is released even after a short write, and its own
    // error counts as a failed write.
    const bool written = ::close(fd) == 0 && done == data.size();
    if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool send_datagram(int fd, const std::string& peer_path, const std::string& text) {
    if (fd < 0) return false;
    sockaddr_un addr;
    if (!unix_address(peer_path, addr)) return false;
    const std::string data = text + '\0';
    // A stuck postrelay must not stall the inbox: a full queue is a failed hand-over.
    ssize_t n;
    do {
        n = send_unix(fd, addr, data.data(), data.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(data.size());
}

void clear_batch(NonpollingState& np) {
    np.entries.clear();
    np.entry_count = 0;
    np.first_key = 0;
    np.last_key = 0;
    np.overflow_at_entry = 0;
}

// Types other than 1 and 2 are reported as ASCII. The HTTP name carries its space as %20.
const char* encoding_name(int enc_type, bool http) {
    if (enc_type == 1) return http ? "Extended%20ASCII" : "Extended ASCII";
    if (enc_type == 2) return "Unicode";
    return "ASCII";
}

// An index that get_full_modem_number rejects still reaches the customer as stored: "9" stays "9".
std::string modem_number_text(const NonpollingState& np, const std::string& modem_index) {
    if (auto full = get_full_modem_number(np, modem_index)) return *full;
    return modem_index;
}

// Sizes an entry before it is formatted, using the longest encoding name and a fixed allowance for
// tags and line ends. An HTTP entry with modem "1", a 10-character number, 8 each for date and
// time and 160 of text counts 1+10+8+8+160+16+225 = 428 on top of the entries so far. Text is
// measured before escaping.
std::size_t entry_estimate(const std::string& entries, const UndeliveredEntry& e, bool http) {
    return entries.size() + e.modem_index.size() + e.number.size() + e.date.size() + e.time.size() + e.text.size() +
           std::strlen(encoding_name(1, http)) + (http ? HTTP_ENTRY_ESTIMATE : TCP_ENTRY_ESTIMATE);
}

// Columns are read by position, so this order must match the select list in
// interval_deliver_unread.
UndeliveredEntry read_entry(const Statement& row) {
    UndeliveredEntry e;
    e.msg_key = row.column_int(0);
    e.modem_index = row.column_text(1);
    e.number = row.column_text(2);
    e.date = row.column_text(3);
    e.time = row.column_text(4);
    e.text = row.column_text(5);
    e.enc_type = static_cast<int>(row.column_int(6));
    return e;
}

}  // namespace

// ---- the table ----------------------------------------------------------

int undelivered_table_init(NonpollingState& np) {
    const std::string path = np.at(UNDELIVERED_DB);
    struct stat st{};
    // Existence is tested before open_database, because afterwards the file's presence would no
    // longer tell whether the table still has to be created.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists)
        TRACE(3, "Opening existing Undelivered Table file");
    else
        TRACE(3, "Creating Undelivered Table file");
    std::string error;
    np.undelivered = open_database(path, &error);
    if (!np.undelivered) {
        TRACE(1, "Can't open database: %s.", error.c_str());
        return 0;
    }
    // A failed create is traced but does not change the return value: 1 means that the database
    // opened.
    if (!exists)
        undelivered_table_exec(np,
                               "create table undelivered (msg_key INTEGER PRIMARY KEY, modem_index INTEGER, "
                               "number varchar(60),iDate datetime, iTime datetime, sms_txt varchar(281), "
                               "status varchar(4),enc_type INTEGER)");
    return 1;
}

void undelivered_table_close(NonpollingState& np) {
    TRACE(3, "Closing Undelivered Table");
    // Once the handle is gone, database_open is false and the table functions return early instead
    // of using it.
    np.undelivered.reset();
}

int undelivered_table_get_count(NonpollingState& np) {
    if (!database_open(np)) return 0;
    Statement count(np.undelivered.get(), "SELECT COUNT(*) FROM undelivered");
    if (count.step() != SQLITE_ROW) {
        trace_sql_error(count.error());
        return 0;
    }
    const int n = static_cast<int>(count.column_int(0));
    TRACE(4, "Undelivered Table Count=%d", n);
    return n;
}

void undelivered_table_check_size(NonpollingState& np) {
    const long long size = static_cast<long long>(file_size(np.at(UNDELIVERED_DB).c_str()));
    TRACE(5, "Undelivered Table size: %lld. Max Size: %lld", size, static_cast<long long>(UNDELIVERED_SIZE_LIMIT));
    if (size < UNDELIVERED_SIZE_LIMIT || !database_open(np)) return;
    TRACE(3, "Undelivered Table too large, deleting oldest entries.");
    // The fraction is truncated to whole rows: 1234 entries give k = 123.
    const long long k = static_cast<long long>(undelivered_table_get_count(np) * UNDELIVERED_TRIM_FRACTION);
    // Exactly the k oldest: entries that merely share a time of day with
    // them stay.
    Statement trim(np.undelivered.get(),
                   "delete from undelivered where msg_key in (select msg_key from undelivered "
                   "order by iDate, iTime, msg_key limit ?)");
    trim.bind(1, k);
    undelivered_table_query(trim);
    // VACUUM takes a schema name, not a table: "VACUUM undelivered" would
    // fail and leave the file at its size, trimming again on every insert.
    undelivered_table_exec(np, "VACUUM");
}

bool undelivered_table_insert(NonpollingState& np, int modem_index, std::string_view number, std::string_view date,
                              std::string_view time, std::string_view text, int enc_type) {
    if (!database_open(np)) return false;
    // Trimming comes before the insert, so the new message is never among the rows removed to make
    // room for it.
    undelivered_table_check_size(np);
    // msg_key is left out, so SQLite assigns one above the largest key in the table. Ordering by
    // msg_key therefore follows arrival, and rows added while a batch is out lie above its last
    // key.
    Statement insert(np.undelivered.get(),
                     "insert into undelivered (modem_index,number,iDate,iTime,sms_txt,status,enc_type) "
                     "values (?,?,?,?,?,?,?)");
    // Values are bound rather than pasted into the SQL, so a quote in a message text cannot end
    // the statement.
    insert.bind(1, static_cast<long long>(modem_index))
        .bind(2, number)
        .bind(3, date)
        .bind(4, time)
        .bind(5, text)
        .bind(6, std::string_view("1"))
        .bind(7, static_cast<long long>(enc_type));
    return undelivered_table_query(insert);
}

void clear_unread_table(NonpollingState& np, std::string_view modem_text) {
    log_trace(3, "debug: %.*s: %s: Clearing Undelivered Table.", GW_MODULE_ARGS(MODULE), __func__);
    if (!database_open(np)) return;
    // The request is a C string: the index ends at its terminator.
    if (const auto nul = modem_text.find('\0'); nul != std::string_view::npos) modem_text = modem_text.substr(0, nul);
    Statement remove(np.undelivered.get(), "delete from  undelivered where modem_index=?");
    // The index is bound as text, but the column has INTEGER affinity, so SQLite converts it for
    // the comparison: "2" matches the stored 2, and text that is no number matches no row.
    remove.bind(1, modem_text);
    undelivered_table_query(remove);
    // Deleted rows leave free pages in the file. VACUUM gives them back, which matters because
    // undelivered_table_check_size judges by file size, not by row count.
    undelivered_table_exec(np, "VACUUM");
}

// ---- settings and formats ---------------------------------------------

NonpollingSettings read_nonpolling_settings(const NonpollingState& np) {
    NonpollingSettings s;
    const std::string conf = np.at(settings::HTTP_SERVER_CONF);
    const std::string target = np.at(settings::delivery_target_file().c_str());
    const auto target_value = [&](const char* key) { return settings::read(target.c_str(), key); };

    s.status = settings::read(conf.c_str(), settings::DELIVERY_STATUS.key);
    s.protocol = text_to_int(settings::read(conf.c_str(), settings::DELIVERY_PROTOCOL.key), settings::PROTOCOL_HTTP);
    s.authentication = text_to_int(target_value(settings::TARGET_AUTHENTICATION), 0);
    s.username = cut(target_value(settings::TARGET_USERNAME).value_or(""), settings::MAX_CREDENTIAL_LENGTH);
    s.password = cut(target_value(settings::TARGET_PASSWORD).value_or(""), settings::MAX_CREDENTIAL_LENGTH);
    if (auto v = target_value(settings::TARGET_SEND_ENC)) {
        s.send_enc = leading_int(*v);
    } else {
        TRACE(3, "Error Reading Send Encoding Type, setting value to disabled.");
        s.send_enc = 0;
    }
    if (auto v = target_value(settings::TARGET_SEND_MSGINDEX)) {
        s.send_msgindex = leading_int(*v);
    } else {
        TRACE(3, "Error Reading Send Message Index, setting value to disabled.");
        s.send_msgindex = 0;
    }
    if (auto v = target_value(settings::TARGET_MAX_MSGS)) {
        s.max_msgs = leading_int(*v);
    } else {
        TRACE(3, "Error Reading Max Messages Per Post, setting value to 1 for backwards compatibility.");
        s.max_msgs = settings::DEFAULT_MAX_MSGS;
    }
    s.hostname = target_value(settings::TARGET_HOSTNAME).value_or("");
    s.port = target_value(settings::TARGET_PORT).value_or(settings::DEFAULT_TARGET_PORT);
    s.default_page = target_value(settings::TARGET_DEFAULT_PAGE).value_or("");
    return s;
}

std::optional<std::string> get_full_modem_number(const NonpollingState& np, std::string_view modem_index) {
    const std::string index_text(modem_index);
    const int index = leading_int(index_text);
    if (index < 1 || index > MAX_DELIVERY_MODEM_INDEX) {
        TRACE(3, "Invalid modem_index: %s", index_text.c_str());
        return std::nullopt;
    }
    const std::string plain = std::to_string(index);
    std::string sim;
    const std::string file = np.at(settings::modem_settings_file(index - 1).c_str());
    if (read_status_value(file.c_str(), settings::MODEM_SIM_NUMBER, &sim, static_cast<int>(SIM_NUMBER_SIZE)) != 0 ||
        sim.size() <= 3)
        return plain;
    return plain + ":" + sim;
}

// The position numbers the entry within its batch and has nothing to do with msg_key; it appears
// only when send_msgindex is set.
void append_entry_HTTP(const NonpollingState& np, const NonpollingSettings& settings, const UndeliveredEntry& e,
                       int position, std::string& entries) {
    entries += "<MessageNotification>\r\n";
    if (settings.send_msgindex) entries += "<Message_Index>" + std::to_string(position) + "</Message_Index>\r\n";
    entries += "<ModemNumber>" + modem_number_text(np, e.modem_index) + "</ModemNumber>\r\n";
    entries += "<SenderNumber>" + e.number + "</SenderNumber>\r\n";
    entries += "<Date>" + e.date + "</Date>\r\n";
    entries += "<Time>" + e.time + "</Time>\r\n";
    if (settings.send_enc)
        entries += std::string("<EncodingFlag>") + encoding_name(e.enc_type, true) + "</EncodingFlag>\r\n";
    // What does not fit the escape buffer is cut, as the text was before.
    std::string escaped;
    xml_escape(e.text.c_str(), &escaped, XML_MESSAGE_SIZE);
    entries += "<Message>" + escaped + "</Message>\r\n";
    entries += "</MessageNotification>\r\n";
}

// Most lines have no label, so a receiver can tell them apart only by their order. The index and
// encoding lines are present or absent according to the settings, which shifts what follows.
void append_entry_TCP(const NonpollingState& np, const NonpollingSettings& settings, const UndeliveredEntry& e,
                      int position, std::string& entries) {
    if (settings.send_msgindex) entries += "Msg_Index_" + std::to_string(position) + "\r\n";
    entries += modem_number_text(np, e.modem_index) + "\r\n";
    entries += e.number + "\r\n";
    entries += e.date + "\r\n";
    entries += e.time + "\r\n";
    if (settings.send_enc) entries += std::string(encoding_name(e.enc_type, false)) + "\r\n";
    entries += e.text + "\r\n";
}

std::string format_delivery_body(const NonpollingSettings& settings, const std::string& entries, int count) {
    std::string body;
    // Any protocol value other than the TCP one takes the HTTP form, the same test
    // interval_deliver_unread uses when it picks the entry format. The two must agree, or entries
    // and wrapper would not match.
    if (settings.protocol != settings::PROTOCOL_TCP) {
        TRACE(5, "Format delivery for HTTP.");
        if (settings.authentication) body += "username=" + settings.username + "&password=" + settings.password + "&";
        body += "XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n";
        body += "<Response>\r\n";
        if (settings.send_msgindex && count > 0) body += "<Msg_Count>" + std::to_string(count) + "</Msg_Count>\r\n";
        body += entries;
        body += "</Response>";
    } else {
        TRACE(5, "Format delivery for TCP.");
        // The TCP header has a line even without authentication. With authentication off,
        // send_msgindex on and two entries, the body starts with an empty line, then "Msg_Count:
        // 2", then the entries.
        if (settings.authentication)
            body += settings.username + "\r\n" + settings.password + "\r\n";
        else
            body += "\r\n";
        if (settings.send_msgindex && count > 0) body += "Msg_Count: " + std::to_string(count) + "\r\n";
        body += entries;
    }
    return body;
}

// Keys 5 and 9 give "delete from  undelivered where msg_key>='5' AND msg_key<='9' ", with the
// space at the end.
std::string undelivered_delete_statement(long long first_key, long long last_key) {
    return DELETE_PREFIX + std::to_string(first_key) + DELETE_MIDDLE + std::to_string(last_key) + DELETE_SUFFIX;
}

bool parse_undelivered_delete_statement(std::string_view text, long long& first_key, long long& last_key) {
    // Each call consumes the fixed lead and the digits after it from text, so the calls must run
    // in the order of the statement. A number too large for long long is reported by from_chars
    // and refused.
    const auto take_key = [&text](const char* before, long long& key) {
        const std::string_view lead(before);
        if (!text.starts_with(lead)) return false;
        text.remove_prefix(lead.size());
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
        if (ec != std::errc()) return false;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        return true;
    };
    // Kept aside because take_key shortens text, and the complete input is needed for the
    // comparison below.
    const std::string_view whole = text;
    long long first = 0, last = 0;
    if (!take_key(DELETE_PREFIX, first) || !take_key(DELETE_MIDDLE, last) || text != DELETE_SUFFIX) return false;
    // Only what we write: no sign, no leading zeros, a real range.
    if (first < 1 || first > last || whole != undelivered_delete_statement(first, last)) return false;
    // The caller's variables are set only after all checks, so a refused text leaves them
    // unchanged.
    first_key = first;
    last_key = last;
    return true;
}

// ---- one batch ----------------------------------------------------------

int send_message_to_postrelay(NonpollingState& np, const std::string& body, const std::string& statement) {
    const std::string body_path = np.at(DELIVERY_BODY_FILE);
    // Both files must be complete before the datagram goes out, since postrelay may act on the
    // request at once and its result is settled from the key-range file.
    if (!write_file_whole(body_path, body) || !write_file_whole(np.at(DELIVERY_UQUERY_FILE), statement)) return -1;
    TRACE(3, "Sending messages to Postrelay to be delivered.");
    const std::string request = std::string(POST_SMS_MODEM_REQUEST) + " " + body_path + LAST_FIELD_DELIM;
    return send_datagram(np.postrelay_fd, np.at(POSTRELAY_PEER_PATH), request) ? 1 : -1;
}

namespace {

constexpr const char* INTERVAL_DELIVER = "interval_deliver_unread";

// One row into the batch, or the mark where the batch overflows.
void take_entry(NonpollingState& np, const NonpollingSettings& settings, const UndeliveredEntry& e, bool http) {
    std::string entry;
    if (entry_estimate(np.entries, e, http) <= ENTRIES_OVERFLOW_SIZE) {
        if (http)
            append_entry_HTTP(np, settings, e, np.entry_count, entry);
        else
            append_entry_TCP(np, settings, e, np.entry_count, entry);
    }
    // The estimate keeps a batch well inside the entries text; the
    // second test only guards that limit.
    if (entry.empty() || np.entries.size() + entry.size() >= ENTRIES_TEXT_SIZE) {
        TRACE_FROM(INTERVAL_DELIVER, 3, "Entries string overflow. Entry count: %d", np.entry_count);
        np.overflow_at_entry = np.entry_count;
        return;
    }
    char line[64];
    (void)std::snprintf(line, sizeof line, "Non-polling message [index: %d]: ", np.entry_count);
    const std::string log_text = line + e.time + ", " + e.date + ", " + e.number + ", " + e.text;
    recvapi_logger(log_text.c_str(), nullptr, RECVAPI_LIVE);
    np.entries += entry;
    if (np.entry_count == 1) np.first_key = e.msg_key;
    np.last_key = e.msg_key;
}

// The undelivered rows in key order, as many as a batch takes; every row
// is counted, also those past an overflow. False when the query fails.
bool collect_batch(NonpollingState& np, const NonpollingSettings& settings) {
    if (!database_open(np)) return false;
    const bool http = settings.protocol != settings::PROTOCOL_TCP;
    const char* select_all =
        "select msg_key, modem_index, number, iDate, iTime, sms_txt, enc_type from undelivered order by msg_key ";
    std::string sql = select_all;
    if (settings.max_msgs > 0) sql += "limit ? ";
    Statement rows(np.undelivered.get(), sql);
    if (settings.max_msgs > 0) rows.bind(1, static_cast<long long>(settings.max_msgs));
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        ++np.entry_count;
        if (np.overflow_at_entry) continue;  // counted, not taken
        take_entry(np, settings, read_entry(rows), http);
    }
    if (rc == SQLITE_DONE) return true;
    trace_sql_error(rows.error());
    return false;
}

void hand_batch_to_postrelay(NonpollingState& np, const NonpollingSettings& settings) {
    if (np.overflow_at_entry) {
        TRACE_FROM(INTERVAL_DELIVER, 3, "Overflow reached. overflow_at_entry: %d", np.overflow_at_entry);
        np.entry_count = np.overflow_at_entry - 1;
    }
    if (np.first_key <= 0 || np.first_key > np.last_key) return;
    const std::string statement = undelivered_delete_statement(np.first_key, np.last_key);
    const std::string body = format_delivery_body(settings, np.entries, np.entry_count);
    np.awaiting_result = true;
    if (send_message_to_postrelay(np, body, statement) != 1) {
        TRACE_FROM(INTERVAL_DELIVER, 3,
                   "Failed to send non-polling message to Postrelay. Will attempt to resend later.");
        np.awaiting_result = false;
        recvapi_logger("Failed to send non-polling message to Postrelay. Will attempt to resend later.", "",
                       RECVAPI_LIVE_AND_FAIL);
    }
}

}  // namespace

void interval_deliver_unread(NonpollingState& np, const NonpollingSettings& settings) {
    clear_batch(np);
    ::unlink(np.at(DELIVERY_BODY_FILE).c_str());
    ::unlink(np.at(DELIVERY_UQUERY_FILE).c_str());
    np.awaiting_result = false;
    np.more_deliveries = false;
    np.in_process = true;

    const bool sql_ok = collect_batch(np, settings);
    if (sql_ok) TRACE(3, "Query done. Entry count: %d", np.entry_count);
    // A batch whose first entry overflows, or one without entries, is not sent.
    if (sql_ok && np.entry_count > 0 && np.overflow_at_entry != 1 && np.entries.size() > 9)
        hand_batch_to_postrelay(np, settings);

    np.in_process = false;
    if ((settings.max_msgs > 0 && np.entry_count == settings.max_msgs) || np.overflow_at_entry) {
        TRACE(3, "Setting more_deliveries flag.");
        np.more_deliveries = true;
    }
    clear_batch(np);
}

int check_file_timeout(NonpollingState& np, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        recvapi_logger("Non-polling delivery failed. Unable to open file.", "", RECVAPI_LIVE_AND_FAIL);
        TRACE(3, "Non-polling delivery failed. Unable to open file: [%s]", path.c_str());
        return 1;
    }
    struct stat st{};
    const bool have_status = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!have_status) {
        recvapi_logger("Non-polling delivery failed. File not found.", "", RECVAPI_LIVE_AND_FAIL);
        TRACE(3, "Non-polling delivery failed. File not found: [%s]", path.c_str());
        return 1;
    }
    const timeval now = np.clock->now();
    // Seconds and fractions are subtracted separately. For now = 1000.2 and a file time of 699.9
    // this gives 301 + (0.2 - 0.9) = 300.3, which is over the limit; exactly 300 is not.
    const double elapsed = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
                           (static_cast<double>(now.tv_usec) * 1e3 - static_cast<double>(st.st_mtim.tv_nsec)) / 1e9;
    TRACE(5, "Time since non-polling delivery started: %f", elapsed);
    if (elapsed > DELIVERY_FILE_TIMEOUT_SECONDS) {
        recvapi_logger("Non-polling delivery time out.", "", RECVAPI_LIVE_AND_FAIL);
        TRACE(3, "Non-polling delivery time out, filename: [%s]", path.c_str());
        return 1;
    }
    return 0;
}

void nonpolling_deliver_unread(NonpollingState& np) {
    if (np.in_process) {
        TRACE(3, "Non-Polling Message Delivery already inprocess.");
        // The trigger is remembered rather than lost.
        np.more_deliveries = true;
        return;
    }
    if (np.awaiting_result) {
        // Both files are looked at, so each failure is logged.
        const int body_failed = check_file_timeout(np, np.at(DELIVERY_BODY_FILE));
        const int uquery_failed = check_file_timeout(np, np.at(DELIVERY_UQUERY_FILE));
        // One fresh file is enough to keep the batch out; only when both fail is it given up, and
        // a new batch is then started below.
        if (body_failed && uquery_failed) {
            nonpolling_message_failure(np);
            // Postrelay may still answer for the batch just given up, so that answer is counted as
            // owed and will be ignored on arrival.
            ++np.late_results;
        } else {
            TRACE(3, "Non-Polling Message Delivery still being sent by Postrelay.");
            // set_messages_read looks at this flag after a success and starts the next batch from
            // it.
            np.more_deliveries = true;
            return;
        }
    }
    TRACE(3, "Deliver Unread Non-Polling Messages.");
    const NonpollingSettings settings = read_nonpolling_settings(np);
    // Settings are read for each batch, so switching delivery off takes effect at the next trigger
    // without a restart.
    if (settings.status && *settings.status == settings::ENABLE) interval_deliver_unread(np, settings);
}

// ---- results from postrelay -------------------------------------------

void set_messages_read(NonpollingState& np) {
    const std::string path = np.at(DELIVERY_UQUERY_FILE);
    // Each failure path frees the way for a new batch but deletes nothing, so the rows are sent
    // again.
    const auto fail = [&np] { np.awaiting_result = false; };

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TRACE(3, "Error opening UQuery file.");
        return fail();
    }
    // One byte more than the limit is requested so that an overlong file shows itself: got reaches
    // 513 and is refused, instead of being cut to 512 and parsed.
    std::string text(UQUERY_READ_MAX + 1, '\0');
    std::size_t got = 0;
    bool read_error = false;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_error = true;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    // The file holds the statement and its terminator; only that exact
    // form is taken, and only its two keys are used.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    long long first = 0, last = 0;
    if (read_error || got > UQUERY_READ_MAX || !parse_undelivered_delete_statement(text, first, last)) {
        TRACE(3, "Error reading UQuery file.");
        return fail();
    }

    TRACE(3, "Updating the status of delivered non-polling messages to delivered.");
    if (!database_open(np)) return fail();
    // The text from the file is not run as SQL; its keys are bound to this fixed statement.
    Statement remove(np.undelivered.get(), "delete from  undelivered where msg_key>=? AND msg_key<=?");
    remove.bind(1, first).bind(2, last);
    if (!undelivered_table_query(remove)) return fail();

    ::unlink(path.c_str());
    // The file must be removed and the flag cleared before the call below. That call would
    // otherwise take the batch as still out, and a later unlink would remove the key-range file of
    // the new batch.
    np.awaiting_result = false;
    TRACE(3, "Non-polling is ready for next delivery.");
    // Each success starts at most one further batch, so a long queue drains one result at a time.
    if (np.more_deliveries) {
        TRACE(3, "More deliveries to do...");
        nonpolling_deliver_unread(np);
    }
}

// No resend starts here and more_deliveries is left as it is; the rows wait for the next trigger.
void nonpolling_message_failure(NonpollingState& np) {
    TRACE(3, "Failed to send non-polling message. Will attempt to resend later.");
    recvapi_logger("Failed to send non-polling message. Will attempt to resend later.", "", RECVAPI_LIVE_AND_FAIL);
    np.awaiting_result = false;
}

void validate_req_from_postrelay(NonpollingState& np, std::string_view request) {
    // Requests are matched by their beginning, so a terminator or further text after the word does
    // no harm.
    const bool result = request.starts_with(NP_DELIVERY_SUCCESS) || request.starts_with(NP_DELIVERY_FAILED);
    // Batch A times out and batch B goes out, leaving late_results at 1. The next result belongs
    // to A and only lowers the count to 0; the one after it settles B. Using A's success for B
    // would delete B's rows before their delivery is known.
    if (result && np.late_results > 0) {
        // Nothing is deleted: the entries stay and go again (at least once).
        --np.late_results;
        TRACE(3, "Result of a timed-out delivery ignored: [%.*s]", static_cast<int>(request.size()),
              request.data());
        return;
    }
    // A data request is no result, so it is served even while late results are owed. Text that
    // matches none of the three words is dropped without a trace.
    if (request.starts_with(REQ_SMS_DATA)) {
        nonpolling_deliver_unread(np);
    } else if (request.starts_with(NP_DELIVERY_SUCCESS)) {
        log_debug_syslog("debug: %.*s: %s: Received NP_DELIVERY_SUCCESS", GW_MODULE_ARGS(MODULE), __func__);
        set_messages_read(np);
    } else if (request.starts_with(NP_DELIVERY_FAILED)) {
        log_debug_syslog("debug: %.*s: %s: Received NP_DELIVERY_FAILED", GW_MODULE_ARGS(MODULE), __func__);
        nonpolling_message_failure(np);
    }
}

}  // namespace gw::inboxkeeper
