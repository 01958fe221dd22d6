#include "messageprocessor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include "byteorder.h"
#include "cli_common_api.h"
#include "groups.h"
#include "logging.h"
#include "parsing.h"
#include "send_request.h"
#include "settings.h"
#include "statistics.h"
#include "textutil.h"
#include "logging.h"
#include "triggers.h"

namespace gw::msghub {

namespace {

using addressbook::trigger_files;

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The bytes of a fixed-place record field, up to its NUL.
std::string_view field_at(std::string_view record, std::size_t from, std::size_t size) {
    if (from >= record.size()) return {};
    return cut_at_nul(record.substr(from, size));
}

std::string digits_of(std::string_view text) {
    std::string out;
    for (char c : text)
        if (std::isdigit(static_cast<unsigned char>(c))) out += c;
    return out;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "003b" and "003a" groups become the separators they stand for, so the
// trigger word and parameters of a UCS2 text split like plain text.
std::string replace_separator_groups(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        const std::string_view group = text.substr(i, 4);
        if (group == "003b" || group == "003B")
            out += ';';
        else if (group == "003a" || group == "003A")
            out += ':';
        else
            out += group;
    }
    out += text.substr(i);
    return out;
}

// Four hex digits per character, its low 8 bits. Nothing for a text that
// is not whole groups of hex digits or that would hold a NUL.
std::optional<std::string> hex_decode(std::string_view hex) {
    if (hex.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 4) {
        unsigned value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = hex[i + k];
            if (!is_hex(c)) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                               : (std::tolower(c) - 'a' + 10));
        }
        const char ch = static_cast<char>(value & 0xFFu);
        if (ch == '\0') return std::nullopt;
        out += ch;
    }
    return out;
}

std::optional<std::string> decoded(std::string_view param, int encoding) {
    if (encoding >= 2) return hex_decode(param);
    return std::string(param);
}

// The parameter up to the first of the stop characters; the cursor moves
// past that character.
std::string_view next_param(std::string_view& rest, const char* stops) {
    const auto end = rest.find_first_of(stops);
    const std::string_view param = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return param;
}

std::string_view line_of(std::string_view rest) { return rest.substr(0, rest.find_first_of("\r\n")); }

// Names go into the address book, the groups file and sender lists.
bool valid_name(const std::string& name) {
    return !name.empty() && name.size() <= PARAMETER_MAX && name.find_first_of("<>;\r\n") == std::string::npos &&
           name.find(FIELD_DELIM) == std::string::npos && name.find(LAST_FIELD_DELIM) == std::string::npos;
}

bool valid_group(const std::string& group) {
    return !group.empty() && group.size() <= PARAMETER_MAX && group.find_first_of("\r\n") == std::string::npos &&
           group.find(FIELD_DELIM) == std::string::npos && group.find(LAST_FIELD_DELIM) == std::string::npos;
}

// A leading "+", digits and "-", "(", ")", blank, ".", "," are kept.
std::string clean_number(std::string_view number) {
    std::string out;
    for (std::size_t i = 0; i < number.size(); ++i) {
        const char c = number[i];
        if ((c == '+' && i == 0) || std::isdigit(static_cast<unsigned char>(c)) || std::strchr("-() .,", c) != nullptr)
            if (c != '\0') out += c;
    }
    return out;
}

// Nothing when the number given is too long or has nothing to keep.
std::optional<std::string> number_param(std::string_view raw, int encoding) {
    const auto text = decoded(raw, encoding);
    if (!text || text->size() > PARAMETER_MAX) return std::nullopt;
    std::string number = clean_number(*text);
    if (number.empty()) return std::nullopt;
    return number;
}

int record_encoding(const std::string& field) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) return -1;
    return leading_int(std::string_view(field).substr(eq + 1));
}

bool encoding_matches(int record, int message) {
    if (record == message) return true;
    if (message <= 1) return false;
    if (message == 2) return record >= 2;
    return true;
}

std::string join_fields(const std::vector<std::string>& fields, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < fields.size(); ++i) out += fields[i] + FIELD_DELIM;
    return out;
}

