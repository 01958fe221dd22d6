#include "routes.h"

#include "hub_link.h"

#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "address_book.h"
#include "api_log.h"
#include "api_requests.h"
#include "api_send.h"
#include "api_status.h"
#include "delivery_status.h"
#include "hub_link.h"
#include "inbox_link.h"
#include "gui_routes.h"
#include "json_writer.h"
#include "status.h"

namespace gw::apigate {

namespace {

constexpr std::string_view PREFIX = "/api/v1/";

std::string iso_time(std::time_t t) {
    std::tm tm{};
    char buf[32] = "";
    if (t > 0 && gmtime_r(&t, &tm)) (void)std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Path segments after /api/v1/, each percent-decoded; false when one cannot be.
bool split_path(const std::string& path, std::vector<std::string>& out) {
    out.clear();
    if (path.compare(0, PREFIX.size(), PREFIX) != 0) return false;
    std::size_t pos = PREFIX.size();
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        std::string segment;
        if (!percent_decode(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos), segment))
            return false;
        out.push_back(segment);
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    if (!out.empty() && out.back().empty()) out.pop_back();  // a trailing slash
    return true;
}

ApiError not_found() { return {404, "not_found", "no such endpoint"}; }
ApiError wrong_method(const char* allowed) { return {405, "method_not_allowed", std::string("use ") + allowed}; }

template <class T>
const ApiError* as_error(const std::variant<T, ApiError>& v) {
    return std::get_if<ApiError>(&v);
}


// A body comes as JSON.
std::optional<ApiError> body_type(const HttpRequest& r) {
    if ((r.method != "POST" && r.method != "PUT") || r.body.empty()) return std::nullopt;
    const auto it = r.headers.find("content-type");
    const std::string type = it == r.headers.end() ? "" : it->second.substr(0, it->second.find(';'));
    if (type == "application/json") return std::nullopt;
    return ApiError{415, "unsupported_media_type", "send the body as application/json"};
}

// The Idempotency-Key header, when the request has one.
std::optional<ApiError> idempotency_key(const HttpRequest& r, std::optional<std::string>& out) {
    const auto it = r.headers.find("idempotency-key");
    if (it == r.headers.end()) return std::nullopt;
    const std::string& k = it->second;
    bool ok = !k.empty() && k.size() <= MAX_IDEMPOTENCY_KEY;
    for (unsigned char c : k) ok = ok && c > 0x20 && c < 0x7F;
    if (!ok) return ApiError{400, "invalid_idempotency_key", "Idempotency-Key is 1 to 64 visible ASCII characters"};
    out = k;
    return std::nullopt;
}

// Where the submitted message is, or why it is not.
HttpResponse send_answer(const SendOutcome& out) {
    JsonWriter w;
    if (out.kind == SendOutcome::Kind::queued || out.kind == SendOutcome::Kind::dispatched) {
        w.begin_object().key("id").value(static_cast<long long>(out.id))
            .key("state").value(out.kind == SendOutcome::Kind::queued ? "queued" : "dispatched").end_object();
        HttpResponse res = json_response(202, w.text());
        res.headers.emplace_back("Location", "/api/v1/messages/" + std::to_string(out.id));
        return res;
    }
    w.begin_object().key("error").begin_object().key("code").value(out.error.code)
        .key("message").value(out.error.message).end_object();
    if (out.id != 0) w.key("id").value(static_cast<long long>(out.id));
    w.end_object();
    return json_response(out.error.http_status, w.text());
}

void write_contact(JsonWriter& w, const Contact& c) {
    w.begin_object().key("name").value(c.name).key("number").value(c.number).key("description").value(c.description)
        .end_object();
}

}  // namespace

struct Api::Impl {
    ApiStore& store;
    std::string root;
    std::mutex backend;  // one exchange with msghub / inboxkeeper at a time
    HubLink hub;
    ApiStatusFile status;
    Sender sender;
    AddressBook book;
    InboxLink inbox;
    GuiApi gui;

    Impl(ApiStore& s, std::string r, int port)
        : store(s), root(std::move(r)), hub(port), status(root + "/var/config/api_stat.st"),
          sender(hub, status, root), book(hub, root), inbox(root), gui(GuiConfig{root}, hub, backend) {}

    std::variant<Paging, ApiError> paging(const HttpRequest& r, long default_start) {
        ApiError error;
        const auto start = query_value(r.query, "start", &error);
        if (!error.code.empty()) return error;
        const auto limit = query_value(r.query, "limit", &error);
        if (!error.code.empty()) return error;
        return parse_paging(start.value_or(""), limit.value_or(""), static_cast<int>(default_start));
    }

