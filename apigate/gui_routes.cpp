#include "gui_routes.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <unistd.h>
#include <variant>

#include "address_book.h"
#include "api_log.h"
#include "api_requests.h"
#include "api_server.h"
#include "gui_csv.h"
#include "gui_events.h"
#include "gui_files.h"
#include "gui_inbox.h"
#include "gui_records.h"
#include "gui_settings.h"
#include "json_reader.h"
#include "json_writer.h"
#include "settings.h"

namespace gw::apigate {

namespace {

constexpr long INBOX_START_MAX = 1000000;
constexpr std::size_t MAX_TRIGGER_GROUPS = 50;
constexpr std::size_t MAX_TRIGGER_SENDERS = 20;
constexpr const char* SUCCESS = "SUCCESS";
constexpr const char* EDIT_SUCCESS = "ERROR: SUCCESS";  // msghub puts "ERROR: " before every edit's reply
constexpr const char* TOTAL_ENTRIES = "get-sms total-entries phone_book^|^";

ApiError not_found() { return {404, "not_found", "no such endpoint"}; }
ApiError wrong_method(const char* allowed) { return {405, "method_not_allowed", std::string("use ") + allowed}; }
ApiError unavailable() { return {503, "unavailable", "msghub does not answer"}; }
ApiError refused() { return {502, "refused", "msghub refused the change"}; }
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }


std::variant<JsonValue, ApiError> object_body(std::string_view body, std::initializer_list<std::string_view> allowed) {
    auto parsed = parse_json(body);
    if (const auto* e = std::get_if<JsonError>(&parsed)) return ApiError{400, "invalid_json", e->message};
    JsonValue v = std::move(std::get<JsonValue>(parsed));
    if (v.kind != JsonKind::object) return ApiError{400, "invalid_json", "the body must be a JSON object"};
    for (const auto& m : v.members) {
        bool ok = false;
        for (auto a : allowed) ok = ok || m.key == a;
        if (!ok) return ApiError{400, "unknown_field", "unknown field " + m.key};
    }
    return v;
}

std::optional<ApiError> string_member(const JsonValue& o, const char* key, bool required, std::string& out) {
    const JsonValue* v = o.find(key);
    if (!v) return required ? std::optional<ApiError>(ApiError{400, "missing_field", quoted(key) + " is needed"})
                            : std::nullopt;
    if (v->kind != JsonKind::string) return ApiError{400, "invalid_value", quoted(key) + " must be a string"};
    out = v->text;
    return std::nullopt;
}

std::optional<ApiError> group_list(const JsonValue& o, std::vector<std::string>& out) {
    const JsonValue* v = o.find("groups");
    if (!v) return std::nullopt;
    if (v->kind != JsonKind::array || v->elements.size() > MAX_TRIGGER_GROUPS)
        return ApiError{400, "invalid_value", "\"groups\" must be a list of at most 50 group names"};
    for (std::size_t i = 0; i < v->elements.size(); ++i) {
        const JsonValue& g = v->elements[i];
        const std::string field = "groups[" + std::to_string(i) + "]";
        if (g.kind != JsonKind::string) return ApiError{400, "invalid_value", quoted(field) + " must be a string"};
        if (auto e = validate_group_name(g.text, field)) return e;
        out.push_back(g.text);
    }
    return std::nullopt;
}

std::optional<ApiError> contact_ref(const JsonValue& o, const std::string& prefix, ContactRef& out) {
    if (auto e = string_member(o, "name", true, out.name)) return e;
    if (auto e = string_member(o, "number", true, out.number)) return e;
    if (auto e = validate_name(out.name, prefix + "name")) return e;
    return validate_number(out.number, prefix + "number");
}

std::optional<ApiError> sender_list(const JsonValue& o, std::vector<ContactRef>& out) {
    const JsonValue* v = o.find("senders");
    if (!v) return std::nullopt;
    if (v->kind != JsonKind::array || v->elements.size() > MAX_TRIGGER_SENDERS)
        return ApiError{400, "invalid_value", "\"senders\" must be a list of at most 20 senders"};
    for (std::size_t i = 0; i < v->elements.size(); ++i) {
        const JsonValue& s = v->elements[i];
        const std::string field = "senders[" + std::to_string(i) + "].";
        if (s.kind != JsonKind::object) return ApiError{400, "invalid_value", "each sender is {\"name\",\"number\"}"};
        for (const auto& m : s.members)
            if (m.key != "name" && m.key != "number") return ApiError{400, "unknown_field", "unknown field " + field + m.key};
        ContactRef ref;
        if (auto e = contact_ref(s, field, ref)) return e;
        out.push_back(std::move(ref));
    }
    return std::nullopt;
}

std::variant<BroadcastTrigger, ApiError> decode_broadcast(std::string_view body) {
    auto parsed = object_body(body, {"keyword", "message", "priority", "groups", "senders"});
    if (auto* e = std::get_if<ApiError>(&parsed)) return *e;
    const JsonValue& o = std::get<JsonValue>(parsed);
    BroadcastTrigger t;
    if (auto e = string_member(o, "keyword", true, t.keyword)) return *e;
    if (auto e = validate_text(t.keyword, "keyword", MAX_KEYWORD)) return *e;
    if (auto e = string_member(o, "message", true, t.message)) return *e;
    if (auto e = validate_text(t.message, "message", MAX_TRIGGER_TEXT)) return *e;
    if (const JsonValue* p = o.find("priority")) {
        if (p->kind != JsonKind::number || !p->is_integer || p->integer < 1 || p->integer > 3)
            return ApiError{400, "invalid_value", "\"priority\" must be 1, 2 or 3"};
        t.priority = static_cast<int>(p->integer);
    }
    if (auto e = group_list(o, t.groups)) return *e;
    if (auto e = sender_list(o, t.senders)) return *e;
    return t;
}

std::variant<Preconf, ApiError> decode_preconf(std::string_view body) {
    auto parsed = object_body(body, {"message", "groups"});
    if (auto* e = std::get_if<ApiError>(&parsed)) return *e;
    const JsonValue& o = std::get<JsonValue>(parsed);
    Preconf p;
    if (auto e = string_member(o, "message", true, p.message)) return *e;
    if (auto e = validate_text(p.message, "message", MAX_TRIGGER_TEXT)) return *e;
    if (auto e = group_list(o, p.groups)) return *e;
    return p;
}

std::variant<ContactRef, ApiError> decode_pair(std::string_view body) {
    auto parsed = object_body(body, {"name", "number"});
    if (auto* e = std::get_if<ApiError>(&parsed)) return *e;
    ContactRef ref;
    if (auto e = contact_ref(std::get<JsonValue>(parsed), "", ref)) return *e;
    return ref;
}

// A record number of the path: 1 to the records there are.
std::optional<long> record_number(const std::string& text, std::size_t count) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || static_cast<std::size_t>(n) > count) return std::nullopt;
    return n;
}