// The entry a matching record gives, and the text it stands for as the
// search shows it.
TriggerEntry entry_of(const std::vector<std::string>& fields, bool broadcast, int enc, std::string& shown) {
    TriggerEntry e;
    e.broadcast = broadcast;
    e.encoding = enc;
    if (!broadcast) {
        e.keyword = fields.size() > 2 ? fields[2] : std::string();
        e.auth_flag = fields.size() > 3 ? fields[3] : std::string();
        shown = join_fields(fields, 2) + std::to_string(enc);
        return e;
    }
    const int priority = leading_int(fields[1]);
    e.priority = priority >= 1 && priority <= 3 ? priority : 2;
    e.keyword = KEYWORD_BROADCAST;
    e.complete = fields.size() >= 7;
    auto at = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string(); };
    e.message = at(3);
    e.groups = at(4);
    e.restricted = at(5);
    e.senders = at(6);
    char head[64];
    (void)std::snprintf(head, sizeof head, "%s%s%d%s%d", KEYWORD_BROADCAST, FIELD_DELIM, enc, FIELD_DELIM, e.priority);
    shown = head + std::string(FIELD_DELIM) + join_fields(fields, 3);
    return e;
}

std::optional<TriggerEntry> search_file(const std::string& path, bool broadcast, const std::string& name,
                                        int encoding, bool& file_missing) {
    const auto records = addressbook::read_records(path);
    if (!records) {
        TRACE(5, "Error opening file: [%s]. Returning NULL.", path.c_str());
        file_missing = true;
        return std::nullopt;
    }
    const std::size_t name_at = broadcast ? 2 : 1;
    for (const auto& body : *records) {
        const auto fields = addressbook::record_fields(body);
        if (fields.size() <= name_at) continue;
        const int enc = record_encoding(fields[0]);
        if (enc < 0 || !encoding_matches(enc, encoding)) continue;
        if (strcasecmp(fields[name_at].c_str(), name.c_str()) != 0) continue;
        std::string shown;
        TriggerEntry e = entry_of(fields, broadcast, enc, shown);
        TRACE(5, "found trigname:[%s] in temp_buf:[%s]\n", name.c_str(), body.c_str());
        TRACE(5, "returning buff:[%s]", shown.c_str());
        return e;
    }
    return std::nullopt;
}

int code_of_keyword(std::string_view keyword) {
    static const std::pair<const char*, int> codes[] = {
        {KEYWORD_BROADCAST, ACTION_SEND_JOB}, {"DELENTRY", ACTION_DEL_ENTRY},     {"DELGROUP", ACTION_DEL_GROUP},
        {"ADDENTRY", ACTION_ADD_ENTRY},       {"ADDGROUP", ACTION_ADD_GROUP},     {"ADDPRECONFSMS", ACTION_ADD_PRECONF},
        {KEYWORD_LOOP_BACK, ACTION_SET_TIME},
    };
    for (const auto& [word, code] : codes)
        if (keyword.starts_with(word)) return code;
    return ACTION_NONE;
}

void write_faillog(int modem_index, std::string_view sender) {
    // The identity must outlive the log; one per modem.
    static const std::array<std::string, MAX_MODEMS> idents = [] {
        std::array<std::string, MAX_MODEMS> names;
        names[0] = "modem";
        for (std::size_t i = 1; i < MAX_MODEMS; ++i) names[i] = "mdmlink" + std::to_string(i) + "-modem";
        return names;
    }();
    const std::size_t which = modem_index >= 0 && static_cast<std::size_t>(modem_index) < MAX_MODEMS
                                  ? static_cast<std::size_t>(modem_index)
                                  : 0;
    log_sink().open(idents[which].c_str(), LOG_LOCAL0);
    event_log("TRIGGER", "FAILED TO", "faillog", "Received Trigger from Unauthentic Number " + std::string(sender));
    log_sink().close();
    log_open_program_identity();
}

bool loop_back_sender_allowed(HubState& hub, int modem_index, std::string_view sender) {
    const int index = modem_index >= 0 && modem_index <= MAX_MODEM_INDEX ? modem_index : 0;
    const auto sim = settings::read(hub.at(settings::modem_settings_file(index).c_str()).c_str(),
                                    settings::MODEM_SIM_NUMBER);
    if (!sim || digits_of(*sim).empty()) return true;  // not configured
    if (sender_digits_match(*sim, sender)) return true;
    TRACE(3, "Loop-back message from [%.*s] is not from the modem's own number. Ignored.",
          static_cast<int>(sender.size()), sender.data());
    return false;
}

// ---- parameters, by action --------------------------------------------

