#include "concat_join.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "driver.h"
#include "logging.h"
#include "mdmlink.h"
#include "settings.h"
#include "sqlite_statement.h"
#include "textutil.h"

namespace gw::mdmlink {

namespace {

JoinState& state() {
    static JoinState s;
    return s;
}

std::int64_t now_s() { return process_clock().now_seconds(); }

// One set: the parts of one message from one sender. The alphabet is part
// of the key: parts in different alphabets cannot make one text.
struct SetKey {
    std::string sender;
    int reference = 0;
    int total = 0;
    int alphabet = 0;
    bool operator==(const SetKey&) const = default;
};

struct SetInfo {
    SetKey key;
    int parts = 0;
    std::int64_t bytes = 0;
    std::int64_t arrived = 0;  // its first part
    int going = 0;             // GOING_*: its parts have begun to go on one by one
};

constexpr int GOING_INCOMPLETE = 1;
constexpr int GOING_COMPLETE = 2;

struct StoredPart {
    int seq = 0;
    int encoding = 0;
    std::string date, time, payload;
    int going = 0;
};

// The store's statements: a query that does not prepare is traced with it.
class Statement : public SqlStatement {
public:
    Statement(sqlite3* db, const std::string& sql) : SqlStatement(db, sql) {
        if (!ok()) TRACE(1, "SQL error: [%s], Query: [%s].", sqlite3_errmsg(db), sql.c_str());
    }
    Statement& key(const SetKey& k) {
        bind(1, k.sender).bind(2, k.reference).bind(3, k.total).bind(4, k.alphabet);
        return *this;
    }
};

bool exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    TRACE(1, "SQL error: [%s], Query: [%s].", error ? error : sqlite3_errmsg(db), sql);
    sqlite3_free(error);
    return false;
}

constexpr const char* CREATE_PARTS =
    "create table if not exists parts (sender text not null, reference integer not null, total integer not null, "
    "alphabet integer not null, seq integer not null, encoding integer not null, iDate text not null, "
    "iTime text not null, payload blob not null, arrived integer not null, going integer not null default 0, "
    "primary key (sender, reference, total, alphabet, seq))";
constexpr const char* KEY_MATCH = "sender=?1 and reference=?2 and total=?3 and alphabet=?4";

// create: make the store when it is not there yet; otherwise only an
// existing one is opened (nothing new on disk while joining is off).
sqlite3* open_store(bool create) {
    JoinState& s = state();
    if (s.db) return s.db;
    if (!create && ::access(s.store_path.c_str(), F_OK) != 0) return nullptr;
    if (create) {
        const std::string dir = s.store_path.substr(0, s.store_path.rfind('/'));
        if (!dir.empty() && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            TRACE(2, "Cannot make %s: %s", dir.c_str(), std::strerror(errno));
    }
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(s.store_path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        TRACE(1, "Can't open database %s: %s.", s.store_path.c_str(), db ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return nullptr;
    }
    // A part is acknowledged only once its row is on disk.
    if (!exec(db, "pragma synchronous=full") || !exec(db, CREATE_PARTS)) {
        sqlite3_close(db);
        return nullptr;
    }
    s.db = db;
    return db;
}

std::vector<SetInfo> waiting_sets(sqlite3* db) {
    std::vector<SetInfo> sets;
    Statement q(db,
                "select sender, reference, total, alphabet, count(*), sum(length(payload)), min(arrived), max(going), "
                "min(rowid) as first from parts group by sender, reference, total, alphabet order by first");
    while (q.step() == SQLITE_ROW) {
        SetInfo i;
        i.key = {q.column_blob(0), static_cast<int>(q.column_int(1)), static_cast<int>(q.column_int(2)),
                 static_cast<int>(q.column_int(3))};
        i.parts = static_cast<int>(q.column_int(4));
        i.bytes = q.column_int(5);
        i.arrived = q.column_int(6);
        i.going = static_cast<int>(q.column_int(7));
        sets.push_back(std::move(i));
    }
    return sets;
}

std::vector<StoredPart> parts_of(sqlite3* db, const SetKey& key) {
    std::vector<StoredPart> parts;
    Statement q(db, (std::string("select seq, encoding, iDate, iTime, payload, going from parts where ") + KEY_MATCH +
                     " order by seq")
                        );
    q.key(key);
    while (q.step() == SQLITE_ROW)
        parts.push_back({static_cast<int>(q.column_int(0)), static_cast<int>(q.column_int(1)), q.column_blob(2),
                         q.column_blob(3), q.column_blob(4), static_cast<int>(q.column_int(5))});
    return parts;
}

bool forget(sqlite3* db, const SetKey& key, int seq = 0) {
    Statement q(db, (std::string("delete from parts where ") + KEY_MATCH + (seq ? " and seq=?5" : "")));
    q.key(key);
    if (seq) q.bind(5, seq);
    if (q.step() == SQLITE_DONE) return true;
    TRACE(1, "SQL error: [%s] while removing parts.", sqlite3_errmsg(db));
    return false;
}

// As the single-message road does: the receive log, then the server.
bool report(const std::string& sender, const std::string& date, const std::string& time, const std::string& text,
            int encoding) {
    const DriverState& d = drv();
    TRACE(3, "Send Message to SMS Server:[%s]",
          received_record(d.modem_index, sender, date, time, text, encoding).c_str());
    event_log(sender, "RECV FROM", "recvlog", std::string_view(text));
    return send_received_message(sender, date, time, text, encoding) == 0;
}

std::string part_mark(int seq, int total, bool complete) {
    return "[part " + std::to_string(seq) + "/" + std::to_string(total) + (complete ? "] " : ", incomplete] ");
}

bool high_surrogate(const std::string& hex, std::size_t at) {
    return hex.size() >= at + 4 && (hex[at] == 'd' || hex[at] == 'D') && std::strchr("89abAB", hex[at + 1]);
}

// A character cut between two parts that go on separately is moved whole
// into the first: an escape and its partner, a UCS2 character cut between
// octets, a surrogate pair.
void mend_boundaries(int alphabet, std::vector<StoredPart>& parts) {
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string& here = parts[i].payload;
        std::string& next = parts[i + 1].payload;
        if (parts[i + 1].seq != parts[i].seq + 1) continue;
        auto move = [&](std::size_t n) {
            n = std::min(n, next.size());
            here += next.substr(0, n);
            next.erase(0, n);
        };
        if (alphabet == 0) {
            if (!here.empty() && here.back() == '\x1b') move(1);
        } else if (alphabet == 2) {
            if (here.size() % 4 == 2) move(2);
            if (here.size() >= 4 && high_surrogate(here, here.size() - 4)) move(4);
        }
    }
}

// Each part as a message of its own, marked; a part leaves the store once
// the server has it, so a failure half-way repeats none.
bool report_parts(sqlite3* db, const SetKey& key, std::vector<StoredPart> parts, bool complete) {
    mend_boundaries(key.alphabet, parts);
    if (db) {
        // A set cut short by the server goes on as it began, at the next try.
        Statement q(db, (std::string("update parts set going=?5 where ") + KEY_MATCH).c_str());
        q.key(key).bind(5, complete ? GOING_COMPLETE : GOING_INCOMPLETE);
        if (q.step() != SQLITE_DONE) TRACE(1, "SQL error: [%s] while keeping a part.", sqlite3_errmsg(db));
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const StoredPart& p = parts[i];
        const std::string text = marked_text(p.encoding, part_mark(p.seq, key.total, complete),
                                             join_payloads(key.alphabet, {p.payload}, sevenbit_tables()));
        if (!report(key.sender, p.date, p.time, text, p.encoding)) return false;
        if (!db) continue;
        forget(db, key, p.seq);
        // What went with this part must not come again with the next.
        if (i + 1 < parts.size()) {
            Statement q(db, (std::string("update parts set payload=?5 where ") + KEY_MATCH + " and seq=?6").c_str());
            const std::string& payload = parts[i + 1].payload;
            q.key(key).bind_blob(5, payload.data(), payload.size()).bind(6, parts[i + 1].seq);
            if (q.step() != SQLITE_DONE) TRACE(1, "SQL error: [%s] while keeping a part.", sqlite3_errmsg(db));
        }
    }
    return true;
}

// A set goes on: joined when it is complete and fits, else as its parts.
// false: the server did not take it (what it took has left the store).
bool deliver_set(sqlite3* db, const SetKey& key) {
    const std::vector<StoredPart> parts = parts_of(db, key);
    if (parts.empty()) return true;
    if (parts.front().going != 0) return report_parts(db, key, parts, parts.front().going == GOING_COMPLETE);
    const bool complete = static_cast<int>(parts.size()) == key.total;
    if (complete) {
        std::vector<std::string> payloads;
        for (const StoredPart& p : parts) payloads.push_back(p.payload);
        const std::string text = join_payloads(key.alphabet, payloads, sevenbit_tables());
        const StoredPart& first = parts.front();
        const std::string record = received_record(drv().modem_index, key.sender, first.date, first.time, text,
                                                   first.encoding);
        if (fits_downstream(record, text)) {
            TRACE(3, "All %d parts of message %d from %s are here; joined.", key.total, key.reference,
                  key.sender.c_str());
            if (!report(key.sender, first.date, first.time, text, first.encoding)) return false;
            // Killed before this commit, the set is reported again at the
            // start; the inbox drops the repeat.
            forget(db, key);
            return true;
        }
        TRACE(3, "Message %d from %s is too long for one record (%d bytes); its parts go on marked.", key.reference,
              key.sender.c_str(), static_cast<int>(record.size()));
    } else {
        TRACE(3, "Message %d from %s incomplete (%d of %d parts); the parts go on marked.", key.reference,
              key.sender.c_str(), static_cast<int>(parts.size()), key.total);
    }
    return report_parts(db, key, parts, complete);
}

void retry_later() {
    state().next_scan = now_s() + UNREPORTED_RETRY_SECONDS;
}

// Room for one more part (of a new set when new_set): the oldest other sets
// go on until the bounds hold. false: one of them could not go.
bool make_room(sqlite3* db, const SetKey& key, std::size_t bytes, bool new_set) {
    while (true) {
        const std::vector<SetInfo> sets = waiting_sets(db);
        int parts = 0;
        std::int64_t stored = 0;
        for (const SetInfo& i : sets) {
            parts += i.parts;
            stored += i.bytes;
        }
        const bool fits = static_cast<int>(sets.size()) + (new_set ? 1 : 0) <= JOIN_MAX_SETS &&
                          parts + 1 <= JOIN_MAX_PARTS &&
                          stored + static_cast<std::int64_t>(bytes) <= static_cast<std::int64_t>(JOIN_MAX_BYTES);
        if (fits) return true;
        const SetInfo* oldest = nullptr;
        for (const SetInfo& i : sets)
            if (!(i.key == key)) {
                oldest = &i;
                break;
            }
        if (!oldest) return true;
        TRACE(3, "Too many parts waiting; the oldest set, message %d from %s, goes on as it is.",
              oldest->key.reference, oldest->key.sender.c_str());
        if (!deliver_set(db, oldest->key)) return false;
    }
}

}  // namespace

JoinState& join_state() { return state(); }

void reset_join_state() {
    JoinState& s = state();
    if (s.db) sqlite3_close(s.db);
    s = JoinState{};
}

void concat_read_settings() {
    JoinState& s = state();
    const char* path = drv().api_conf_path.c_str();
    const auto on = settings::read(path, settings::RECV_JOIN.key);
    s.enabled = on && *on == settings::ENABLE;
    const auto minutes = settings::read(path, settings::RECV_JOIN_TIMEOUT.key);
    const int value = minutes ? leading_int(*minutes) : 0;
    s.timeout_minutes = value >= 1 && value <= JOIN_TIMEOUT_MAX_MINUTES ? value : JOIN_TIMEOUT_DEFAULT_MINUTES;
    s.loaded = true;
}

std::string join_payloads(int alphabet, const std::vector<std::string>& payloads, SevenBitTables tables) {
    std::string all;
    for (const std::string& p : payloads) all += p;
    if (alphabet == 0) {
        // Converted as one: an escape that ends a part takes its partner
        // from the next.
        std::vector<char> iso(all.size() + 1);
        convert_7bit_to_ISO(all.data(), static_cast<int>(all.size()), iso.data(), tables);
        return iso.data();
    }
    if (alphabet == 1) all.resize(::strnlen(all.c_str(), all.size()));  // texts are C strings
    return all;
}

std::string marked_text(int encoding, const std::string& mark, const std::string& text) {
    if (encoding != 2) return mark + text;
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : mark) hex += std::string{'0', '0', DIGITS[c >> 4], DIGITS[c & 0xF]};
    return hex + text;
}