bool same_name_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// A trigger file whose records the GUI adds, edits and deletes by number.
template <class T>
struct RecordKind {
    const char* type;  // the GUI commands' type word
    const char* path;
    std::size_t max;
    const char* full;     // the refusal when the file holds max records
    const char* missing;  // the refusal of a number the file does not hold
    std::variant<T, ApiError> (*decode)(std::string_view body);
    std::string (*fields)(const T&);
};

const RecordKind<BroadcastTrigger> BROADCASTS{"sms",
                                              settings::TRIGGER_BROADCAST_FILE,
                                              MAX_BROADCAST_TRIGGERS,
                                              "there are 100 broadcast triggers already",
                                              "no such trigger",
                                              decode_broadcast,
                                              broadcast_command_fields};
const RecordKind<Preconf> PRECONFS{"preconf_sms",
                                   settings::PRECONF_SMS_FILE,
                                   MAX_PRECONF,
                                   "there are 100 preconfigured messages already",
                                   "no such preconfigured message",
                                   decode_preconf,
                                   preconf_command_fields};

std::string auth_list_fields(const ContactRef& ref) { return ref.name + "^|^" + ref.number + "^|^"; }

}  // namespace

struct GuiApi::Impl {
    GuiConfig config;
    HubLink& hub;
    std::mutex& backend;
    InboxDisplay inbox;