void parse_delete_entry(ActionObject& a, std::string_view rest, int encoding, const std::string& sender) {
    const std::string_view line = line_of(rest);
    if (line.empty()) {
        a.number = sender;
        a.code = sender.empty() ? ACTION_NONE : ACTION_DEL_NUMBER;
        return;
    }
    const auto sep = line.find_first_of(":;");
    if (sep == std::string_view::npos) {
        const auto name = decoded(line, encoding);
        if (!name) return void(a.code = ACTION_NONE);
        a.name = *name;
        a.code = ACTION_DEL_NAME;
        return;
    }
    const auto number = decoded(line.substr(sep + 1), encoding);
    if (!number || number->empty()) return void(a.code = ACTION_NONE);
    a.number = *number;
    if (sep == 0) {
        a.code = ACTION_DEL_NUMBER;
        return;
    }
    const auto name = decoded(line.substr(0, sep), encoding);
    if (!name) return void(a.code = ACTION_NONE);
    a.name = *name;
    a.code = ACTION_DEL_ENTRY;
    log_stderr("entry->name - %s\n", a.name.c_str());
    log_stderr("entry->number - %s\n", a.number.c_str());
}

void parse_add_entry(ActionObject& a, std::string_view rest, int encoding, const std::string& sender) {
    if (line_of(rest).empty()) {
        a.name = a.number = sender;
        if (!valid_name(a.name) || clean_number(sender).empty()) a.code = ACTION_NONE;
        return;
    }
    const auto name = decoded(next_param(rest, ":;\r\n"), encoding);
    if (!name || !valid_name(*name)) return void(a.code = ACTION_NONE);
    a.name = *name;
    const std::string_view number = line_of(rest);
    if (number.empty()) {
        a.number = sender;
        return;
    }
    const auto cleaned = number_param(number, encoding);
    if (!cleaned) return void(a.code = ACTION_NONE);
    a.number = *cleaned;
}

void parse_add_group(ActionObject& a, std::string_view rest, int encoding) {
    const std::string_view raw_group = next_param(rest, ":;\r\n");
    const auto group = decoded(raw_group, encoding);
    if (raw_group.empty() || !group || !valid_group(*group)) return void(a.code = ACTION_NONE);
    a.group = *group;
    log_stderr("debug: %s: %d: %s: group_name:%s\n", "messageprocessor", __LINE__, __func__, a.group.c_str());
    if (rest.empty() || rest.front() == '\r' || rest.front() == '\n') return;
    const std::string_view raw_name = next_param(rest, ":;\r\n");
    if (raw_name.empty()) return;
    const auto name = decoded(raw_name, encoding);
    if (!name || !valid_name(*name)) return void(a.code = ACTION_NONE);
    a.name = *name;
    const std::string_view number = line_of(rest);
    if (number.empty()) return;
    const auto cleaned = number_param(number, encoding);
    if (!cleaned) return void(a.code = ACTION_NONE);
    a.number = *cleaned;
}

void parse_preconf(ActionObject& a, std::string_view rest, int encoding, int trigger_encoding) {
    std::string text(line_of(rest));
    if (encoding >= 2) {
        // The separators were turned into characters to split the text;
        // the stored UCS2 text keeps their hex form.
        std::string hex;
        for (char c : text) hex += c == ';' ? "003b" : c == ':' ? "003a" : std::string(1, c);
        text = hex;
        if (!hex_decode(text)) return void(a.code = ACTION_NONE);
    }
    if (text.empty() || text.find(FIELD_DELIM) != std::string::npos) return void(a.code = ACTION_NONE);
    a.text = text;
    a.trigger_encoding = trigger_encoding;
}

// ---- handlers -----------------------------------------------------------

void delete_pair(HubState& hub, const std::string& name, const std::string& number) {
    if (!addressbook_delete(hub.book, name, number)) return;
    addressbook::authlist_remove(name, number);
    addressbook::triggers_replace_sender(name + LAST_FIELD_DELIM + number + LAST_FIELD_DELIM, std::nullopt, true);
}

// The first match line's first field, written by a listing into path.
std::optional<std::string> first_match(HubState& hub, const char* path, bool by_number, const std::string& key,
                                       std::string* second = nullptr) {
    const std::string file = hub.at(path);
    FilePtr out(std::fopen(file.c_str(), "w+"), &std::fclose);
    if (!out) {
        log_stderr("%s file not found\n", path);
        return std::nullopt;
    }
    hub.book.page_position = 0;
    const int count = by_number ? addressbook_list_by_number(hub.book, out.get(), key)
                                : addressbook_list_by_name(hub.book, out.get(), key);
    if (count <= 0) return std::nullopt;
    std::rewind(out.get());
    std::string line;
    if (!read_text_line(out.get(), line, ADDRESS_BOOK_LINE_MAX)) return std::nullopt;
    const auto end = line.find(FIELD_DELIM);
    if (end == std::string::npos) return std::nullopt;
    if (second) {
        const auto end2 = line.find(FIELD_DELIM, end + 3);
        *second = line.substr(end + 3, end2 == std::string::npos ? std::string::npos : end2 - end - 3);
    }
    return line.substr(0, end);
}

