#include "inbox_db.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "byteorder.h"
#include "fileio.h"
#include "logging.h"
#include "parsing.h"
#include "textutil.h"

namespace gw::inboxkeeper {

namespace {

struct Column {
    const char* name;
    const char* type;
    const char* fallback;  // what an older row without this column gets
};

constexpr std::array<Column, 7> COLUMNS{{
    {"modem_index", "INTEGER", "0"},
    {"number", "varchar(60)", "none"},
    {"iDate", "datetime", "01/01/2008"},
    {"iTime", "datetime", "00:00:00"},
    {"sms_txt", "varchar(281)", "none"},
    {"status", "varchar(4)", "0"},
    {"enc_type", "INTEGER", "0"},
}};

constexpr const char* CREATE_INBOX =
    "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
    "sms_txt varchar(281), status varchar(4),enc_type INTEGER)";
constexpr const char* INSERT_INBOX =
    "insert into inbox (modem_index,number,iDate,iTime,sms_txt,status,enc_type) values (?,?,?,?,?,?,?)";
// The duplicate check runs for every message and the display pages one
// modem newest first: one index serves both (read backwards for the pages,
// ties newest first too), and the per-modem count.
constexpr const char* CREATE_INBOX_INDEX =
    "create index if not exists idx_modem_time on inbox (modem_index,iDate,iTime)";

bool exists(const std::string& path) {
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0;
}

void sql_error(const std::string& message, const char* query) {
    TRACE(1, "SQL error: [%s], Query: [%s].", message.c_str(), query);
}

bool run(InboxState& st, const char* sql) {
    std::string error;
    if (exec(st.db.get(), sql, &error)) return true;
    sql_error(error, sql);
    return false;
}

bool insert_row(sqlite3* db, int modem_index, std::string_view number, std::string_view date,
                std::string_view time, std::string_view text, std::string_view status, int enc_type,
                std::string* error) {
    Statement s(db, INSERT_INBOX);
    s.bind(1, modem_index).bind(2, number).bind(3, date).bind(4, time).bind(5, text).bind(6, status).bind(7,
                                                                                                     enc_type);
    if (s.step() == SQLITE_DONE) return true;
    if (error) *error = s.error();
    return false;
}

// Deletes the k oldest rows: by date, time, then the order they came in.
void delete_oldest(InboxState& st, int k) {
    Statement s(st.db.get(),
                "delete from inbox where rowid in (select rowid from inbox order by iDate,iTime,rowid limit ?)");
    s.bind(1, k);
    if (s.step() != SQLITE_DONE) sql_error(s.error(), "delete oldest");
}

void trim_inbox(InboxState& st) {
    const std::string path = st.at(INBOX_DB);
    if (file_size(path.c_str()) < st.trim_limit) return;
    const int n = inbox_count_all(st);
    delete_oldest(st, static_cast<int>(static_cast<long long>(n) * 7 / 10));
    // VACUUM takes a schema name, not a table: "VACUUM inbox" fails, the file
    // never shrinks and every later message would trim again.
    run(st, "VACUUM");
    if (file_size(path.c_str()) < st.second_trim_limit) return;
    const int again = inbox_count_all(st);
    delete_oldest(st, static_cast<int>(static_cast<long long>(again) * 2 / 10));
}

bool ends_with_dat(const char* name) {
    const std::size_t n = std::strlen(name);
    return name[0] != '.' && n > 4 && std::strcmp(name + n - 4, ".dat") == 0;
}

// Every older inbox file goes once its records are in.
void remove_dat_files(InboxState& st) {
    const std::string dir = st.at(INBOX_DIR);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> doomed;
    while (const dirent* e = ::readdir(d))
        if (ends_with_dat(e->d_name)) doomed.push_back(dir + "/" + e->d_name);
    ::closedir(d);
    for (const auto& path : doomed) ::unlink(path.c_str());
}

// Fields each followed by the exact delimiter; a tail without one is not a field.
std::vector<std::string_view> split_fields(std::string_view text, std::size_t max_fields) {
    std::vector<std::string_view> out;
    std::size_t pos;
    while (out.size() < max_fields && (pos = text.find(FIELD_DELIM)) != std::string_view::npos) {
        out.push_back(text.substr(0, pos));
        text.remove_prefix(pos + 3);
    }
    return out;
}

}  // namespace

void save_to_flash(InboxState& st) {
    st.run_command(FLASH_TAR_COMMAND);
    st.run_command(FLASH_WRITE_COMMAND);
    st.run_command(FLASH_CLEAN_COMMAND);
}

int inbox_column_count(InboxState& st) {
    Statement s(st.db.get(), "select sql from sqlite_master where type='table'");
    if (s.step() != SQLITE_ROW) return 0;
    const std::string sql = s.column_text(0);
    const auto open = sql.find('(');
    if (open == std::string::npos) return 0;
    int commas = 0;
    for (std::size_t i = open; i < sql.size(); ++i)
        if (sql[i] == ',') ++commas;
    return commas + 1;
}

namespace {

constexpr const char* UPGRADE_INBOX = "Upgrade_inbox";

std::string create_inbox_statement() {
    std::string create = "create table inbox (";
    for (std::size_t i = 0; i < COLUMNS.size(); ++i)
        create += std::string(COLUMNS[i].name) + " " + COLUMNS[i].type + (i + 1 < COLUMNS.size() ? "," : ")");
    return create;
}

// Every row of the old table into the new one; a column the old table
// lacks, or a null, takes the column's default.
bool copy_inbox_rows(InboxState& st, sqlite3* scratch, int old_columns, std::string& error) {
    Statement rows(st.db.get(), "select * from  inbox");
    if (!rows.ok()) {
        // A database without any table has nothing to copy.
        if (old_columns <= 0) return true;
        error = rows.error();
        return false;
    }
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        Statement ins(scratch,
                      "insert into inbox (modem_index,number,iDate,iTime,sms_txt,status,enc_type) values "
                      "(?,?,?,?,?,?,?)");
        for (int c = 0; c < static_cast<int>(COLUMNS.size()); ++c) {
            const bool have = c < rows.column_count() && !rows.column_is_null(c);
            ins.bind(c + 1, have ? rows.column_text(c) : std::string(COLUMNS[c].fallback));
        }
        if (ins.step() != SQLITE_DONE) {
            error = ins.error();
            return false;
        }
    }
    if (rc == SQLITE_DONE) return true;
    error = rows.error();
    return false;
}

// The whole table copied into a new database at temp_path in one
// transaction; false, traced, when any of it fails.
bool write_upgraded_copy(InboxState& st, const std::string& temp_path, int old_columns) {
    std::string error;
    SqliteDb scratch = open_database(temp_path, &error);
    bool ok = scratch && exec(scratch.get(), create_inbox_statement().c_str(), &error);
    if (ok) ok = exec(scratch.get(), "BEGIN", &error);
    if (ok) ok = copy_inbox_rows(st, scratch.get(), old_columns, error);
    if (ok) ok = exec(scratch.get(), "COMMIT", &error);
    if (!ok) {
        TRACE_FROM(UPGRADE_INBOX, 1, "SQL error: %s.", error.c_str());
        if (scratch) rollback(scratch.get());
    }
    return ok;
}

}  // namespace