    Impl(GuiConfig c, HubLink& h, std::mutex& m)
        : config(std::move(c)), hub(h), backend(m), inbox(config.root, config.inbox_timeout_ms) {}

    const std::string& root() const { return config.root; }

    // Callers hold the lock.
    std::optional<std::string> ask(const std::string& command) {
        const auto reply = hub.request(command);
        if (!reply) API_TRACE(2, "no reply from msghub to a GUI command");
        return reply;
    }

    gwctl::Options log_options() const {
        gwctl::Options o;
        o.root = root();
        o.stats_wait_ms = config.stats_wait_ms;
        if (const auto v = settings_value(root() + API_SERVER_CONF, API_EVENT_LOG.key); v && !v->empty())
            o.log_file = root() + *v;
        return o;
    }

    // ---- status, inbox, events

    HttpResponse dashboard(const HttpRequest& r) {
        if (auto e = only_params(r, {})) return error_response(*e);
        // Reads files and signals the driver only: no exchange to serialise.
        const gwctl::Status st = gwctl::gather_status(log_options(), config.probe);
        return json_response(200, gwctl::format_json(st));
    }

    HttpResponse inbox_page(const HttpRequest& r) {
        if (auto e = only_params(r, {"start"})) return error_response(*e);
        ApiError error;
        const auto start_text = query_value(r.query, "start", &error);
        if (!error.code.empty()) return error_response(error);
        long start = 1;
        if (start_text) {
            bool ok = !start_text->empty() && start_text->size() <= 7;
            long v = 0;
            for (char c : *start_text) {
                ok = ok && c >= '0' && c <= '9';
                v = v * 10 + (c - '0');
            }
            if (!ok || v < 1 || v > INBOX_START_MAX)
                return error_response({400, "invalid_parameter", "start must be a number from 1 to 1000000"});
            start = v;
        }
        std::optional<DisplayPage> page;
        {
            std::lock_guard lock(backend);
            page = inbox.page(start);
        }
        if (!page) return error_response({503, "unavailable", "the inbox does not answer"});
        JsonWriter w;
        w.begin_object().key("total").value(page->total).key("start").value(start).key("messages").begin_array();
        for (const auto& m : page->messages) w.raw(displayed_message_json(m));
        w.end_array().end_object();
        return json_response(200, w.text());
    }

    HttpResponse inbox_clear(const HttpRequest& r) {
        if (auto e = only_params(r, {})) return error_response(*e);
        bool sent;
        {
            std::lock_guard lock(backend);
            sent = inbox.clear();
        }
        if (!sent) return error_response({503, "unavailable", "the inbox does not answer"});
        API_TRACE(3, "inbox of modem %d cleared from the GUI", INBOX_MODEM);
        return json_response(200, R"({"cleared":true})");
    }

    HttpResponse events(const HttpRequest& r) {
        if (auto e = only_params(r, {"kind", "q", "limit"})) return error_response(*e);
        ApiError error;
        EventFilter filter;
        const auto kind = query_value(r.query, "kind", &error);
        if (!error.code.empty()) return error_response(error);
        if (kind && *kind != "all") {
            if (*kind == "sent") filter.kind = EventKind::sent;
            else if (*kind == "failed") filter.kind = EventKind::failed;
            else if (*kind == "received") filter.kind = EventKind::received;
            else return error_response({400, "invalid_parameter", "kind must be sent, failed, received or all"});
        }
        const auto q = query_value(r.query, "q", &error);
        if (!error.code.empty()) return error_response(error);
        if (q) {
            if (q->size() > EVENT_QUERY_MAX) return error_response({400, "invalid_parameter", "q is too long"});
            filter.query = *q;
        }
        const auto limit = query_value(r.query, "limit", &error);
        if (!error.code.empty()) return error_response(error);
        if (limit) {
            bool ok = !limit->empty() && limit->size() <= 4;
            int v = 0;
            for (char c : *limit) {
                ok = ok && c >= '0' && c <= '9';
                v = v * 10 + (c - '0');
            }
            if (!ok || v < 1 || v > EVENTS_MAX)
                return error_response({400, "invalid_parameter", "limit must be a number from 1 to 1000"});
            filter.limit = v;
        }
        std::string source;
        const auto text = gwctl::read_log_text(log_options(), config.probe, source);
        if (!text) return json_response(200, R"({"entries":[]})");
        return json_response(200, events_json(recent_events(gwctl::parse_log(*text), filter)));
    }