void insert_contact(HubState& hub, const std::string& name, const std::string& number) {
    const bool by_number = hub.book.sort_by_number();
    if (!addressbook_insert(hub.book, by_number ? number : name, by_number ? name : number, ""))
        TRACE(3, "Contact not added: [%s]", hub.book.result_text.c_str());
}

void do_nothing(HubState&, ActionObject&) { TRACE(3, "No action required."); }

void build_trigger(HubState& hub, ActionObject& a) {
    hub.broadcast = std::move(a.broadcast);
    a.job = build_trigger_job(hub, 0);
}

void del_entry(HubState& hub, ActionObject& a) {
    TRACE(3, "Action = Delete Entry.");
    delete_pair(hub, a.name, a.number);
}

void del_number(HubState& hub, ActionObject& a) {
    TRACE(3, "Action = Delete Number.");
    if (const auto name = first_match(hub, ENAME_FILE, true, a.number)) delete_pair(hub, *name, a.number);
}

void del_name(HubState& hub, ActionObject& a) {
    TRACE(3, "Action = Delete Name.");
    // Every contact of that name; a pass that deletes nothing ends it.
    while (true) {
        std::string stored_name;
        const auto number = first_match(hub, NUM_FILE, false, a.name, &stored_name);
        if (!number) break;
        const auto before = hub.book.entry_count;
        delete_pair(hub, stored_name, *number);
        if (hub.book.entry_count >= before) break;
    }
}

void del_grp(HubState& hub, ActionObject& a) {
    TRACE(3, "Action = Delete Group.");
    group_delete(hub.book, a.group);
    addressbook::triggers_replace_group(a.group, std::nullopt, true);
}

void add_entry(HubState& hub, ActionObject& a) {
    TRACE(3, "Action = Add Entry.");
    insert_contact(hub, a.name, a.number);
}

void add_grp(HubState& hub, ActionObject& a) {
    TRACE(3, "Action = Add Group.");
    if (a.group.empty()) {
        log_stderr("In group_name == 0\n");
        return;
    }
    group_add(hub.book, a.group);
    if (!a.number.empty()) {
        log_stderr("In number != 0\n");
        insert_contact(hub, a.name, a.number);
    }
    if (!a.name.empty()) {
        log_stderr("In name != 0\n");
        std::string key = a.name;
        if (hub.book.sort_by_number()) {
            key = a.number;
            if (key.empty()) key = first_match(hub, TMP_NUM_FILE, false, a.name).value_or(std::string());
        }
        if (key.empty() || !group_add_key(hub.book, a.group, key))
            TRACE(3, "Contact not added to group [%s]: [%s]", a.group.c_str(), hub.book.result_text.c_str());
    }
    log_stderr("%s() - Group Name - %s; Name - %s; Number - %s - %s\n", __func__, a.group.c_str(), a.name.c_str(),
               a.number.c_str(), hub.book.result_text.c_str());
}

void add_preconf_sms(HubState&, ActionObject& a) {
    TRACE(3, "Action = Add preconfigured sms.");
    const std::string reply =
        addressbook::preconf_add("enc=" + std::to_string(a.trigger_encoding), a.text, addressbook::NULL_LIST);
    TRACE(3, "preconf_add: [%s]", reply.c_str());
}

int set_clock_with_system_call(std::time_t t) {
    const timespec ts{t, 0};
    return ::clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : errno;
}

void set_time_from_sms(HubState& hub, ActionObject&) {
    const auto t = time_from_stamp(hub.clock_date, hub.clock_time);
    if (!t) {
        TRACE(3, "Action = Set time from sms. Invalid time stamp: date:[%s], time:[%s]", hub.clock_date.c_str(),
              hub.clock_time.c_str());
        return;
    }
    std::tm local{};
    localtime_r(&*t, &local);
    TRACE(3, "Action = Set time from sms. Setting the clock to %04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const int error = hub.set_system_clock ? hub.set_system_clock(*t) : set_clock_with_system_call(*t);
    if (error != 0)
        TRACE(2, "Setting the clock failed: errno:%d, err:[%s]", error, std::strerror(error));
    hub.clock_set_from_message = true;
    // The time client is not needed any more.
    itimerval none{};
    ::setitimer(ITIMER_REAL, &none, nullptr);
}

void update_api_status(HubState& hub, ActionObject& a) {
    if (a.api_state == -1) return;
    const auto id = static_cast<std::uint32_t>(std::strtoul(a.api_id.c_str(), nullptr, 10));
    update_api_stat(hub, id, a.api_state);
    if (a.api_state == 0) {
        char text[16];
        (void)std::snprintf(text, sizeof text, "%u", id);
        cli_set_option(hub.at(settings::LAST_DONE.file).c_str(), settings::LAST_DONE.key, text);
    }
}

using Handler = void (*)(HubState&, ActionObject&);
constexpr Handler HANDLERS[] = {build_trigger, del_entry, del_grp,           add_entry, add_grp,   add_preconf_sms,
                                set_time_from_sms, do_nothing, update_api_status, del_number, del_name};

}  // namespace