    // ---- messages

    // The kept answer to an earlier call with the key; the caller holds the lock.
    std::optional<HttpResponse> replay(const std::string& key_id, const std::string& idem, const std::string& body_hash,
                                       std::time_t now) {
        const auto kept = store.answer_for(key_id, idem, now);
        if (!kept) return std::nullopt;
        if (kept->request_hash != body_hash)
            return error_response({409, "idempotency_conflict", "this Idempotency-Key was used for another request"});
        HttpResponse replayed = json_response(kept->http_status, kept->body);
        replayed.headers.emplace_back("Idempotent-Replayed", "true");
        return replayed;
    }

    HttpResponse send(const HttpRequest& r, const std::string& key_id) {
        std::optional<std::string> idem;
        if (auto e = idempotency_key(r, idem)) return error_response(*e);
        const auto decoded = decode_send(r.body);
        if (const ApiError* e = as_error(decoded)) return error_response(*e);
        const SendRequest& request = std::get<SendRequest>(decoded);
        const std::string body_hash = sha256_hex(r.body);
        const std::time_t now = std::time(nullptr);

        // The whole check-send-record under the one lock: a retry racing the
        // first call waits for it and then finds its answer.
        std::lock_guard lock(backend);
        if (idem)
            if (auto replayed = replay(key_id, *idem, body_hash, now)) return std::move(*replayed);
        const SendOutcome out = sender.submit(request_file_text(request), request.priority, now);
        const HttpResponse res = send_answer(out);
        if (out.id != 0) {
            const int recipients = static_cast<int>(request.numbers.size() + request.contacts.size() + request.groups.size());
            if (!store.add_message({out.id, now, request.everybody ? 0 : recipients}, key_id))
                API_TRACE(2, "Could not record message %u", out.id);
        }
        // Answers that another try would repeat are kept; a 5xx may be a
        // passing fault, so a retry tries again.
        if (idem && res.status < 500 && !store.keep_answer(key_id, *idem, {res.status, res.body, body_hash}, now))
            API_TRACE(2, "Could not keep the answer for an idempotency key");
        API_TRACE(3, "Send request: message %u, HTTP %d", out.id, res.status);
        return res;
    }

    void write_status(JsonWriter& w, std::uint32_t id, const std::optional<ApiStatusRecord>& rec,
                      const std::optional<MessageInfo>& info,
                      const std::vector<dlr::RecipientStatus>* recipients = nullptr) {
        w.begin_object().key("id").value(static_cast<long long>(id));
        if (rec) {
            const StatusDescription view = describe_status(rec->status);
            w.key("state").value(view.state).key("status_code").value(rec->status);
            if (!view.reason.empty()) w.key("reason").value(view.reason);
            if (rec->updated > 0) w.key("updated").value(iso_time(rec->updated));
        } else {
            w.key("state").value("unknown");
        }
        if (info && info->created > 0) w.key("created").value(iso_time(info->created));
        if (recipients && !recipients->empty()) {
            w.key("recipients").begin_array();
            for (const dlr::RecipientStatus& r : *recipients) {
                w.begin_object().key("number").value(r.number).key("state").value(dlr::recipient_state_name(r.state));
                if (r.code >= 0) w.key("report_code").value(static_cast<long long>(r.code));
                w.key("reason").value(recipient_reason(r));
                if (r.updated > 0) w.key("updated").value(iso_time(static_cast<std::time_t>(r.updated)));
                w.end_object();
            }
            w.end_array();
        }
        w.end_object();
    }

    static std::string_view recipient_reason(const dlr::RecipientStatus& r) {
        switch (r.state) {
            case dlr::DLR_SENT: return "waiting for the delivery report";
            case dlr::DLR_NO_REPORT: return "no delivery report came in time";
            case dlr::DLR_FAILED: return "not sent";
            default: return r.code >= 0 ? dlr::tp_status(r.code).meaning : std::string_view("delivered");
        }
    }

