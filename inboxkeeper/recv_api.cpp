#include "recv_api.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <utility>
#include <vector>

#include "byteorder.h"
#include "logging.h"
#include "parsing.h"
#include "settings.h"
#include "unix_socket.h"

namespace gw::inboxkeeper {

namespace {

constexpr std::string_view NIL = "Nil";
constexpr std::size_t QUERYCOUNT_FIELDS = 6;
constexpr std::size_t RECVMSG_FIELDS = 7;
constexpr std::size_t SIM_NUMBER_SIZE = 64;

// The front end's fields: split on the characters "^" and "|", so runs of
// them collapse and no field is empty.
std::vector<std::string> split_on_chars(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto start = text.find_first_not_of("^|", pos);
        if (start == std::string_view::npos) break;
        const auto end = text.find_first_of("^|", start);
        out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        pos = end;
    }
    return out;
}

// Conditions in the stated order; "Nil" sets none. The upper bounds set
// none either: the network's stamps are not the appliance's clock.
struct Conditions {
    std::string sql;
    std::vector<std::string> values;
};

Conditions build_conditions(const std::vector<std::string>& f, std::size_t first) {
    static constexpr std::array<const char*, 6> WHERE{"AND number=? ", "AND iDate >=? ", "AND iDate <=? ",
                                                      "AND iTime >=? ", "AND iTime <=? ", "AND sms_txt =? "};
    Conditions c;
    for (std::size_t i = 0; i < WHERE.size(); ++i) {
        const std::string& value = f[first + i];
        if (value == NIL) continue;
        c.sql += WHERE[i];
        c.values.push_back(value);
    }
    return c;
}

bool send_answer(InboxState& st, std::int32_t status, const std::string& text, bool with_nul) {
    sockaddr_un to;
    if (!unix_address(st.at(RECVAPI_PEER_PATH), to)) return false;
    std::string header;
    append_i32(header, status);
    append_i32(header, static_cast<std::int32_t>(text.size()));
    if (send_unix(st.recvapi_fd, to, header.data(), header.size()) < 0) return false;
    const std::size_t n = text.size() + (with_nul ? 1 : 0);
    return send_unix(st.recvapi_fd, to, text.c_str(), n) == static_cast<ssize_t>(n);
}

void querycount(InboxState& st, const std::vector<std::string>& f) {
    int count = 0;
    if (f.size() >= QUERYCOUNT_FIELDS) {
        const Conditions c = build_conditions(f, 0);
        const std::string sql = "select count(*) from inbox where status='0' " + c.sql;
        Statement s(st.db.get(), sql);
        for (std::size_t i = 0; i < c.values.size(); ++i) s.bind(static_cast<int>(i) + 1, c.values[i]);
        if (s.step() == SQLITE_ROW) {
            const long long n = s.column_int(0);
            st.last_unread_count = n < 0 ? 0 : static_cast<int>(n);
        } else {
            TRACE(1, "SQL error: %s.", s.error().c_str());
        }
        count = st.last_unread_count;
    } else {
        TRACE(3, "querycount with %zu of %zu fields: answered as matching nothing", f.size(), QUERYCOUNT_FIELDS);
    }
    send_answer(st, ANSWER_FINAL, "Count:" + std::to_string(count), true);
}

struct Head {
    bool http;
    std::string version;
    std::string text(char d1, char d2, int nn) const {
        char count[16];
        (void)std::snprintf(count, sizeof count, "%02d", nn);
        if (http)
            return std::string("<Response_End>") + d1 + "</Response_End>\r\n<Unread_Available>" + d2 +
                   "</Unread_Available>\r\n<Msg_Count>" + count + "</Msg_Count>\r\n";
        return "From: " + std::string(PRODUCT_TOKEN) + "/" + version + "\r\n" + d1 + "\r\n" + d2 + "\r\n" + count +
               "\r\n";
    }
};

const char* encoding_word(const Statement& s, int column) {
    if (s.column_is_null(column)) return "ASCII";
    switch (s.column_int(column)) {
        case 0: return "ASCII";
        case 1: return "Extended ASCII";
        case 2: return "Unicode";
        default: return "";
    }
}

class SimNumbers {
public:
    explicit SimNumbers(const InboxState& st) : st_(st) {}
    const std::string& of(long long modem_index) {
        auto it = cache_.find(modem_index);
        if (it != cache_.end()) return it->second;
        std::string value;
        const std::string path = st_.at(settings::modem_settings_file(static_cast<int>(modem_index - 1)).c_str());
        if (read_status_value(path.c_str(), settings::MODEM_SIM_NUMBER, &value, SIM_NUMBER_SIZE) != 0) value.clear();
        return cache_.emplace(modem_index, value).first->second;
    }

private:
    const InboxState& st_;
    std::map<long long, std::string> cache_;
};

// Columns of "select rowid, *": 0 rowid, then the seven inbox columns.
enum { C_ROWID, C_MODEM, C_NUMBER, C_DATE, C_TIME, C_TEXT, C_STATUS, C_ENC };

std::string entry_text(bool http, int i, const Statement& s, SimNumbers& sims) {
    const std::string idx = std::to_string(i);
    if (http) {
        std::string text;
        url_encode_form(s.column_text(C_TEXT), text, 0);
        return "<MessageNotification>\r\n<Message_Index>" + idx + "</Message_Index>\r\n<ModemNumber>" +
               s.column_text(C_MODEM) + ":" + sims.of(s.column_int(C_MODEM)) + "</ModemNumber>\r\n<SenderNumber>" +
               s.column_text(C_NUMBER) + "</SenderNumber>\r\n<Date>" + s.column_text(C_DATE) + "</Date>\r\n<Time>" +
               s.column_text(C_TIME) + "</Time>\r\n<EncodingFlag>" + encoding_word(s, C_ENC) +
               "</EncodingFlag>\r\n<Message>" + text + "</Message>\r\n</MessageNotification>\r\n";
    }
    return "Msg_index_" + idx + "\r\n" + s.column_text(C_NUMBER) + "\r\n" + s.column_text(C_DATE) + "\r\n" +
           s.column_text(C_TIME) + "\r\n" + encoding_word(s, C_ENC) + "\r\n" + s.column_text(C_TEXT) + "\r\n";
}

// Messages become read only once the chunk that carries them is out. A
// marking that does not commit leaves them unread: fetched again rather
// than lost.
void mark_read(InboxState& st, const std::vector<long long>& rowids) {
    if (rowids.empty()) return;
    std::string error;
    if (!exec(st.db.get(), "BEGIN", &error)) {
        TRACE(1, "SQL error: %s.", error.c_str());
        TRACE(2, "%zu message(s) not marked read", rowids.size());
        return;
    }
    for (const long long id : rowids) {
        Statement u(st.db.get(), "update inbox SET status='1' where rowid=?");
        u.bind(1, id);
        if (u.step() != SQLITE_DONE) TRACE(1, "SQL error: %s.", u.error().c_str());
    }
    if (!exec(st.db.get(), "COMMIT", &error)) {
        TRACE(1, "SQL error: %s.", error.c_str());
        rollback(st.db.get());
        TRACE(2, "%zu message(s) not marked read", rowids.size());
    }
}

constexpr const char* RECVMSG = "recvmsg";

// The answer being filled: its entries and the rows they carry.
struct Chunk {
    std::string entries;
    std::vector<long long> rows;
    int count = 0;
};

// Steps through the matching messages, sending each chunk that is full;
// the last one stays in `chunk` for the final answer. False when a chunk
// could not be sent.
bool answer_in_chunks(InboxState& st, Statement& s, const Head& head, Chunk& chunk, int& total) {
    SimNumbers sims(st);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        std::string entry = entry_text(head.http, chunk.count + 1, s, sims);
        if (chunk.count > 0 &&
            (chunk.entries.size() + entry.size() > CHUNK_ENTRIES_MAX || chunk.count >= CHUNK_ENTRY_COUNT_MAX)) {
            if (!send_answer(st, ANSWER_MORE, head.text('0', '1', chunk.count) + chunk.entries, false)) {
                TRACE_FROM(RECVMSG, 1, "answer chunk not sent; its messages stay unread");
                return false;
            }
            mark_read(st, chunk.rows);
            chunk = Chunk{};
            entry = entry_text(head.http, 1, s, sims);
        }
        if (entry.size() > CHUNK_ENTRIES_MAX) {
            TRACE_FROM(RECVMSG, 1, "message %lld does not fit an answer chunk; it stays unread", s.column_int(C_ROWID));
            continue;
        }
        ++chunk.count;
        ++total;
        chunk.entries += entry;
        chunk.rows.push_back(s.column_int(C_ROWID));
    }
    if (rc != SQLITE_DONE) TRACE_FROM(RECVMSG, 1, "SQL error: %s.", s.error().c_str());
    return true;
}