bool sender_digits_match(std::string_view authorised, std::string_view sender) {
    const std::string wanted = digits_of(authorised);
    const std::string got = digits_of(sender);
    TRACE(5, "Compare auth number: [%s] to sender number: [%s]", wanted.c_str(), got.c_str());
    return !got.empty() && got == wanted;
}

int authenticate_sender(int code, const std::optional<TriggerEntry>& entry, std::string_view sender) {
    if (code == ACTION_SEND_JOB || code == ACTION_SET_TIME || code == ACTION_NONE) return code;
    if (!entry || !entry->auth_flag.starts_with(AUTH_REQUIRED)) return code;
    const auto records = addressbook::read_records(trigger_files().authlist);
    if (!records) return ACTION_NONE;
    for (const auto& body : *records) {
        const auto fields = addressbook::record_fields(body);
        if (fields.size() >= 2 && sender_digits_match(fields[1], sender)) return code;
    }
    return ACTION_NONE;
}

int authenticate_sender_bcast_trg(std::string_view flag, std::string_view senders, std::string_view sender) {
    if (flag.starts_with(OPEN_TRIGGER)) return 0;
    if (!flag.starts_with(AUTH_REQUIRED)) return ACTION_NONE;
    const auto items = addressbook::list_elements(std::string(senders));
    for (std::size_t i = 1; i < items.size(); i += 2)
        if (sender_digits_match(items[i], sender)) return 0;
    return ACTION_NONE;
}

std::optional<TriggerEntry> get_trigger_entry_from_file(const std::string& name, int encoding) {
    TRACE(5, "(trigname:[%s], buff:[], enc_type:%d), DELIM:[%s]", name.c_str(), encoding, FIELD_DELIM);
    if (name.empty()) return std::nullopt;  // an empty word is no trigger
    bool missing = false;
    if (auto e = search_file(trigger_files().ctrl, false, name, encoding, missing)) return e;
    if (missing) return std::nullopt;
    if (auto e = search_file(trigger_files().broadcast, true, name, encoding, missing)) return e;
    TRACE(5, "End of function. Returning NULL.");
    return std::nullopt;
}

std::optional<std::time_t> time_from_stamp(std::string_view date, std::string_view time) {
    auto two = [](std::string_view s, std::size_t at, int& out) {
        if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
            !std::isdigit(static_cast<unsigned char>(s[at + 1])))
            return false;
        out = (s[at] - '0') * 10 + (s[at + 1] - '0');
        return true;
    };
    date = cut_at_nul(date);
    time = cut_at_nul(time);
    int yy, mo, dd, hh, mi, ss;
    if (date.size() != 8 || date[2] != '/' || date[5] != '/' || !two(date, 0, yy) || !two(date, 3, mo) ||
        !two(date, 6, dd))
        return std::nullopt;
    if (time.size() < 8 || time[2] != ':' || time[5] != ':' || !two(time, 0, hh) || !two(time, 3, mi) ||
        !two(time, 6, ss) || (time.size() > 8 && time[8] != '+' && time[8] != '-'))
        return std::nullopt;
    static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = 2000 + yy;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (mo < 1 || mo > 12 || dd < 1 || dd > days[mo - 1] || (mo == 2 && dd == 29 && !leap) || hh > 23 || mi > 59 ||
        ss > 59)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = dd;
    tm.tm_hour = hh;
    tm.tm_min = mi;
    tm.tm_sec = ss;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