bool fits_downstream(const std::string& record, const std::string& text) {
    if (record.size() > SERVER_RECORD_MAX) return false;
    std::size_t escaped = 0;
    for (char c : text) {
        switch (c) {
            case '"': case '\'': escaped += 6; break;
            case '&': escaped += 5; break;
            case '<': case '>': escaped += 4; break;
            default: escaped += 1;
        }
    }
    return escaped <= PUSH_ESCAPED_MAX;
}

int concat_take_part(const ReceivedSms& part) {
    JoinState& s = state();
    if (!s.loaded) concat_read_settings();
    if (!s.enabled || part.concat.total < 2) return 0;
    const SetKey key{part.sender, part.concat.reference, part.concat.total, part.alphabet};
    const ConcatPart& c = part.concat;
    TRACE(4, "Segment %d of %d of message %d from %s.", c.seq, c.total, c.reference, part.sender.c_str());
    sqlite3* db = open_store(true);
    if (!db) {
        // Never lost, never held: the part goes on alone.
        const StoredPart alone{c.seq, part.encoding, part.date, part.time, part.payload};
        return report_parts(nullptr, key, {alone}, false) ? 1 : PDU_NOT_REPORTED;
    }
    bool known = false;
    bool new_set = true;
    {
        Statement q(db, (std::string("select seq from parts where ") + KEY_MATCH).c_str());
        q.key(key);
        while (q.step() == SQLITE_ROW) {
            new_set = false;
            if (q.column_int(0) == c.seq) known = true;
        }
    }
    if (known) {
        TRACE(3, "Segment %d of message %d from %s came again; dropped.", c.seq, c.reference, part.sender.c_str());
    } else {
        if (!make_room(db, key, part.payload.size(), new_set)) {
            retry_later();
            return PDU_NOT_REPORTED;
        }
        Statement insert(db,
                         "insert into parts (sender, reference, total, alphabet, seq, encoding, iDate, iTime, "
                         "payload, arrived) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        insert.key(key).bind(5, c.seq).bind(6, part.encoding).bind(7, part.date).bind(8, part.time);
        insert.bind_blob(9, part.payload.data(), part.payload.size()).bind(10, now_s());
        if (insert.step() != SQLITE_DONE) {
            TRACE(1, "SQL error: [%s] while keeping a part; it goes on alone.", sqlite3_errmsg(db));
            const StoredPart alone{c.seq, part.encoding, part.date, part.time, part.payload};
            return report_parts(nullptr, key, {alone}, false) ? 1 : PDU_NOT_REPORTED;
        }
    }
    if (static_cast<int>(parts_of(db, key).size()) == key.total && !deliver_set(db, key)) retry_later();
    return 1;
}

void concat_main_loop_pass() {
    JoinState& s = state();
    if (!s.loaded) concat_read_settings();
    const std::int64_t now = now_s();
    if (now < s.next_scan) return;
    s.next_scan = now + JOIN_SCAN_SECONDS;
    sqlite3* db = open_store(false);
    if (!db) return;
    for (const SetInfo& i : waiting_sets(db)) {
        const bool complete = i.parts == i.key.total;
        // A clock set far back counts as the time being up too.
        const std::int64_t waited = now - i.arrived;
        const bool due = !s.enabled || waited >= s.timeout_minutes * 60LL || waited < -s.timeout_minutes * 60LL;
        if (!complete && !due && i.going == 0) continue;
        if (!deliver_set(db, i.key)) {
            retry_later();
            return;
        }
    }
}

}  // namespace gw::mdmlink