    HttpResponse message_status(const std::string& id_text) {
        std::uint32_t id = 0;
        bool ok = !id_text.empty() && id_text.size() <= 10;
        unsigned long long v = 0;
        for (char c : id_text) {
            ok = ok && c >= '0' && c <= '9';
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (!ok || v == 0 || v > 0xFFFFFFFFull) return error_response({404, "not_found", "no such message"});
        id = static_cast<std::uint32_t>(v);
        std::optional<ApiStatusRecord> rec;
        {
            std::lock_guard lock(backend);
            rec = status.read(id);
        }
        const auto info = store.message(id);
        if (!rec && !info) return error_response({404, "not_found", "no such message"});
        const auto recipients = dlr::read_recipient_status(root + dlr::RECIPIENT_STATUS_FILE, id);
        JsonWriter w;
        write_status(w, id, rec, info, &recipients);
        return json_response(200, w.text());
    }

    HttpResponse list_messages(const HttpRequest& r) {
        if (auto e = only_params(r, {"start", "limit"})) return error_response(*e);
        const auto p = paging(r, 0);
        if (const ApiError* e = as_error(p)) return error_response(*e);
        const Paging& page = std::get<Paging>(p);
        const auto infos = store.messages(page.start, page.limit);
        JsonWriter w;
        w.begin_object().key("messages").begin_array();
        for (const MessageInfo& info : infos) {
            std::optional<ApiStatusRecord> rec;
            {
                std::lock_guard lock(backend);
                rec = status.read(info.id);
            }
            write_status(w, info.id, rec, info);
        }
        w.end_array().key("total").value(store.message_count()).key("start").value(page.start)
            .key("limit").value(page.limit).end_object();
        return json_response(200, w.text());
    }

    // ---- inbox

    HttpResponse inbox_count(const HttpRequest& r) {
        if (auto e = only_params(r, {"sender"})) return error_response(*e);
        ApiError error;
        InboxFilter filter;
        filter.sender = query_value(r.query, "sender", &error);
        if (!error.code.empty()) return error_response(error);
        if (filter.sender)
            if (auto e = validate_number(*filter.sender, "sender")) return error_response(*e);
        std::optional<long> count;
        {
            std::lock_guard lock(backend);
            count = inbox.unread_count(filter);
        }
        if (!count) return error_response({503, "unavailable", "the inbox does not answer"});
        JsonWriter w;
        w.begin_object().key("unread").value(*count).end_object();
        return json_response(200, w.text());
    }

    HttpResponse inbox_fetch(const HttpRequest& r) {
        const auto decoded = decode_fetch(r.body);
        if (const ApiError* e = as_error(decoded)) return error_response(*e);
        const FetchRequest& f = std::get<FetchRequest>(decoded);
        InboxFilter filter;
        if (!f.sender.empty()) filter.sender = f.sender;
        std::optional<std::vector<ReceivedMessage>> got;
        {
            std::lock_guard lock(backend);
            got = inbox.fetch(f.max, filter);
        }
        if (!got) return error_response({503, "unavailable", "the inbox does not answer"});
        JsonWriter w;
        w.begin_object().key("messages").begin_array();
        for (const ReceivedMessage& m : *got) w.raw(received_message_json(m));
        w.end_array().key("count").value(static_cast<long long>(got->size())).end_object();
        return json_response(200, w.text());
    }

    // ---- address book

    template <class T, class Write>
    HttpResponse page_answer(const std::variant<Page<T>, ApiError>& result, const char* list_key, const Paging& p,
                             Write write) {
        if (const ApiError* e = as_error(result)) return error_response(*e);
        const Page<T>& page = std::get<Page<T>>(result);
        JsonWriter w;
        w.begin_object().key(list_key).begin_array();
        for (const T& item : page.items) write(w, item);
        w.end_array().key("total").value(page.total).key("start").value(p.start).key("limit").value(p.limit).end_object();
        return json_response(200, w.text());
    }

    template <class Result>
    HttpResponse done(const Result& result, int code, const std::string& body) {
        if (const ApiError* e = std::get_if<ApiError>(&result)) return error_response(*e);
        return json_response(code, body);
    }

    // The paging of a list that takes no other query parameters than these.
    std::variant<Paging, ApiError> list_paging(const HttpRequest& r, std::initializer_list<std::string_view> allowed) {
        if (auto e = only_params(r, allowed)) return *e;
        return paging(r, 1);
    }

    HttpResponse list_contacts(const HttpRequest& r) {
        const auto p = list_paging(r, {"start", "limit", "search"});
        if (const ApiError* e = as_error(p)) return error_response(*e);
        const Paging& page = std::get<Paging>(p);
        ApiError error;
        const auto search = query_value(r.query, "search", &error);
        if (!error.code.empty()) return error_response(error);
        if (search)
            if (auto e = validate_name(*search, "search")) return error_response(*e);
        std::lock_guard lock(backend);
        return page_answer(book.list_contacts(page.start, page.limit, search), "contacts", page, write_contact);
    }

    HttpResponse add_contact(const HttpRequest& r) {
        if (auto e = only_params(r, {})) return error_response(*e);
        const auto decoded = decode_contact(r.body);
        if (const ApiError* e = as_error(decoded)) return error_response(*e);
        const NewContact& c = std::get<NewContact>(decoded);
        JsonWriter w;
        write_contact(w, c.contact);
        std::lock_guard lock(backend);
        return done(book.add_contact(c.contact, c.groups), 201, w.text());
    }

    // PUT or DELETE of the contact the query names.
    HttpResponse change_contact(const HttpRequest& r) {
        if (auto e = only_params(r, {"name", "number"})) return error_response(*e);
        const auto named = query_contact_ref(r.query);
        if (const ApiError* e = as_error(named)) return error_response(*e);
        const ContactRef& ref = std::get<ContactRef>(named);
        if (r.method == "DELETE") {
            std::lock_guard lock(backend);
            return done(book.delete_contact(ref), 200, R"({"deleted":true})");
        }
        const auto decoded = decode_contact_edit(r.body);
        if (const ApiError* e = as_error(decoded)) return error_response(*e);
        const Contact& c = std::get<Contact>(decoded);
        JsonWriter w;
        write_contact(w, c);
        std::lock_guard lock(backend);
        return done(book.edit_contact(ref, c), 200, w.text());
    }

    HttpResponse contacts(const HttpRequest& r) {
        if (r.method == "GET") return list_contacts(r);
        if (r.method == "POST") return add_contact(r);
        if (r.method == "PUT" || r.method == "DELETE") return change_contact(r);
        return error_response(wrong_method("GET, POST, PUT or DELETE"));
    }

    // /groups
    HttpResponse all_groups(const HttpRequest& r) {
        if (r.method == "GET") {
            const auto p = list_paging(r, {"start", "limit"});
            if (const ApiError* e = as_error(p)) return error_response(*e);
            const Paging& page = std::get<Paging>(p);
            std::lock_guard lock(backend);
            return page_answer(book.list_groups(page.start, page.limit), "groups", page, [](JsonWriter& w, const Group& g) {
                w.begin_object().key("name").value(g.name).end_object();
            });
        }
        if (r.method == "POST") {
            if (auto e = only_params(r, {})) return error_response(*e);
            const auto decoded = decode_group(r.body);
            if (const ApiError* e = as_error(decoded)) return error_response(*e);
            const NewGroup& g = std::get<NewGroup>(decoded);
            JsonWriter w;
            w.begin_object().key("name").value(g.name).end_object();
            std::lock_guard lock(backend);
            return done(book.add_group(g.name, g.members), 201, w.text());
        }
        return error_response(wrong_method("GET or POST"));
    }

    // /groups/{group}
    HttpResponse one_group(const HttpRequest& r, const std::string& group) {
        if (auto e = only_params(r, {})) return error_response(*e);
        if (r.method == "PUT") {
            const auto decoded = decode_group_rename(r.body);
            if (const ApiError* e = as_error(decoded)) return error_response(*e);
            const std::string& name = std::get<std::string>(decoded);
            JsonWriter w;
            w.begin_object().key("name").value(name).end_object();
            std::lock_guard lock(backend);
            return done(book.rename_group(group, name), 200, w.text());
        }
        if (r.method == "DELETE") {
            std::lock_guard lock(backend);
            return done(book.delete_group(group), 200, R"({"deleted":true})");
        }
        return error_response(wrong_method("PUT or DELETE"));
    }

    // /groups/{group}/members
    HttpResponse members(const HttpRequest& r, const std::string& group) {
        if (r.method == "GET") {
            const auto p = list_paging(r, {"start", "limit"});
            if (const ApiError* e = as_error(p)) return error_response(*e);
            const Paging& page = std::get<Paging>(p);
            std::lock_guard lock(backend);
            return page_answer(book.list_members(group, page.start, page.limit), "members", page, write_contact);
        }
        if (r.method == "POST") {
            if (auto e = only_params(r, {})) return error_response(*e);
            const auto decoded = decode_members(r.body);
            if (const ApiError* e = as_error(decoded)) return error_response(*e);
            std::lock_guard lock(backend);
            return done(book.add_members(group, std::get<std::vector<ContactRef>>(decoded)), 200, R"({"added":true})");
        }
        if (r.method == "DELETE") {
            if (auto e = only_params(r, {"name", "number"})) return error_response(*e);
            const auto named = query_contact_ref(r.query);
            if (const ApiError* e = as_error(named)) return error_response(*e);
            std::lock_guard lock(backend);
            return done(book.remove_member(group, std::get<ContactRef>(named)), 200, R"({"removed":true})");
        }
        return error_response(wrong_method("GET, POST or DELETE"));
    }

    HttpResponse groups(const HttpRequest& r, const std::vector<std::string>& seg) {
        if (seg.size() == 1) return all_groups(r);
        const std::string& group = seg[1];
        if (auto e = validate_group_name(group, "group")) return error_response(*e);
        if (seg.size() == 2) return one_group(r, group);
        if (seg.size() == 3 && seg[2] == "members") return members(r, group);
        return error_response(not_found());
    }

    // /messages and /messages/{id}
    HttpResponse messages(const HttpRequest& r, const Principal& who, const std::vector<std::string>& seg) {
        if (seg.size() == 1) {
            if (r.method == "POST") return send(r, who.tag());
            if (r.method == "GET") return list_messages(r);
            return error_response(wrong_method("GET or POST"));
        }
        if (seg.size() != 2) return error_response(not_found());
        if (r.method != "GET") return error_response(wrong_method("GET"));
        if (auto e = only_params(r, {})) return error_response(*e);
        return message_status(seg[1]);
    }

    // /inbox/{what}
    HttpResponse inbox_route(const HttpRequest& r, const std::string& what) {
        if (what == "count") {
            if (r.method != "GET") return error_response(wrong_method("GET"));
            return inbox_count(r);
        }
        if (what == "fetch") {
            if (r.method != "POST") return error_response(wrong_method("POST"));
            if (auto e = only_params(r, {})) return error_response(*e);
            return inbox_fetch(r);
        }
        return error_response(not_found());
    }
};

Api::Api(ApiStore& store, std::string root, int hub_port)
    : impl_(std::make_unique<Impl>(store, std::move(root), hub_port)) {}
Api::~Api() = default;

bool Api::ready(std::string& why) const {
    if (!impl_->inbox.bound()) {
        why = "bind the receive-API reply socket " + impl_->root + RECVAPI_REPLY_PATH;
        return false;
    }
    return impl_->gui.ready(why);
}

HttpResponse Api::route(const HttpRequest& r, const Principal& who) {
    std::vector<std::string> seg;
    if (!split_path(r.path, seg)) return error_response({404, "not_found", "no such endpoint (or a badly encoded path)"});
    if (seg.empty()) return error_response(not_found());
    Impl& s = *impl_;
    if (auto e = body_type(r)) return error_response(*e);
    const std::string& what = seg[0];
    // Only a signed-in session; checked here on the decoded path as well,
    // so no spelling of the path takes a key past the gate's check.
    if (what == "gui") {
        if (who.kind != Principal::Kind::session)
            return error_response({403, "forbidden", "this endpoint is for the signed-in web GUI only"});
        return s.gui.route(r, {seg.begin() + 1, seg.end()});
    }
    if (what == "messages") return s.messages(r, who, seg);
    if (what == "inbox" && seg.size() == 2) return s.inbox_route(r, seg[1]);
    if (what == "contacts" && seg.size() == 1) return s.contacts(r);
    if (what == "groups" && seg.size() <= 3) return s.groups(r, seg);
    return error_response(not_found());
}

HttpResponse Api::health() {
    const gwctl::Probe probe = gwctl::system_probe();
    const bool hub = !probe.processes("msghub").empty();
    const bool inbox = !probe.processes("inboxkeeper").empty();
    const bool driver = !probe.processes("mdmlink").empty();
    const auto ready = probe.modem_ready_byte();
    const bool modem = driver && ready && *ready == '1';
    const bool up = hub && inbox && modem;
    JsonWriter w;
    w.begin_object().key("status").value(up ? "up" : "down").key("programs").value(hub && inbox && driver ? "up" : "down")
        .key("modem").value(modem ? "up" : "down").end_object();
    return json_response(up ? 200 : 503, w.text());
}

void Api::housekeeping(std::time_t) {
    std::lock_guard lock(impl_->backend);
    if (!impl_->status.cleanup(STATUS_RECORDS_KEPT)) API_TRACE(2, "Could not clean the API status file");
}

}  // namespace gw::apigate