void update_trig_file(HubState& hub, int code) {
    const std::string path = hub.at(TRIG_STAT_FILE);
    unsigned char counters[4 * TRIG_STAT_COUNTERS] = {};
    if (FilePtr in{std::fopen(path.c_str(), "rb"), &std::fclose}) {
        if (std::fread(counters, 1, sizeof counters, in.get()) != sizeof counters) std::memset(counters, 0, sizeof counters);
    }
    unsigned char* which = counters + (code == ACTION_SEND_JOB ? 0 : 4);
    put_i32(which, get_i32(which) + 1);
    FilePtr out{std::fopen(path.c_str(), "w"), &std::fclose};
    if (!out || std::fwrite(counters, 1, sizeof counters, out.get()) != sizeof counters)
        TRACE(2, "cannot write [%s]", path.c_str());
}

namespace {

// "api <id> <state>": an API message's outcome from the driver.
ActionObject parse_api_status(std::string_view text) {
    ActionObject a;
    std::string_view rest = cut_at_nul(text.substr(4));
    auto word = [&rest] {
        const auto start = rest.find_first_not_of(' ');
        rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
        const auto end = rest.find(' ');
        const std::string_view w = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        return w;
    };
    a.api_id = std::string(word());
    a.api_state = leading_int(word());
    // The id names a record position; only a decimal number will do.
    if (a.api_id.empty() || digits_of(a.api_id) != a.api_id) return a;
    a.code = ACTION_API_STATUS;
    return a;
}

// A received message as the driver hands it over (modem, encoding,
// sender, text), or an API request (the same without the modem).
struct TriggerMessage {
    int modem_index = 0;
    int encoding = 0;
    std::string sender;
    std::string sms;
};

TriggerMessage parse_trigger_message(HubState& hub, std::string_view text, int source, const JobName* api_job) {
    TriggerMessage m;
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : 0; };
    if (source == TRIGGER_FROM_MDMLINK) {
        const unsigned char c = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
        m.modem_index = c < '0' ? c : c - '0';
        TRACE_FROM("getactionobject", 5, "Parsed modem_index: %d", m.modem_index);
        if (m.modem_index > MAX_MODEM_INDEX) TRACE_FROM("getactionobject", 5, "Invalid modem index");
        m.encoding = text.size() > 1 ? digit(text[1]) : 0;
        hub.current_user = DEFAULT_USER;
        m.sender = field_at(text, 2, SENDER_FIELD_SIZE);
        m.sms = field_at(text, 52, TRIGGER_TEXT_MAX);
    } else {
        m.encoding = text.empty() ? 0 : digit(text[0]);
        m.sender = field_at(text, 1, SENDER_FIELD_SIZE);
        m.sms = field_at(text, 51, TRIGGER_TEXT_MAX);
        if (api_job) m.modem_index = api_job->modem_index;
    }
    return m;
}

// The sender's right to the trigger's action; ACTION_NONE when refused.
// An API request's category must fit the trigger: broadcast or action.
int authorised_code(HubState& hub, int code, const std::optional<TriggerEntry>& entry, const TriggerMessage& m,
                    const std::string& sender_field, const std::string& word, int source) {
    const int sender_value = leading_int(m.sender);
    if (source == TRIGGER_FROM_MDMLINK || sender_value > 3) return authenticate_sender(code, entry, m.sender);
    if (sender_value == API_CAT_BCAST && code != ACTION_SEND_JOB) {
        bump_sms_stat(hub, SMS_STAT_WRONG_CATEGORY);
        TRACE_FROM("getactionobject", 3, "API broadcast request names no broadcast trigger: [%s]", word.c_str());
        return ACTION_NONE;
    }
    if (sender_value == API_CAT_ACTION && code == ACTION_SEND_JOB) {
        bump_sms_stat(hub, SMS_STAT_WRONG_CATEGORY);
        bump_sms_stat(hub, SMS_STAT_BCAST_AS_ACTION);
        TRACE_FROM("getactionobject", 3, "API action request names a broadcast trigger: [%s]", word.c_str());
        return ACTION_NONE;
    }
    return authenticate_sender(code, entry, sender_field);
}