int Upgrade_inbox(InboxState& st) {
    const std::string db_path = st.at(INBOX_DB);
    const std::string temp_path = st.at(INBOX_TEMP_DB);
    const int old_columns = inbox_column_count(st);
    ::unlink(temp_path.c_str());
    if (!write_upgraded_copy(st, temp_path, old_columns)) {
        // The old table stays in use rather than a partial copy.
        ::unlink(temp_path.c_str());
        return 1;
    }
    st.db.reset();
    // The rename replaces the old file in one step; until it has, the old
    // file is the inbox.
    const bool replaced = ::rename(temp_path.c_str(), db_path.c_str()) == 0;
    if (replaced) {
        save_to_flash(st);
    } else {
        TRACE(1, "Can't replace database: %s. The old table stays in use.", std::strerror(errno));
        ::unlink(temp_path.c_str());
    }
    std::string error;
    st.db = open_database(db_path, &error);
    if (!st.db) {
        TRACE(1, "Can't open database: %s.", error.c_str());
        return 0;
    }
    return 1;
}

void Check_inbox(InboxState& st) {
    const auto read = read_file(st.at(OLD_INBOX_FILE).c_str());
    if (!read) return;
    const std::string& data = *read;
    std::string error;
    if (!exec(st.db.get(), "BEGIN", &error)) {
        TRACE(1, "SQL error: %s.", error.c_str());
        return;  // the older file stays for the next start
    }
    std::size_t pos = 0;
    while (data.size() - pos >= 4) {
        const std::int32_t length = get_i32(reinterpret_cast<const unsigned char*>(data.data() + pos));
        pos += 4;
        if (length <= 0 || static_cast<std::size_t>(length) > data.size() - pos) break;
        const std::string_view record(data.data() + pos, static_cast<std::size_t>(length));
        pos += static_cast<std::size_t>(length);
        const std::string body(record.substr(0, record.find('\0')));
        const auto fields = split_fields(body, 4);
        if (fields.size() < 4) continue;
        const std::string text(fields[3]);
        if (!sql_escape_quotes(text.c_str())) continue;
        if (!insert_row(st.db.get(), 1, fields[0], fields[1], fields[2], text, "0", 0, &error))
            TRACE(1, "SQL error: %s.", error.c_str());
    }
    if (!exec(st.db.get(), "COMMIT", &error)) {
        // Nothing of it is in the inbox: the older file stays for the next start.
        TRACE(1, "SQL error: %s.", error.c_str());
        rollback(st.db.get());
        return;
    }
    update_count(st, 1);
    remove_dat_files(st);
    save_to_flash(st);
}

