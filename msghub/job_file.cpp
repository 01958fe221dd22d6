#include "job_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_handle.h"
#include "logging.h"
#include "loopback.h"
#include "parsing.h"
#include "send_request.h"
#include "sqlite_statement.h"
#include "statistics.h"

namespace gw::msghub {

namespace {

// Failures are printed on stderr as the system always did.
class Statement : public SqlStatement {
public:
    Statement(sqlite3* db, const char* sql) : SqlStatement(db, sql) {
        if (db && !ok()) (void)std::fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(db));
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() {
        if (!ok()) return SQLITE_ERROR;
        const int rc = SqlStatement::step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) (void)std::fprintf(stderr, "SQL error: %s\n", error().c_str());
        return rc;
    }
    std::string text(int column) const { return column_text(column); }
};

constexpr const char* CREATE_TABLE =
    "create table job_table (job_header varchar(300), modem_index INTEGER, priority INTEGER,  dt_time datetime, "
    "job_data varchar(5120))";
constexpr const char* INSERT_ROW = "insert into job_table values(?, ?, ?, ?, ?)";
constexpr const char* SELECT_ROW = "select rowid, * from job_table where (modem_index = 0 AND priority=?) limit 1";
constexpr const char* DELETE_ROW = "delete from job_table where rowid = ?";
constexpr const char* COUNT_HP = "select count(*) from job_table where (modem_index=? AND priority=?)";
constexpr const char* COUNT_BY_PRIORITY = "select priority, count(*) from job_table group by priority";

std::uint32_t leading_number(std::string_view piece) {
    std::uint32_t value = 0;
    std::size_t i = 0;
    while (i < piece.size() && piece[i] == ' ') ++i;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) value = value * 10 + (piece[i] - '0');
    return value;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

std::string local_time_stamp(HubState& hub) {
    const std::time_t now = hub.clock->now_seconds();
    std::tm tm{};
    localtime_r(&now, &tm);
    char out[32];
    (void)std::snprintf(out, sizeof out, "%02d/%02d/%02d:%02d:%02d:%02d", (tm.tm_year - 100) % 100, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

void enter_full_state(HubState& hub) {
    const int fd = ::open(hub.at(JOB_FULL_MARKER).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::close(fd);
    hub.job_db_full = true;
}

void set_hp_flag(HubState& hub, int modem, std::uint16_t value) {
    if (hub.hp_jobexist && modem >= 0 && static_cast<std::size_t>(modem) < MAX_MODEMS) hub.hp_jobexist[modem] = value;
}

void count_row(HubState& hub, int modem, int priority, int delta) {
    hub.pending_total += delta;
    if (priority >= 1 && priority <= 3) hub.pending[priority] += delta;
    if (priority != 3 || modem < 0 || static_cast<std::size_t>(modem) >= MAX_MODEMS) return;
    if (delta > 0) {
        if (hub.hp_count[modem] == 0) set_hp_flag(hub, modem, 1);
        ++hub.hp_count[modem];
    } else if (--hub.hp_count[modem] <= 0) {
        hub.hp_count[modem] = 0;
        set_hp_flag(hub, modem, 0);
    }
}

bool delete_row(HubState& hub, sqlite3_int64 rowid) {
    Statement del(hub.db.get(), DELETE_ROW);
    if (!del) return false;
    sqlite3_bind_int64(del.get(), 1, rowid);
    if (del.step() != SQLITE_DONE || sqlite3_changes(hub.db.get()) != 1) return false;
    count_row(hub, hub.row.modem_index, hub.row.priority, -1);
    write_job_stats(hub);
    if (hub.job_db_full) {
        remove_file(hub.at(JOB_FULL_MARKER));
        hub.job_db_full = false;
    }
    return true;
}

std::string_view cut_line_end(std::string_view s) { return s.substr(0, s.find_first_of("\r\n")); }

enum class RowKind { send, broadcast, unknown };

// The path a stored row is rebuilt at, and its kind; the API forms make
// the row's request an API one.
RowKind row_target(const HubState& hub, std::string_view header, std::string& path, RequestContext& request) {
    header = cut_line_end(header);
    if (header.starts_with(SEND_SMS_API)) {
        path = header.substr(std::strlen(SEND_SMS_API));
        request.api = true;
        return RowKind::send;
    }
    if (header.starts_with(BROADCAST_TRIGGER_WORD) || header.starts_with(API_BROADCAST_WORD)) {
        const bool api = header.starts_with(API_BROADCAST_WORD);
        path = hub.at(BROADCAST_FILE_DIR) + (api ? API_BROADCAST_WORD : BROADCAST_TRIGGER_WORD);
        if (api) request.api = true;
        return RowKind::broadcast;
    }
    if (header.starts_with("send-sms ")) {
        path = header.substr(std::strlen("send-sms "));
        return RowKind::send;
    }
    return RowKind::unknown;
}

bool write_broadcast_file(const std::string& path, std::string_view data) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return ::close(fd) == 0 && ok;
}

// The request line a send row stands for (as the row's header names it).
std::string request_line_of(std::string_view header) { return std::string(cut_line_end(header)); }

// True when a component of the path is "." or "..".
bool has_dot_component(std::string_view path) {
    for (std::size_t pos = 0; pos != std::string_view::npos;) {
        const auto next = path.find('/', pos + 1);
        const std::string_view part = path.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
        if (part == "." || part == "..") return true;
        pos = next;
    }
    return false;
}

// Below the directory base the resolved parent must be the parent as
// written: any difference is a symbolic link on the way.
bool resolves_as_written(const std::string& base, std::string_view parent, const char* resolved) {
    char base_resolved[PATH_MAX];
    if (!::realpath(base.c_str(), base_resolved)) return false;
    std::string expected = base_resolved;
    for (char c : parent.substr(base.size()))
        if (c != '/' || expected.back() != '/') expected.push_back(c);
    if (expected.size() > 1 && expected.back() == '/') expected.pop_back();
    return expected == resolved;
}

}  // namespace

void SqliteClose::operator()(sqlite3* db) const { sqlite3_close(db); }

JobName read_job_name(std::string_view path) {
    JobName name;
    std::size_t pos = path.find('-');
    int slot = 0;
    while (pos != std::string_view::npos) {
        const std::size_t next = path.find('-', pos + 1);
        const std::string_view piece = path.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
        const std::uint32_t value = leading_number(piece);
        switch (slot) {
            case 0: name.message_id = value; break;
            case 1: name.modem_index = static_cast<std::uint8_t>(value); break;
            default: name.priority = static_cast<int>(value); break;
        }
        slot = (slot + 1) % 3;
        pos = next;
    }
    return name;
}

bool request_location_allowed(const HubState& hub, std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == path.size() || has_dot_component(path)) return false;
    const std::string parent(path.substr(0, slash));
    char resolved[PATH_MAX];
    if (!::realpath(parent.c_str(), resolved)) return false;
    for (const char* dir : REQUEST_DIRS) {
        const std::string base = hub.at(dir);
        if (path.starts_with(base + "/") && resolves_as_written(base, parent, resolved)) return true;
    }
    return false;
}

bool request_path_allowed(const HubState& hub, std::string_view path) {
    if (!request_location_allowed(hub, path)) return false;
    struct stat st{};
    return ::lstat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int init_sqlite(HubState& hub) {
    const std::string path = hub.at(PENDING_JOBS_DB);
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open(path.c_str(), &db);
    hub.db.reset(db);
    if (rc != SQLITE_OK) {
        const int err = sqlite3_system_errno(db);  // the caller reports it
        TRACE_STDERR("Can't open database: %s\n", sqlite3_errmsg(db));
        hub.db.reset();
        errno = err;
        return 0;
    }
    if (!existed) {
        char* error = nullptr;
        if (sqlite3_exec(db, CREATE_TABLE, nullptr, nullptr, &error) != SQLITE_OK) {
            (void)std::fprintf(stderr, "SQL error: %s\n", error ? error : "");
            sqlite3_free(error);
        }
    }
    return 1;
}

void count_pending_jobs(HubState& hub) {
    hub.pending_total = 0;
    hub.pending.fill(0);
    Statement count(hub.db.get(), COUNT_BY_PRIORITY);
    while (count && count.step() == SQLITE_ROW) {
        const int priority = sqlite3_column_int(count.get(), 0);
        const int rows = sqlite3_column_int(count.get(), 1);
        hub.pending_total += rows;
        if (priority >= 1 && priority <= 3) hub.pending[priority] = rows;
    }
    if (hub.pending_total > 0)
        TRACE(2, "%d stored jobs from an earlier run (priority 3: %d, 2: %d, 1: %d)", hub.pending_total,
              hub.pending[3], hub.pending[2], hub.pending[1]);
    write_job_stats(hub);
}

void init_hp_jobexist(HubState& hub) {
    hub.hp_count.fill(0);
    if (!hub.hp_jobexist) hub.hp_jobexist = hub.hp_local.data();
    hub.hp_jobexist[0] = 0;
    hub.hp_jobexist[1] = 0;
    for (int modem = 0; modem < hub.number_of_modems && static_cast<std::size_t>(modem) < MAX_MODEMS; ++modem) {
        Statement count(hub.db.get(), COUNT_HP);
        count.bind(1, modem).bind(2, 3);
        if (count.step() != SQLITE_ROW) continue;
        const int rows = sqlite3_column_int(count.get(), 0);
        if (rows > 0) {
            hub.hp_count[modem] = rows;
            set_hp_flag(hub, modem, 1);
        }
    }
}

void write_job_stats(HubState& hub) {
    FilePtr f = open_file(hub.at(JOB_STATS_FILE), "w+");
    if (!f) return;
    (void)std::fprintf(f.get(), "%d\n%d\n%d\n%d\n%d\n%d", hub.pending_total, hub.pending[1], hub.pending[2], hub.pending[3],
                 hub.jobs_to_lb, hub.jobs_sent);
    // Only a display of the counts, rewritten whole at the next change.
    (void)close_file(f);
}

void count_job_sent(HubState& hub) {
    if (++hub.jobs_sent < 0) hub.jobs_sent = 0;
    write_job_stats(hub);
}

int insert_job_row(HubState& hub, const std::string& path, long length, std::string_view header) {
    const JobName name = read_job_name(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        if (name.message_id) update_api_stat(hub, name.message_id, API_STATUS_BAD_REQUEST);
        remove_file(path);
        return 0;
    }
    std::string text;
    text.reserve(length > 0 ? static_cast<std::size_t>(length) : 0);
    char piece[JOB_READ_PIECE];
    ssize_t n;
    while (text.size() <= JOB_DATA_MAX && (n = ::read(fd, piece, sizeof piece)) > 0)
        text.append(piece, static_cast<std::size_t>(n));
    ::close(fd);
    remove_file(path);

    // The text ends at its first NUL, as it did in the statement text.
    text.resize(std::strlen(text.c_str()));
    if (text.empty() || text.size() > JOB_DATA_MAX) {
        TRACE(2, "job text of %zu characters not stored: [%s]", text.size(), path.c_str());
        return 0;
    }
    const std::string stored_header(header.substr(0, header.find('\0')));

    Statement insert(hub.db.get(), INSERT_ROW);
    insert.bind(1, stored_header).bind(2, name.modem_index).bind(3, name.priority).bind(4, local_time_stamp(hub)).bind(5, text);
    if (!insert) return 0;
    if (char* expanded = sqlite3_expanded_sql(insert.get())) {
        // A copy of the statement for whoever looks; the row does not depend on it.
        if (FilePtr q = open_file(hub.at(QUERY_FILE), "w")) {
            put(q.get(), expanded);
            (void)close_file(q);
        }
        sqlite3_free(expanded);
    }
    if (insert.step() != SQLITE_DONE) {
        // Mostly a full disk; the request file is gone, so the caller must
        // not report the request as taken.
        TRACE(1, "job not stored, SQL error: %s: [%s]", sqlite3_errmsg(hub.db.get()), path.c_str());
        return -1;
    }
    count_row(hub, name.modem_index, name.priority, +1);
    write_job_stats(hub);
    return 1;
}

bool store_pending_job(HubState& hub, std::string_view request_line) {
    const std::string header(request_line.substr(0, request_line.find('\0')));
    const auto blank = header.find(' ');
    if (blank == std::string::npos) return true;
    const std::string argument(cut_line_end(std::string_view(header).substr(blank + 1)));
    if (argument.empty()) return true;

    const bool api = argument.starts_with("api ");
    const std::string path = api ? argument.substr(4) : argument;
    const JobName name = read_job_name(path);
    if (!request_path_allowed(hub, path)) {
        TRACE(2, "request file refused (not a regular file in a request directory): [%s]", path.c_str());
        return false;
    }
    const off_t db_size = file_size(hub.at(PENDING_JOBS_DB).c_str());
    if (db_size >= 1 && db_size <= JOB_DB_FULL_SIZE) {
        const off_t size = file_size(path.c_str());
        if (size < 1 || size > static_cast<off_t>(JOB_DATA_MAX)) {
            TRACE(2, "request file of %ld bytes dropped: [%s]", static_cast<long>(size), path.c_str());
            remove_file(path);
            if (api) update_api_stat(hub, name.message_id, API_STATUS_BAD_REQUEST);
            return true;
        }
        if (insert_job_row(hub, path, static_cast<long>(size), header) < 0) {
            if (api) update_api_stat(hub, name.message_id, API_STATUS_STORE_FULL);
            return false;
        }
        return true;
    }
    if (db_size > JOB_DB_FULL_SIZE) {
        TRACE(2, "job store full, request dropped: [%s]", path.c_str());
        enter_full_state(hub);
        if (api) update_api_stat(hub, name.message_id, API_STATUS_STORE_FULL);
    }
    remove_file(path);
    return true;
}

void store_broadcast_job(HubState& hub, const std::string& path, long length, int kind) {
    if (length == -1) {
        remove_file(path);
        return;
    }
    const JobName name = read_job_name(path);
    char header[160];
    (void)std::snprintf(header, sizeof header, "%s %s %d", kind == BROADCAST_KIND_TRIGGER ? BROADCAST_TRIGGER_WORD : API_BROADCAST_WORD,
                  hub.current_user.c_str(), name.priority);
    const off_t db_size = file_size(hub.at(PENDING_JOBS_DB).c_str());
    if (db_size >= 1 && db_size <= JOB_DB_FULL_SIZE) {
        if (insert_job_row(hub, path, length, header) < 0 && name.message_id)
            update_api_stat(hub, name.message_id, API_STATUS_STORE_FULL);
        return;
    }
    if (db_size > JOB_DB_FULL_SIZE) {
        enter_full_state(hub);
        if (name.message_id) update_api_stat(hub, name.message_id, API_STATUS_STORE_FULL);
    }
    remove_file(path);
}

void answer_lb_request(HubState& hub, int code, const RequestContext& request) {
    const sockaddr_in to = loopback_address(hub.lb_out_port);
    auto send = [&](const char* data, std::size_t size) {
        if (::sendto(hub.lb_fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
            TRACE(2, "send to the LB peer failed: errno:%d, err:[%s]", errno, std::strerror(errno));
    };
    if (code == 2) {
        send("NOJOBS", 7);
        return;
    }
    if (++hub.jobs_to_lb < 0) hub.jobs_to_lb = 0;
    write_job_stats(hub);
    if (!request.api) {
        char line[JOB_LINE_SIZE] = {};
        std::memcpy(line, request.job_line.data(), std::min(request.job_line.size(), JOB_LINE_SIZE - 1));
        send(line, sizeof line);
        return;
    }
    const std::string line = request.job_line + "api";
    send(line.c_str(), line.size() + 1);
}

namespace {

// A stored row taken for its hand-out.
struct TakenRow {
    sqlite3_int64 rowid = 0;
    RowKind kind = RowKind::unknown;
    std::string path;  // where its job request or broadcast file is rebuilt
    RequestContext request;
};

void answer_no_jobs(HubState& hub) {
    answer_lb_request(hub, 2);
    hub.job_outstanding = 1;
}

// A row handed out earlier whose delete failed (a full disk) is never
// handed out again; no other job goes before it is gone, as it would be
// selected first. False while it stays.
bool undeleted_row_gone(HubState& hub, int for_lb) {
    if (hub.undeleted_rowid == 0) return true;
    if (!delete_row(hub, hub.undeleted_rowid)) {
        if (for_lb) answer_no_jobs(hub);
        return false;
    }
    TRACE_FROM("create_job_from_pending_jobs", 2, "stored jobs are handed out again");
    hub.undeleted_rowid = 0;
    return true;
}

// The first row of that priority into hub.row; false when there is none
// for modem 0.
bool select_row(HubState& hub, int priority, TakenRow& taken) {
    Statement select(hub.db.get(), SELECT_ROW);
    select.bind(1, priority);
    if (select.step() != SQLITE_ROW) return false;
    taken = TakenRow{};
    taken.rowid = sqlite3_column_int64(select.get(), 0);
    hub.row.header = select.text(1);
    hub.row.modem_index = sqlite3_column_int(select.get(), 2);
    hub.row.priority = sqlite3_column_int(select.get(), 3);
    hub.row.dt_time = select.text(4);
    hub.row.data = select.text(5);
    if (sqlite3_column_count(select.get()) == 6 && !hub.row.data.empty())
        taken.kind = row_target(hub, hub.row.header.substr(0, JOB_HEADER_KEPT), taken.path, taken.request);
    return true;
}

bool rebuild_row(HubState& hub, const TakenRow& taken) {
    if (taken.kind == RowKind::send)
        return request_location_allowed(hub, taken.path) && write_job_request(taken.path, hub.row.data);
    if (taken.kind == RowKind::broadcast) return write_broadcast_file(taken.path, hub.row.data);
    return false;
}

// A row that cannot be rebuilt would be selected first forever and block
// every row behind it. False when it cannot be deleted.
bool drop_row(HubState& hub, const TakenRow& taken) {
    TRACE_FROM("create_job_from_pending_jobs", 2,
               "stored job cannot be rebuilt, dropped: header:[%s], priority:%d, dt_time:[%s]",
               hub.row.header.substr(0, JOB_HEADER_KEPT).c_str(), hub.row.priority, hub.row.dt_time.c_str());
    if (taken.request.api) {
        const JobName name = read_job_name(taken.path);
        if (name.message_id) update_api_stat(hub, name.message_id, API_STATUS_BAD_REQUEST);
    }
    return delete_row(hub, taken.rowid);
}

enum class Take { found, none, stop };

// The next row by priority (3 first), then by arrival, rebuilt; rows that
// cannot be are dropped on the way (stop: one of them stays).
Take take_next_row(HubState& hub, TakenRow& taken) {
    for (int priority = 3; priority >= 1; --priority) {
        // A priority whose rows wait for other modems only has none here.
        while (hub.pending[priority] > 0 && select_row(hub, priority, taken)) {
            if (rebuild_row(hub, taken)) return Take::found;
            if (!drop_row(hub, taken)) return Take::stop;
        }
    }
    return Take::none;
}

void hand_out_row(HubState& hub, TakenRow& taken, int for_lb) {
    const std::string header = hub.row.header.substr(0, JOB_HEADER_KEPT);
    if (taken.kind == RowKind::send) {
        const std::string line = request_line_of(header);
        if (!for_lb) {
            dispatch_send_job(hub, line);
            return;
        }
        expand_recipients(hub, taken.request, line, 1);
        answer_lb_request(hub, 0, taken.request);
        return;
    }
    // "<word> <user> <priority>"
    const auto first = header.find(' ');
    const auto second = first == std::string::npos ? first : header.find(' ', first + 1);
    if (first != std::string::npos)
        hub.current_user = header.substr(first + 1, std::min<std::size_t>(second - first - 1, CURRENT_USER_MAX));
    handout_broadcast_job(hub, taken.request, taken.path, for_lb);
}

}  // namespace

void create_job_from_pending_jobs(HubState& hub, int for_lb) {
    if (!for_lb && hub.job_outstanding == 1) return;
    if (!undeleted_row_gone(hub, for_lb)) return;
    TakenRow taken;
    const Take take = take_next_row(hub, taken);
    if (take == Take::stop) return;
    if (take == Take::none) {
        if (for_lb) answer_no_jobs(hub);
        return;
    }
    hand_out_row(hub, taken, for_lb);
    // Deleted after the hand-out, so a crash in between repeats the job
    // rather than losing it.
    if (!delete_row(hub, taken.rowid)) {
        TRACE(1, "stored job kept, its row cannot be deleted: %s", sqlite3_errmsg(hub.db.get()));
        hub.undeleted_rowid = taken.rowid;
    }
}

}  // namespace gw::msghub