// A broadcast trigger becomes a job when complete and the sender is one of
// its senders.
void build_broadcast(ActionObject& a, const TriggerEntry& entry, const TriggerMessage& m,
                     const std::string& sender_field, const std::string& word, int source, const JobName* api_job) {
    if (!entry.complete) {
        TRACE_FROM("getactionobject", 3, "Broadcast trigger [%s] lacks its message, groups or senders.", word.c_str());
        a.code = ACTION_NONE;
        return;
    }
    const std::string& check_sender = source == TRIGGER_FROM_MDMLINK ? m.sender : sender_field;
    a.code = authenticate_sender_bcast_trg(entry.restricted, entry.senders, check_sender);
    log_stderr("\ndebug: %s: %d: %s: After authenticate_sender_bcast_trg() group_name:%d:[%s], action:%d, "
               "modem_index:%d\n",
               "messageprocessor", __LINE__, "getactionobject", static_cast<int>(entry.groups.size()),
               entry.groups.c_str(), a.code, m.modem_index);
    if (a.code != ACTION_SEND_JOB) {
        write_faillog(m.modem_index, check_sender);
        return;
    }
    BroadcastJob job;
    job.message_id = api_job ? api_job->message_id : 0;
    job.modem_index = static_cast<std::uint8_t>(m.modem_index);
    job.encoding = entry.encoding;
    job.priority = entry.priority;
    job.text = entry.message;
    job.text_length = static_cast<std::int32_t>(job.text.size());
    job.sender = sender_field.substr(0, BROADCAST_SENDER_SIZE);
    job.recipient_list = entry.groups;
    a.broadcast = std::move(job);
}

// The action's own fields, read from the text after the trigger word.
void build_action(HubState& hub, ActionObject& a, const std::optional<TriggerEntry>& entry, const TriggerMessage& m,
                  std::string_view rest) {
    switch (a.code) {
        case ACTION_DEL_ENTRY: parse_delete_entry(a, rest, m.encoding, m.sender); break;
        case ACTION_DEL_GROUP: {
            const auto group = decoded(line_of(rest), m.encoding);
            if (!group || group->empty()) {
                a.code = ACTION_NONE;
                break;
            }
            a.group = *group;
            break;
        }
        case ACTION_ADD_ENTRY: parse_add_entry(a, rest, m.encoding, m.sender); break;
        case ACTION_ADD_GROUP: parse_add_group(a, rest, m.encoding); break;
        case ACTION_ADD_PRECONF: parse_preconf(a, rest, m.encoding, entry->encoding); break;
        case ACTION_SET_TIME:
            if (hub.clock_set_from_message || !loop_back_sender_allowed(hub, m.modem_index, m.sender))
                a.code = ACTION_NONE;
            break;
        default: break;
    }
}

}  // namespace

ActionObject getactionobject(HubState& hub, std::string_view text, int source, const JobName* api_job) {
    if (text.starts_with("api ")) return parse_api_status(text);

    TriggerMessage m = parse_trigger_message(hub, text, source, api_job);
    log_stderr("msghub sender_number - %s\n", m.sender.c_str());
    log_stderr("msghub sms_text - %s\n", m.sms.c_str());

    if (m.encoding >= 2) m.sms = replace_separator_groups(m.sms);

    // The trigger word ends at the first separator or the end of the line.
    const std::string& sms = m.sms;
    const auto sep = sms.find_first_of(":;\r\n");
    const std::string word = sms.substr(0, std::min(sep, TRIGGER_NAME_MAX));
    std::string_view rest;
    if (sep != std::string::npos && (sms[sep] == ':' || sms[sep] == ';')) rest = std::string_view(sms).substr(sep + 1);

    const auto entry = get_trigger_entry_from_file(word, m.encoding);
    // A word no record names acts only as the loop-back message: the bare
    // action words must not bypass the configured keywords and their checks.
    const int code = entry ? code_of_keyword(entry->keyword) : (word == KEYWORD_LOOP_BACK ? ACTION_SET_TIME : ACTION_NONE);

    // Senders of value 3 or less are API categories, or no number to copy.
    std::string sender_field = m.sender;
    if (leading_int(m.sender) <= 3 && !sender_field.empty()) sender_field[0] = '0';

    ActionObject a;
    a.code = authorised_code(hub, code, entry, m, sender_field, word, source);
    if (code != ACTION_NONE && a.code == ACTION_NONE && source == TRIGGER_FROM_MDMLINK)
        write_faillog(m.modem_index, m.sender);

    if (a.code == ACTION_SEND_JOB)
        build_broadcast(a, *entry, m, sender_field, word, source, api_job);
    else
        build_action(hub, a, entry, m, rest);
    return a;
}