int init_sqlite(InboxState& st) {
    INBOX_TRACE(5, "Initing Inbox sqlite database.");
    st.run_command(RESTORE_COMMAND);
    const std::string count_path = st.at(INBOX_COUNT_FILE);
    if (!exists(count_path)) {
        std::string zeros;
        for (int i = 0; i < COUNT_FILE_ENTRIES; ++i) append_i32(zeros, 0);
        write_file(count_path.c_str(), zeros);
    }
    const std::string db_path = st.at(INBOX_DB);
    if (exists(db_path)) {
        st.db = open_database(db_path);
        if (!st.db) {
            INBOX_TRACE(1, "Error! Can't open Inbox sqlite database.");
            return 0;
        }
        if (inbox_column_count(st) <= 6 && Upgrade_inbox(st) == 0) return 0;
    } else {
        st.db = open_database(db_path);
        if (!st.db) {
            INBOX_TRACE(1, "Error! Can't open Inbox sqlite database.");
            return 0;
        }
        INBOX_TRACE(1, "Creating Inbox sqlite database table.");
        run(st, CREATE_INBOX);
    }
    run(st, CREATE_INBOX_INDEX);
    Check_inbox(st);
    return 1;
}

namespace {

int run_count(InboxState& st, Statement& s) {
    if (s.step() == SQLITE_ROW)
        st.last_count = static_cast<int>(s.column_int(0));
    else
        TRACE(1, "SQL error: %s.", s.error().c_str());
    return st.last_count;
}

}  // namespace

int inbox_count(InboxState& st, int modem_index) {
    Statement s(st.db.get(), "select count(*) from inbox where modem_index=?");
    s.bind(1, modem_index);
    return run_count(st, s);
}

int inbox_count_all(InboxState& st) {
    Statement s(st.db.get(), "select count(*) from inbox");
    return run_count(st, s);
}

void update_count(InboxState& st, int modem_index) {
    INBOX_TRACE(5, "Updating Inbox count for modem: %d.", modem_index);
    inbox_count(st, modem_index);
    // Only the file's eight entries exist; other numbers have no place.
    if (modem_index < 1 || modem_index > COUNT_FILE_ENTRIES) return;
    const int fd = ::open(st.at(INBOX_COUNT_FILE).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    unsigned char raw[4];
    put_i32(raw, st.last_count);
    if (::pwrite(fd, raw, sizeof raw, 4 * static_cast<off_t>(modem_index - 1)) != sizeof raw)
        TRACE(1, "count file not written: %s", std::strerror(errno));
    ::close(fd);
}

int inbox_check_if_message_exists(InboxState& st, int modem_index, std::string_view number,
                                  std::string_view date, std::string_view time, std::string_view text) {
    Statement s(st.db.get(),
                "select * from inbox where modem_index=? AND number=? AND iDate=? AND iTime=? AND sms_txt=?");
    s.bind(1, modem_index).bind(2, number).bind(3, date).bind(4, time).bind(5, text);
    int found = 0;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) ++found;
    if (rc != SQLITE_DONE) {
        TRACE(1, "SQL error: %s.", s.error().c_str());
        return -1;
    }
    TRACE(4, "Query done. Messages Found: %d", found);
    return found > 0 ? 1 : 0;
}