    // ---- CSV

    HttpResponse export_csv(const HttpRequest& r) {
        if (auto e = only_params(r, {})) return error_response(*e);
        std::optional<std::string> text;
        {
            std::lock_guard lock(backend);
            const auto reply = ask(CSV_EXPORT_COMMAND);
            if (!reply) return error_response(unavailable());
            if (*reply != CSV_EXPORT_FILE) return error_response(refused());
            text = read_small_file(root() + CSV_EXPORT_FILE, RESPONSE_FILE_MAX);
        }
        if (!text) return error_response({502, "refused", "the export file could not be read"});
        HttpResponse res;
        res.status = 200;
        res.body = std::move(*text);
        res.headers.emplace_back("Content-Type", "text/csv; charset=utf-8");
        res.headers.emplace_back("Content-Disposition", "attachment; filename=\"contacts.csv\"");
        return res;
    }

    std::optional<long> contact_total() {
        const auto reply = ask(TOTAL_ENTRIES);
        if (!reply || reply->empty() || reply->size() > 9) return std::nullopt;
        long n = 0;
        for (char c : *reply) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        return n;
    }

    HttpResponse import_csv(const HttpRequest& r) {
        if (auto e = only_params(r, {})) return error_response(*e);
        const auto decoded = decode_csv_import(r.body);
        if (const auto* e = std::get_if<ApiError>(&decoded)) return error_response(*e);
        const auto contacts = csv_contacts(std::get<CsvImportRequest>(decoded));
        if (const auto* e = std::get_if<ApiError>(&contacts)) return error_response(*e);
        const auto& list = std::get<std::vector<Contact>>(contacts);
        if (list.empty()) return error_response({400, "invalid_csv", "the CSV holds no contacts"});

        std::lock_guard lock(backend);
        const auto before = contact_total();
        if (!before) return error_response(unavailable());
        ::unlink((root() + CSV_EMPTY_MARKER).c_str());
        ::unlink((root() + CSV_SPACE_MARKER).c_str());
        if (!replace_file_safely(root() + CSV_FORMAT_FILE, CSV_FORMAT_TEXT) ||
            !replace_file_safely(root() + CSV_IMPORT_FILE, import_file_text(list)))
            return error_response({500, "write_failed", "the import file could not be written"});
        if (!ask(CSV_IMPORT_COMMAND)) return error_response(unavailable());
        if (::access((root() + CSV_EMPTY_MARKER).c_str(), F_OK) == 0 ||
            ::access((root() + CSV_SPACE_MARKER).c_str(), F_OK) == 0)
            return error_response({422, "import_refused", "msghub refused the file: a name or number is empty or starts with a blank"});
        const auto after = contact_total();
        if (!after) return error_response(unavailable());
        // Saved like every other change of the book.
        if (ask(SAVE_ADDRESS_BOOK) != std::optional<std::string>(SUCCESS))
            API_TRACE(2, "address book not saved after the CSV import");
        const long imported = std::max(0L, *after - *before);
        const long rejected = std::max(0L, static_cast<long>(list.size()) - imported);
        API_TRACE(3, "CSV import: %ld contact(s) added, %ld not", imported, rejected);
        JsonWriter w;
        w.begin_object().key("imported").value(imported).key("rejected").value(rejected).end_object();
        return json_response(200, w.text());
    }

    // ---- trigger files