// The unread messages the seven fields select, oldest first.
bool answer_matching(InboxState& st, const std::vector<std::string>& f, const Head& head, Chunk& chunk, int& total) {
    const Conditions c = build_conditions(f, 1);
    std::string sql = "select rowid, * from inbox where status='0' ";
    sql += c.sql;
    sql += "order by rowid ";
    if (f[0] != NIL) sql += "limit ? ";
    Statement s(st.db.get(), sql);
    int k = 1;
    for (const auto& v : c.values) s.bind(k++, v);
    if (f[0] != NIL) s.bind(k, f[0]);
    return answer_in_chunks(st, s, head, chunk, total);
}

void recvmsg(InboxState& st, const std::vector<std::string>& f) {
    const bool http = st.answer_format == ANSWER_HTTP;
    const Head head{http, http ? std::string() : std::string(firmware_version(st.at(settings::VERSION_FILE).c_str()))};
    Chunk chunk;
    int total = 0;
    if (f.size() >= RECVMSG_FIELDS) {
        if (!answer_matching(st, f, head, chunk, total)) return;
    } else {
        TRACE(3, "recvmsg with %zu of %zu fields: answered as matching nothing", f.size(), RECVMSG_FIELDS);
    }
    if (!send_answer(st, ANSWER_FINAL, head.text('1', total > 0 ? '1' : '0', chunk.count) + chunk.entries, false)) {
        TRACE(1, "answer not sent; its messages stay unread");
        return;
    }
    mark_read(st, chunk.rows);
}

}  // namespace

void handle_recvapi_request(InboxState& st, std::string_view request) {
    std::string_view text = request.substr(0, request.find('\0'));
    if (text.starts_with("tcp^|^")) {
        st.answer_format = ANSWER_TCP;
        text.remove_prefix(6);
    } else if (text.starts_with("http^|^")) {
        st.answer_format = ANSWER_HTTP;
        text.remove_prefix(7);
    }
    if (text.starts_with("querycount^|^")) {
        querycount(st, split_on_chars(text.substr(13)));
    } else if (text.starts_with("recvmsg^|^")) {
        recvmsg(st, split_on_chars(text.substr(10)));
    } else {
        TRACE(3, "unknown receive-API request ignored");
    }
}

}  // namespace gw::inboxkeeper