namespace {

bool write_inbox_row(InboxState& st, HeldMessage& m, bool first) {
    std::string error;
    if (insert_row(st.db.get(), m.modem_index, m.sender, m.date, m.time, m.text, m.status, m.enc_type, &error))
        m.inbox = false;
    else if (first)
        TRACE(1, "SQL error: %s.", error.c_str());
    return !m.inbox;
}

bool write_undelivered_row(InboxState& st, HeldMessage& m) {
    if (undelivered_table_insert(st.np, m.modem_index, m.sender, m.date, m.time, m.text, m.enc_type))
        m.undelivered = false;
    return !m.undelivered;
}

bool is_held(const InboxState& st, int modem_index, std::string_view number, std::string_view date,
             std::string_view time, std::string_view text) {
    return std::any_of(st.held.begin(), st.held.end(), [&](const HeldMessage& m) {
        return m.modem_index == modem_index && m.sender == number && m.date == date && m.time == time &&
               m.text == text;
    });
}

void hold(InboxState& st, HeldMessage m) {
    if (st.held.size() >= HELD_MESSAGES_MAX) {
        TRACE(1, "%zu received messages wait to be stored; message from [%s] lost", st.held.size(),
              m.sender.c_str());
        return;
    }
    TRACE(2, "received message from [%s] not stored yet; held (%zu held)", m.sender.c_str(), st.held.size() + 1);
    st.held.push_back(std::move(m));
}

// Writes the held messages oldest first, up to the first that still does
// not go; returns how many got their inbox row. The inbox row is tried
// first, so a disk still full costs one failed insert, not two.
std::size_t write_held(InboxState& st, int& modem_index) {
    std::size_t stored = 0;
    while (!st.held.empty()) {
        HeldMessage& m = st.held.front();
        if (m.inbox) {
            if (!write_inbox_row(st, m, false)) break;
            modem_index = m.modem_index;
            ++stored;
        }
        if (m.undelivered && !write_undelivered_row(st, m)) break;
        st.held.pop_front();
    }
    if (stored > 0) TRACE(2, "%zu held message(s) stored, %zu still held", stored, st.held.size());
    return stored;
}

void stored_news(InboxState& st, int modem_index) {
    update_count(st, modem_index);
    if (st.nonpolling_enabled)
        nonpolling_deliver_unread(st.np);
    else
        TRACE(5, "Non-Polling Receive API disabled.");
}

}  // namespace

std::size_t retry_held_messages(InboxState& st) {
    int modem_index = 0;
    if (write_held(st, modem_index) > 0) stored_news(st, modem_index);
    return st.held.size();
}

void add_to_table(InboxState& st, char modem_char, std::string_view sender, std::string_view date,
                  std::string_view time, std::string_view text, int enc_type) {
    const int modem_index = (modem_char > '/' ? modem_char - '0' : modem_char) + 1;
    trim_inbox(st);
    const std::string text_z(text);
    if (!sql_escape_quotes(text_z.c_str())) {
        TRACE(3, "Error escaping sms text");
        return;
    }
    int exists_rc = -1;
    for (int attempt = 0; attempt < DUPLICATE_CHECK_ATTEMPTS && exists_rc < 0; ++attempt) {
        exists_rc = inbox_check_if_message_exists(st, modem_index, sender, date, time, text);
        if (exists_rc < 0) st.clock->sleep_seconds(DUPLICATE_CHECK_WAIT_SECONDS);
    }
    if (exists_rc < 0) TRACE(3, "Error while checking if message already exists. Adding message anyways.");
    if (exists_rc > 0 || is_held(st, modem_index, sender, date, time, text)) {
        TRACE(3, "Duplicate incoming message. Already exists in inbox.");
        return;
    }
    HeldMessage m{modem_index, std::string(sender), std::string(date), std::string(time), std::string(text),
                  enc_type, st.nonpolling_enabled ? "1" : "0", st.nonpolling_enabled, true};
    int ignored = 0;
    write_held(st, ignored);
    if (!st.held.empty()) {
        hold(st, std::move(m));  // behind the older ones, so the inbox keeps their order
    } else {
        if (m.undelivered) write_undelivered_row(st, m);
        write_inbox_row(st, m, true);
        if (m.undelivered || m.inbox) hold(st, std::move(m));
    }
    stored_news(st, modem_index);
}

void clear_inbox(InboxState& st, std::string_view modem_text) {
    INBOX_TRACE(3, "Clearing Inbox.");
    Statement s(st.db.get(), "delete from  inbox where modem_index=?");
    s.bind(1, modem_text);
    if (s.step() != SQLITE_DONE) TRACE(1, "SQL error: %s.", s.error().c_str());
    st.last_count = 0;
    update_count(st, leading_int(modem_text));
    run(st, "VACUUM");
}

std::string display_inbox_page(InboxState& st, int modem_index, int start) {
    std::string path = st.at("/var/tmp/fileXXXXXX");
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        INBOX_TRACE(5, "Unable to open file_to_htmlparser.\n");
        return {};
    }
    // The web GUI reads the file as a plain file, as it always could.
    ::fchmod(fd, 0644);
    Statement s(st.db.get(),
                "select * from  inbox where modem_index=? order by iDate desc,iTime desc,rowid desc limit 10 offset ?");
    s.bind(1, modem_index).bind(2, static_cast<long long>(start) - 1);
    std::string out;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        std::string body;
        for (int c = 0; c < s.column_count(); ++c) {
            if (s.column_is_null(c)) break;
            if (c > 0) body += FIELD_DELIM;
            body += s.column_text(c);
        }
        append_i32(out, static_cast<std::int32_t>(body.size()));
        out += body;
    }
    if (rc != SQLITE_DONE) TRACE(1, "SQL error: %s.", s.error().c_str());
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path;
}

}  // namespace gw::inboxkeeper