    // The records of one file, asked for by its GUI type word; the caller
    // holds the lock.
    std::variant<RecordFile, ApiError> records(const char* type, const char* expected_path) {
        const auto reply = ask(std::string("get-sms trigger ") + type + "^|^");
        if (!reply) return unavailable();
        if (*reply != expected_path) return refused();
        auto text = read_small_file(root() + expected_path, RECORD_FILE_MAX);
        // A fresh gateway has none of these files, and msghub adds records
        // only to a file that exists: start it empty.
        if (!text && errno == ENOENT) {
            const int fd = ::open((root() + expected_path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
            if (fd >= 0 || errno == EEXIST) text = read_small_file(root() + expected_path, RECORD_FILE_MAX);
        }
        if (!text) return ApiError{502, "refused", "the file could not be read"};
        RecordFile f = parse_record_file(*text);
        if (f.truncated) API_TRACE(2, "%s: reading stopped at a broken record", expected_path);
        return f;
    }

    template <class Write>
    HttpResponse list(const char* type, const char* path, const char* key, Write write) {
        std::variant<RecordFile, ApiError> f;
        {
            std::lock_guard lock(backend);
            f = records(type, path);
        }
        if (const auto* e = std::get_if<ApiError>(&f)) return error_response(*e);
        JsonWriter w;
        w.begin_object().key(key).begin_array();
        long id = 0;
        for (const auto& rec : std::get<RecordFile>(f).records) w.raw(write(rec, ++id));
        w.end_array().end_object();
        return json_response(200, w.text());
    }

    // A change's reply: success, a duplicate (409), or a refusal.
    static HttpResponse change_answer(const std::optional<std::string>& reply, const std::string& success, int status,
                                      const std::string& body) {
        if (!reply) return error_response(unavailable());
        if (*reply == success) return json_response(status, body);
        if (reply->find("already exists") != std::string::npos || reply->find("Already Exists") != std::string::npos ||
            reply->find("exceeded max limit") != std::string::npos)
            return error_response({409, "conflict", "msghub: " + *reply});
        return error_response(refused());
    }

    HttpResponse list_triggers() {
        std::variant<RecordFile, ApiError> b, a;
        {
            std::lock_guard lock(backend);
            b = records("sms", settings::TRIGGER_BROADCAST_FILE);
            if (!std::holds_alternative<ApiError>(b)) a = records("ctrl_data", settings::TRIGGER_CTRL_FILE);
        }
        if (const auto* e = std::get_if<ApiError>(&b)) return error_response(*e);
        if (const auto* e = std::get_if<ApiError>(&a)) return error_response(*e);
        JsonWriter w;
        w.begin_object().key("triggers").begin_array();
        long id = 0;
        for (const auto& rec : std::get<RecordFile>(b).records) w.raw(broadcast_json(rec, ++id));
        w.end_array().key("actions").begin_array();
        for (const auto& rec : std::get<RecordFile>(a).records) w.raw(action_json(rec));
        w.end_array().end_object();
        return json_response(200, w.text());
    }

    // PUT triggers/actions/{action}
    HttpResponse put_action(const HttpRequest& r, const std::string& action) {
        if (r.method != "PUT") return error_response(wrong_method("PUT"));
        if (!known_action(action)) return error_response({404, "not_found", "no such action"});
        auto parsed = object_body(r.body, {"keyword", "authenticate"});
        if (const auto* e = std::get_if<ApiError>(&parsed)) return error_response(*e);
        const JsonValue& o = std::get<JsonValue>(parsed);
        ActionTrigger a;
        a.action = action;
        if (auto e = string_member(o, "keyword", true, a.keyword)) return error_response(*e);
        if (auto e = validate_text(a.keyword, "keyword", MAX_KEYWORD)) return error_response(*e);
        if (const JsonValue* v = o.find("authenticate")) {
            if (v->kind != JsonKind::boolean) return error_response({400, "invalid_value", "\"authenticate\" must be true or false"});
            a.authenticate = v->boolean;
        }
        std::lock_guard lock(backend);
        return change_answer(ask("edit-sms trigger ctrl_data " + action_command_fields(a)), EDIT_SUCCESS, 200,
                             action_json({"", a.keyword, a.action, a.authenticate ? "YES" : "NO"}));
    }

    // POST of a new record.
    template <class T>
    HttpResponse add_record(const HttpRequest& r, const RecordKind<T>& kind) {
        const auto t = kind.decode(r.body);
        if (const auto* e = std::get_if<ApiError>(&t)) return error_response(*e);
        std::lock_guard lock(backend);
        const auto f = records(kind.type, kind.path);
        if (const auto* e = std::get_if<ApiError>(&f)) return error_response(*e);
        if (std::get<RecordFile>(f).records.size() >= kind.max) return error_response({409, "full", kind.full});
        return change_answer(ask(std::string("add-sms trigger ") + kind.type + " " + kind.fields(std::get<T>(t))),
                             SUCCESS, 201, R"({"added":true})");
    }

    // PUT or DELETE of the record numbered index.
    template <class T>
    HttpResponse change_record(const HttpRequest& r, const RecordKind<T>& kind, const std::string& index) {
        if (r.method != "PUT" && r.method != "DELETE") return error_response(wrong_method("PUT or DELETE"));
        std::variant<T, ApiError> t;
        if (r.method == "PUT") {
            t = kind.decode(r.body);
            if (const auto* e = std::get_if<ApiError>(&t)) return error_response(*e);
        }
        std::lock_guard lock(backend);
        const auto f = records(kind.type, kind.path);
        if (const auto* e = std::get_if<ApiError>(&f)) return error_response(*e);
        const auto n = record_number(index, std::get<RecordFile>(f).records.size());
        if (!n) return error_response({404, "not_found", kind.missing});
        const std::string numbered = std::string(kind.type) + " " + std::to_string(*n) + "^|^";
        if (r.method == "DELETE")
            return change_answer(ask("del-sms trigger " + numbered), SUCCESS, 200, R"({"deleted":true})");
        return change_answer(ask("edit-sms trigger " + numbered + kind.fields(std::get<T>(t))), EDIT_SUCCESS, 200,
                             R"({"changed":true})");
    }

    HttpResponse triggers(const HttpRequest& r, const std::vector<std::string>& seg) {
        if (auto e = only_params(r, {})) return error_response(*e);
        if (seg.size() == 1 && r.method == "GET") return list_triggers();
        if (seg.size() == 3 && seg[1] == "actions") return put_action(r, seg[2]);
        if (seg.size() == 1) {
            if (r.method != "POST") return error_response(wrong_method("GET or POST"));
            return add_record(r, BROADCASTS);
        }
        if (seg.size() != 2) return error_response(not_found());
        return change_record(r, BROADCASTS, seg[1]);
    }

    HttpResponse preconf(const HttpRequest& r, const std::vector<std::string>& seg) {
        if (auto e = only_params(r, {})) return error_response(*e);
        if (seg.size() == 1) {
            if (r.method == "GET")
                return list("preconf_sms", settings::PRECONF_SMS_FILE, "messages", preconf_json);
            if (r.method != "POST") return error_response(wrong_method("GET or POST"));
            return add_record(r, PRECONFS);
        }
        if (seg.size() != 2) return error_response(not_found());
        return change_record(r, PRECONFS, seg[1]);
    }

    // Whether the list holds the pair (name ignoring case, as msghub
    // compares); the caller holds the lock.
    std::variant<bool, ApiError> authorised_has(const ContactRef& ref) {
        const auto f = records("auth-list", settings::AUTHENTICATE_LIST_FILE);
        if (const auto* e = std::get_if<ApiError>(&f)) return *e;
        for (const auto& rec : std::get<RecordFile>(f).records)
            if (rec.size() >= 2 && same_name_nocase(rec[0], ref.name) && rec[1] == ref.number) return true;
        return false;
    }

    // The new pair first: when it is refused the old one stays. The
    // caller holds the lock.
    HttpResponse replace_authorised(const std::string& del, const ContactRef& updated) {
        HttpResponse added = change_answer(ask("add-sms trigger auth-list " + auth_list_fields(updated)), SUCCESS, 200,
                                           authorised_json({updated.name, updated.number}));
        if (added.status != 200) return added;
        const auto removed = ask(del);
        if (!removed) return error_response(unavailable());
        if (*removed != SUCCESS) return error_response(refused());
        return added;
    }

    // PUT or DELETE of the pair the query names.
    HttpResponse change_authorised(const HttpRequest& r) {
        if (auto e = only_params(r, {"name", "number"})) return error_response(*e);
        const auto named = query_contact_ref(r.query);
        if (const auto* e = std::get_if<ApiError>(&named)) return error_response(*e);
        const ContactRef& old = std::get<ContactRef>(named);
        std::optional<ContactRef> updated;
        if (r.method == "PUT") {
            const auto p = decode_pair(r.body);
            if (const auto* e = std::get_if<ApiError>(&p)) return error_response(*e);
            updated = std::get<ContactRef>(p);
        }
        std::lock_guard lock(backend);
        const auto has = authorised_has(old);
        if (const auto* e = std::get_if<ApiError>(&has)) return error_response(*e);
        if (!std::get<bool>(has)) return error_response({404, "not_found", "no such authorised sender"});
        const std::string del = "del-sms trigger auth-list " + auth_list_fields(old);
        if (!updated) return change_answer(ask(del), SUCCESS, 200, R"({"deleted":true})");
        return replace_authorised(del, *updated);
    }

    HttpResponse authorised(const HttpRequest& r) {
        if (r.method == "GET") {
            if (auto e = only_params(r, {})) return error_response(*e);
            return list("auth-list", settings::AUTHENTICATE_LIST_FILE, "senders",
                        [](const std::vector<std::string>& rec, long) { return authorised_json(rec); });
        }
        if (r.method == "POST") {
            if (auto e = only_params(r, {})) return error_response(*e);
            const auto p = decode_pair(r.body);
            if (const auto* e = std::get_if<ApiError>(&p)) return error_response(*e);
            const ContactRef& ref = std::get<ContactRef>(p);
            std::lock_guard lock(backend);
            return change_answer(ask("add-sms trigger auth-list " + auth_list_fields(ref)), SUCCESS, 201,
                                 authorised_json({ref.name, ref.number}));
        }
        if (r.method != "PUT" && r.method != "DELETE") return error_response(wrong_method("GET, POST, PUT or DELETE"));
        return change_authorised(r);
    }

    // ---- settings

    HttpResponse settings_route(const HttpRequest& r, const std::vector<std::string>& seg) {
        if (auto e = only_params(r, {})) return error_response(*e);
        if (seg.size() == 1) {
            if (r.method != "GET") return error_response(wrong_method("GET"));
            return json_response(200, settings_json(root()));
        }
        if (seg.size() != 2) return error_response(not_found());
        if (r.method != "PUT") return error_response(wrong_method("PUT"));
        std::lock_guard lock(backend);
        return put_settings(root(), seg[1], r.body, [this](const std::string& c) { return ask(c); });
    }

    // Endpoints of one method: the first segment, the second or none.
    struct Endpoint {
        const char* what;
        const char* sub;
        const char* method;
        HttpResponse (Impl::*answer)(const HttpRequest&);
    };
    static constexpr Endpoint ENDPOINTS[] = {
        {"dashboard", nullptr, "GET", &Impl::dashboard},  {"inbox", nullptr, "GET", &Impl::inbox_page},
        {"inbox", "clear", "POST", &Impl::inbox_clear},   {"events", nullptr, "GET", &Impl::events},
        {"contacts.csv", nullptr, "GET", &Impl::export_csv}, {"contacts", "import", "POST", &Impl::import_csv},
    };
};

GuiApi::GuiApi(GuiConfig config, HubLink& hub, std::mutex& backend)
    : impl_(std::make_unique<Impl>(std::move(config), hub, backend)) {}
GuiApi::~GuiApi() = default;

bool GuiApi::ready(std::string& why) const {
    if (impl_->inbox.bound()) return true;
    why = "bind the inbox display's reply socket " + impl_->root() + INBOX_GUI_REPLY_PATH;
    return false;
}

HttpResponse GuiApi::route(const HttpRequest& r, const std::vector<std::string>& seg) {
    Impl& s = *impl_;
    if (seg.empty()) return error_response(not_found());
    const std::string& what = seg[0];
    for (const Impl::Endpoint& e : Impl::ENDPOINTS) {
        const bool matches = e.sub ? seg.size() == 2 && seg[1] == e.sub : seg.size() == 1;
        if (what != e.what || !matches) continue;
        return r.method == e.method ? (s.*e.answer)(r) : error_response(wrong_method(e.method));
    }
    if (what == "triggers" && seg.size() <= 3) return s.triggers(r, seg);
    if (what == "preconf" && seg.size() <= 2) return s.preconf(r, seg);
    if (what == "authorised" && seg.size() == 1) return s.authorised(r);
    if (what == "settings" && seg.size() <= 2) return s.settings_route(r, seg);
    return error_response(not_found());
}

}  // namespace gw::apigate