int message_processor(HubState& hub, std::string_view text, int source, const JobName* api_job,
                      RequestContext* request) {
    const std::string shown(cut_at_nul(source == TRIGGER_FROM_MDMLINK && text.size() > 52 && !text.starts_with("api ")
                                           ? text.substr(52)
                                           : text));
    TRACE(5, "Send message to get action object. sms_text: [%s], address: %p", shown.c_str(),
          static_cast<const void*>(text.data()));
    ActionObject a = getactionobject(hub, text, source, api_job);
    TRACE(5, "action: %d", a.code);
    if (a.code != ACTION_SET_TIME && a.code != ACTION_NONE && a.code != ACTION_API_STATUS) {
        TRACE(5, "Call update_trig_file(%d)", a.code);
        update_trig_file(hub, a.code);
    }
    HANDLERS[a.code](hub, a);
    if (request) {
        request->job_line = a.job.job_line;
        request->parked = a.job.parked;
        request->nothing_built = a.job.nothing_built;
    }
    // A broadcast that found nobody built no job for the loop to send.
    if (a.code == ACTION_SEND_JOB && source == TRIGGER_FROM_MDMLINK && a.job.nothing_built) return ACTION_NONE;
    return a.code;
}

// ---- api2/api3 requests ---------------------------------------------------

int api_ProcessTrigs(HubState& hub, std::string_view payload) {
    payload = cut_at_nul(payload);
    TRACE(5, "(message:[%.*s])\n", static_cast<int>(std::min<std::size_t>(payload.size(), 300)), payload.data());
    int category = 0;
    if (payload.starts_with("send-sms api2 "))
        category = API_CAT_BCAST;
    else if (payload.starts_with("send-sms api3 "))
        category = API_CAT_ACTION;
    else
        return 0;
    std::string path(payload.substr(14));
    path.erase(path.find_last_not_of(" \r\n") + 1);
    if (!request_path_allowed(hub, path)) {
        TRACE(2, "request file outside %s refused: [%s]", REQUEST_DIR, path.c_str());
        return API_REQUEST_REFUSED;
    }
    const JobName job = read_job_name(path);
    FilePtr in(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!in) {
        ::unlink(path.c_str());
        return 1;
    }
    std::string content(REQUEST_TEXT_MAX, '\0');
    content.resize(std::fread(content.data(), 1, REQUEST_TEXT_MAX, in.get()));
    in.reset();
    content.resize(cut_at_nul(content).size());

    // User, encoding, length and the trigger text: the first three must
    // each end in their delimiter before the text's first NUL.
    std::vector<std::string_view> fields;
    std::string_view rest = content;
    for (int i = 0; i < 3; ++i) {
        const auto end = rest.find(REQUEST_FIELD_DELIM);
        if (end == std::string_view::npos) break;
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 3);
    }
    if (fields.size() < 3) {
        TRACE(2, "malformed request (fewer than four fields), dropped: [%s]", path.c_str());
        update_api_stat(hub, job.message_id, API_STATUS_BAD_REQUEST);
        ::unlink(path.c_str());
        return API_REQUEST_REFUSED;
    }
    fields.push_back(rest.substr(0, rest.find(REQUEST_FIELD_DELIM)));
    // The third field (the text length) is not needed: the trigger text
    // ends at its delimiter.
    hub.current_user = std::string(fields[0].substr(0, CURRENT_USER_MAX - 1));
    const int encoding = leading_int(fields[1]);

    std::string buffer(ACTION_BUFFER_SIZE, '\0');
    buffer[0] = static_cast<char>('0' + std::clamp(encoding, 0, 9));
    buffer[1] = static_cast<char>('0' + category);
    const std::string_view trigger = fields[3].substr(0, ACTION_BUFFER_SIZE - 51 - 1);
    std::memcpy(buffer.data() + 51, trigger.data(), trigger.size());
    TRACE(5, "(%s) Send message to message processor. buffer: [%s], TRIGGER_FROM_GUI\n",
          category == API_CAT_BCAST ? "API_CAT_BCAST" : "API_CAT_ACTION", buffer.c_str());
    RequestContext request;
    request.api = true;
    const int code = message_processor(hub, buffer, TRIGGER_FROM_GUI, &job, &request);

    if (category == API_CAT_BCAST) {
        if (code == ACTION_NONE) {
            update_api_stat(hub, job.message_id, API_STATUS_BROADCAST_REFUSED);
        } else if (request.nothing_built) {
            update_api_stat(hub, job.message_id, API_STATUS_BROADCAST_REFUSED);
        } else if (!request.parked) {
            update_api_stat(hub, job.message_id, API_STATUS_SENDING);
            const std::string line = "api " + request.job_line;
            if (send_to_driver(hub, std::string_view(line.c_str(), line.size() + 1), line.size() + 1))
                count_job_sent(hub);
        }
    } else {
        update_api_stat(hub, job.message_id, code == ACTION_NONE ? API_STATUS_ACTION_REFUSED : API_STATUS_DONE);
    }
    ::unlink(path.c_str());
    return 1;
}

}  // namespace gw::msghub
