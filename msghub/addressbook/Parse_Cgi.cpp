#include "Parse_Cgi.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "file_handle.h"
#include "groups.h"
#include "logging.h"
#include "parsing.h"
#include "settings.h"
#include "textutil.h"
#include "triggers.h"

namespace gw::msghub {

namespace tr = gw::addressbook;

namespace {


constexpr std::string_view DELIM = FIELD_DELIM;
constexpr std::string_view PAIR_DELIM = LAST_FIELD_DELIM;

// Listing starts: 0 (and anything below) is the first position.
std::uint32_t to_start(const std::string& text) {
    const int n = leading_int(text);
    return n < 1 ? 1u : static_cast<std::uint32_t>(n);
}

// The fixed buffers names, numbers and descriptions were read into.
std::string cut(std::string text, std::size_t max) {
    if (text.size() > max) text.resize(max);
    return text;
}

class Fields {
public:
    Fields(ParseCgi& state, std::string_view text) : state_(state), rest_(text) {}
    std::optional<std::string> word() { return take(" "); }
    std::optional<std::string> next() { return take(DELIM); }
    std::string_view rest() const { return rest_; }

private:
    std::optional<std::string> take(std::string_view delimiter) {
        rest_ = next_field(state_, rest_, delimiter);
        return state_.field;
    }
    ParseCgi& state_;
    std::string_view rest_;
};

// A name and number pair of fields, cut to their limits; nullopt when
// either is missing.
struct Pair {
    std::string name;
    std::string number;
};

std::optional<Pair> next_pair(Fields& f) {
    auto name = f.next();
    if (!name) return std::nullopt;
    auto number = f.next();
    if (!number) return std::nullopt;
    return Pair{cut(std::move(*name), CONTACT_NAME_MAX), cut(std::move(*number), CONTACT_NUMBER_MAX)};
}

std::optional<std::string> next_group_name(Fields& f) {
    auto name = f.next();
    if (name) name = cut(std::move(*name), CONTACT_NAME_MAX);
    return name;
}

// "]|[" ends list elements in the trigger files: a name holding it would
// turn into two elements there.
bool breaks_lists(std::string_view text) { return text.find(PAIR_DELIM) != std::string_view::npos; }

std::string sender_pair(const Pair& p) {
    return p.name + std::string(PAIR_DELIM) + p.number + std::string(PAIR_DELIM);
}

class Parser {
public:
    explicit Parser(ParseCgi& state) : s_(state), book_(*state.book) {}

    const std::string& run(std::string_view command);

private:
    const std::string& reply(std::string_view text) { return s_.reply.assign(text); }
    const std::string& result() { return s_.reply = book_.result_text; }

    std::string_view key_of(const Pair& p) const { return book_.sort_by_number() ? p.number : p.name; }
    std::string_view secondary_of(const Pair& p) const { return book_.sort_by_number() ? p.name : p.number; }
    // The record, or none; the key lookup leaves its result_text.
    const ContactRecord* find_pair(const Pair& p, bool* key_found = nullptr) {
        const auto node = addressbook_find_key(book_, key_of(p));
        if (key_found) *key_found = node.has_value();
        return node ? addressbook_find_record(book_, *node, secondary_of(p)) : nullptr;
    }

    FilePtr open_response() { return open_file(s_.response_file.c_str(), "w"); }
    // A response cut short by a write error (a full /var) is a failure, not
    // a listing the GUI would take as the whole one.
    const std::string& finish_response(FilePtr& out, std::string_view text) {
        return close_file(out) ? reply(text) : reply(GUI_FAIL);
    }
    void empty_response() {
        const int fd = ::open(s_.response_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    static void contact_trailer(std::FILE* out, long count) {
        const std::string text = std::string(DELIM) + MAX_ELEMENTS + std::to_string(count);
        put(out, (std::to_string(text.size()) + text).c_str());
    }
    const std::string& response_path() { return reply(RESPONSE_FILE); }

    const std::string& get_sms(Fields& f);
    const std::string& page_listing(const std::string& start);
    const std::string& prefix_search(const std::string& prefix, const std::string& start);
    const std::string& total_entries(Fields& f);
    const std::string& number_search(Fields& f);
    const std::string& group_page(Fields& f);
    const std::string& group_members(Fields& f);
    const std::string& trigger_path(Fields& f);

    const std::string& add_sms(Fields& f);
    const std::string& add_contact(Fields& f);
    const std::string& add_groups(Fields& f);
    const std::string& add_to_group(Fields& f);
    const std::string& add_trigger(Fields& f);

    const std::string& del_sms(Fields& f);
    const std::string& del_contacts(Fields& f);
    const std::string& del_from_group(Fields& f);
    const std::string& del_groups(Fields& f);
    const std::string& del_trigger(Fields& f);

    const std::string& edit_sms(Fields& f);
    const std::string& edit_contact(Fields& f);
    const std::string& edit_groups(Fields& f);
    const std::string& edit_trigger(Fields& f);

    const std::string& sort_book(Fields& f);

    ParseCgi& s_;
    AddressBook& book_;
};

const std::string& Parser::run(std::string_view command) {
    command = command.substr(0, command.find('\0'));
    set_result_text(book_, INVALID_STRING);
    Fields f(s_, command);
    const auto word = f.word();
    if (!word) return result();
    if (*word == "get-sms") return get_sms(f);
    if (*word == "add-sms") return add_sms(f);
    if (*word == "del-sms") return del_sms(f);
    if (*word == "edit-sms") return edit_sms(f);
    if (*word == "save-address-book") return reply(addressbook_save(book_) ? GUI_SUCCESS : GUI_FAIL);
    if (*word == "sort-address-book") return sort_book(f);
    if (!s_.device) {
        if (*word == "sms-modem-reset" || *word == "sms-jobs-cancel" || *word == "set-sms-http")
            TRACE(2, "no device commands in this server: [%s]", word->c_str());
        return reply(GUI_FAIL);
    }
    if (*word == "sms-modem-reset") return reply(s_.device->modem_reset(f.rest()));
    if (*word == "sms-jobs-cancel") return reply(s_.device->jobs_cancel(f.rest()));
    if (*word == "set-sms-http") return reply(s_.device->set_sms_http(f.rest(), book_.result_text));
    return reply(GUI_FAIL);
}

// ---- get-sms ---------------------------------------------------------------

const std::string& Parser::get_sms(Fields& f) {
    empty_response();
    const auto object = f.word();
    if (!object) return result();
    if (*object == "phone_book") {
        const auto first = f.next();
        if (!first) return result();
        const auto second = f.next();
        return second ? prefix_search(*first, *second) : page_listing(*first);
    }
    if (*object == "total-entries") return total_entries(f);
    if (*object == "phone_number") return number_search(f);
    if (*object == "groups") return group_page(f);
    if (*object == "group") return group_members(f);
    if (*object == "trigger") return trigger_path(f);
    if (*object == "international-dialing") {
        const auto field = f.next();
        if (!field) return result();
        return s_.device ? reply(s_.device->get_international(*field)) : reply(GUI_FAIL);
    }
    return reply(GUI_FAIL);
}

const std::string& Parser::page_listing(const std::string& start) {
    FilePtr out = open_response();
    if (!out) return reply(GUI_FAIL);
    book_.page_position = 1;
    addressbook_list_page(book_, out.get(), to_start(start));
    contact_trailer(out.get(), book_.entry_count);
    return finish_response(out, RESPONSE_FILE);
}

const std::string& Parser::prefix_search(const std::string& prefix, const std::string& start_text) {
    FilePtr out = open_response();
    if (!out) return reply(GUI_FAIL);
    book_.page_position = 1;
    const std::uint32_t start = to_start(start_text);
    if (!addressbook_search_prefix(book_, out.get(), prefix, start)) return reply(GUI_FAIL);
    if (start == 1) {
        book_.last_search_total = static_cast<std::int32_t>(book_.page_position - 1);
        if (book_.last_search_total == 0) return reply(SEARCH_UNSUCCESSFUL);
    }
    contact_trailer(out.get(), book_.last_search_total);
    return finish_response(out, RESPONSE_FILE);
}

const std::string& Parser::total_entries(Fields& f) {
    const auto what = f.next();
    if (!what) return result();
    if (*what == "phone_book") return reply(std::to_string(book_.entry_count));
    if (*what == "groups") return reply(std::to_string(book_.group_count));
    if (*what != "trigger") return reply(GUI_FAIL);
    const auto type = f.next();
    if (!type) return reply(GUI_FAIL);
    if (*type == "sms") return reply(tr::record_file_count(tr::trigger_files().broadcast));
    if (*type == "preconf_sms") return reply(tr::record_file_count(tr::trigger_files().preconf));
    if (*type == "ctrl_data") return reply("5");
    return reply(GUI_FAIL);
}

const std::string& Parser::number_search(Fields& f) {
    const auto number = f.next();
    if (!number) return result();
    FilePtr out = open_response();
    if (!out) return reply(GUI_FAIL);
    book_.page_position = 0;
    const int count = addressbook_list_by_number(book_, out.get(), cut(*number, CONTACT_NUMBER_MAX));
    return count > 0 ? finish_response(out, RESPONSE_FILE) : reply(GUI_FAIL);
}

const std::string& Parser::group_page(Fields& f) {
    const auto start = f.next();
    FilePtr out = open_response();
    if (!out) return reply(GUI_FAIL);
    group_list_page(book_, out.get(), start ? to_start(*start) : 1u);
    put(out.get(), (MAX_ELEMENTS + std::to_string(book_.group_count) + "\n").c_str());
    return finish_response(out, RESPONSE_FILE);
}

const std::string& Parser::group_members(Fields& f) {
    const auto name = next_group_name(f);
    if (!name) return result();
    auto start = f.next();
    if (!start) return result();
    // The three-field form carries the start in its third field.
    if (auto third = f.next()) start = std::move(third);
    FilePtr out = open_response();
    if (!out) return reply(GUI_FAIL);
    GroupRecord* group = group_find(book_, *name);
    if (!group) {
        contact_trailer(out.get(), 0);
        return finish_response(out, GUI_SUCCESS);
    }
    group_list_members(book_, out.get(), *group, to_start(*start));
    contact_trailer(out.get(), group->member_count);
    return finish_response(out, RESPONSE_FILE);
}

const std::string& Parser::trigger_path(Fields& f) {
    const auto type = f.next();
    if (!type) return result();
    // The GUI opens the file itself, by its path on the appliance.
    if (*type == "sms") return reply(settings::TRIGGER_BROADCAST_FILE);
    if (*type == "ctrl_data") return reply(settings::TRIGGER_CTRL_FILE);
    if (*type == "preconf_sms") return reply(settings::PRECONF_SMS_FILE);
    if (*type == "auth-list") return reply(settings::AUTHENTICATE_LIST_FILE);
    return reply(GUI_FAIL);
}

// ---- add-sms ---------------------------------------------------------------

const std::string& Parser::add_sms(Fields& f) {
    const auto object = f.word();
    if (!object) return result();
    if (*object == "phone_book") return add_contact(f);
    if (*object == "groups") return add_groups(f);
    if (*object == "group") return add_to_group(f);
    if (*object == "trigger") return add_trigger(f);
    if (*object == "international-dialing") {
        const auto field = f.next();
        if (!field) return result();
        const auto value = f.next();
        if (!value) return result();
        return s_.device ? reply(s_.device->add_international(*field, *value)) : reply(GUI_FAIL);
    }
    if (*object == "modem") return s_.device ? reply(s_.device->add_modem(f.rest())) : reply(GUI_FAIL);
    return reply(GUI_FAIL);
}

const std::string& Parser::add_contact(Fields& f) {
    if (book_.entry_count >= ADDRESSBOOK_MAX_ENTRIES) {
        set_result_text(book_, RESULT_MAX_LIMIT);
        return reply(LIMIT_REACHED);
    }
    const auto pair = next_pair(f);
    if (!pair) return result();
    const auto description = f.next();
    if (!description) return result();
    if (breaks_lists(pair->name) || breaks_lists(pair->number)) return reply(GUI_FAIL);
    const auto node = addressbook_insert(book_, key_of(*pair), secondary_of(*pair), cut(*description, CONTACT_DESCRIPTION_MAX));
    if (!node) return result();
    const ContactRecord* record = addressbook_find_record(book_, *node, secondary_of(*pair));
    if (!record) return reply(GUI_FAIL);
    while (const auto group = next_group_name(f)) group_add_member(book_, *group, record);
    return result();
}

const std::string& Parser::add_groups(Fields& f) {
    const auto name = next_group_name(f);
    if (!name) return result();
    if (breaks_lists(*name)) return reply(GUI_FAIL);
    GroupRecord* group = group_add(book_, *name);
    // A name that is taken (or a full list) is not a new group: nothing
    // is added to the group that already has that name.
    if (!group) return result();
    set_result_text(book_, GUI_SUCCESS);
    bool first = true;
    while (auto element = f.next()) {
        if (first && *element == NULL_ELEMENT) {
            group_add_all_contacts(book_, group);
            return reply(GUI_SUCCESS);
        }
        first = false;
        auto number = f.next();
        if (!number) break;
        const Pair p{cut(std::move(*element), CONTACT_NAME_MAX), cut(std::move(*number), CONTACT_NUMBER_MAX)};
        // By the group itself: its duplicate reply is the two-blank text.
        group_add_member(book_, group, find_pair(p));
    }
    return result();
}

const std::string& Parser::add_to_group(Fields& f) {
    const auto name = next_group_name(f);
    if (!name) return result();
    while (const auto p = next_pair(f)) {
        bool key_found = false;
        const ContactRecord* record = find_pair(*p, &key_found);
        if (key_found && !record) return reply(GUI_FAIL);
        group_add_member(book_, *name, record);
    }
    return result();
}

// The encoding number is the text after the first "=" ("enc=2").
int encoding_of(const std::string& field) {
    const auto eq = field.find('=');
    return leading_int(eq == std::string::npos ? std::string_view(field) : std::string_view(field).substr(eq + 1));
}

std::string body_of(const std::vector<std::string>& fields) {
    std::string body;
    for (const auto& field : fields) body.append(field).append(DELIM);
    return body;
}

// Encoding, priority, keyword, message, groups, flag, senders; keyword and
// message encoded for the UCS-2 encodings.
std::optional<std::vector<std::string>> broadcast_fields(Fields& f) {
    std::vector<std::string> fields;
    for (int i = 0; i < 7; ++i) {
        auto field = f.next();
        if (!field) return std::nullopt;
        fields.push_back(std::move(*field));
    }
    const int encoding = encoding_of(fields[0]);
    if (encoding >= 2) {
        fields[2] = tr::encode_text_fields(fields[2], encoding);
        fields[3] = tr::encode_text_fields(fields[3], encoding);
    }
    return fields;
}

const std::string& Parser::add_trigger(Fields& f) {
    const auto type = f.word();
    if (!type) return result();
    if (*type == "sms") {
        // A missing encoding replies result_text, any other missing field "ERROR".
        if (f.rest().find(DELIM) == std::string_view::npos) return result();
        const auto fields = broadcast_fields(f);
        if (!fields) return reply(GUI_FAIL);
        return reply(tr::broadcast_trigger_add((*fields)[2], body_of(*fields)));
    }
    if (*type == "preconf_sms") {
        const auto encoding = f.next();
        auto message = f.next();
        const auto groups = f.next();
        if (!encoding || !message || !groups) return reply(GUI_FAIL);
        const int n = encoding_of(*encoding);
        if (n >= 2) message = tr::encode_text_fields(*message, n);
        return reply(tr::preconf_add(*encoding, *message, *groups));
    }
    if (*type == "auth-list") {
        std::string outcome;
        bool any = false;
        while (const auto p = next_pair(f)) {
            any = true;
            std::string r = tr::authlist_add(p->name, p->number);
            if (outcome.empty() && r != GUI_SUCCESS) outcome = std::move(r);
        }
        if (!any) return reply(GUI_FAIL);
        return reply(outcome.empty() ? GUI_SUCCESS : outcome);
    }
    return reply(GUI_FAIL);  // ctrl_data cannot be added, other types are unknown
}

// ---- del-sms ---------------------------------------------------------------

const std::string& Parser::del_sms(Fields& f) {
    const auto object = f.word();
    if (!object) return reply(GUI_FAIL);
    if (*object == "phone_book") return del_contacts(f);
    if (*object == "group") return del_from_group(f);
    if (*object == "groups") return del_groups(f);
    if (*object == "trigger") return del_trigger(f);
    return reply(GUI_FAIL);
}

const std::string& Parser::del_contacts(Fields& f) {
    bool any = false;
    while (const auto p = next_pair(f)) {
        any = true;
        if (!addressbook_delete(book_, p->name, p->number)) return result();
        tr::authlist_remove(p->name, p->number);
        tr::triggers_replace_sender(sender_pair(*p), std::nullopt, true);
    }
    return any ? reply(GUI_SUCCESS) : result();
}

const std::string& Parser::del_from_group(Fields& f) {
    const auto name = next_group_name(f);
    if (!name) return reply(GUI_FAIL);
    GroupRecord* group = group_find(book_, *name);
    if (!group) return result();
    while (const auto p = next_pair(f))
        if (const ContactRecord* record = find_pair(*p)) group_remove_member(book_, group, record);
    return reply(GUI_SUCCESS);
}

const std::string& Parser::del_groups(Fields& f) {
    while (const auto name = next_group_name(f)) {
        group_delete(book_, *name);
        tr::triggers_replace_group(*name, std::nullopt, true);
    }
    return reply(GUI_SUCCESS);
}

const std::string& Parser::del_trigger(Fields& f) {
    const auto type = f.word();
    if (!type) return result();
    if (*type == "sms" || *type == "preconf_sms") {
        const auto record = f.next();
        if (!record) return reply(GUI_FAIL);
        const int r = leading_int(*record);
        return reply(*type == "sms" ? tr::broadcast_trigger_delete(r) : tr::preconf_delete(r));
    }
    if (*type == "auth-list") {
        while (const auto p = next_pair(f)) {
            tr::authlist_remove(p->name, p->number);
            tr::triggers_replace_sender(sender_pair(*p), std::nullopt, true);
        }
        return reply(GUI_SUCCESS);
    }
    return reply(GUI_FAIL);
}

// ---- edit-sms --------------------------------------------------------------

const std::string& Parser::edit_sms(Fields& f) {
    const auto object = f.word();
    if (!object) return reply(GUI_FAIL);
    if (*object == "phone_book") return edit_contact(f);
    if (*object == "groups") return edit_groups(f);
    if (*object == "trigger") return edit_trigger(f);
    return reply(GUI_FAIL);
}

const std::string& Parser::edit_contact(Fields& f) {
    const auto old_pair = next_pair(f);
    if (!old_pair) return reply(GUI_FAIL);
    const auto new_pair = next_pair(f);
    if (!new_pair) return reply(GUI_FAIL);
    const auto description_field = f.next();
    if (!description_field) return reply(GUI_FAIL);
    const std::string description = cut(*description_field, CONTACT_DESCRIPTION_MAX);
    auto failed = [&]() -> const std::string& {
        set_result_text(book_, RESULT_EDIT_FAILED);
        return result();
    };

    if (new_pair->name == old_pair->name && new_pair->number == old_pair->number) {
        const ContactRecord* record = find_pair(*old_pair);
        if (!record || !addressbook_set_description(book_, *record, description)) return failed();
        return reply(GUI_SUCCESS);
    }
    if (breaks_lists(new_pair->name) || breaks_lists(new_pair->number)) return failed();
    const ContactRecord* old_record = find_pair(*old_pair);
    if (!old_record) return failed();
    if (find_pair(*new_pair)) return failed();

    // One slot is lent so that a full book can still be edited.
    --book_.entry_count;
    const auto node = addressbook_insert(book_, key_of(*new_pair), secondary_of(*new_pair), description);
    ++book_.entry_count;
    // The old contact stays when the new one cannot be stored.
    if (!node) return failed();
    if (const ContactRecord* new_record = addressbook_find_record(book_, *node, secondary_of(*new_pair)))
        group_replace_everywhere(book_, old_record, new_record);
    addressbook_delete(book_, old_pair->name, old_pair->number);
    if (tr::authlist_remove(old_pair->name, old_pair->number) == GUI_SUCCESS)
        tr::authlist_add(new_pair->name, new_pair->number);
    tr::triggers_replace_sender(sender_pair(*old_pair), sender_pair(*new_pair), false);
    set_result_text(book_, GUI_SUCCESS);
    return reply(GUI_SUCCESS);
}

const std::string& Parser::edit_groups(Fields& f) {
    const auto old_name = next_group_name(f);
    if (!old_name) return reply(GUI_FAIL);
    const auto new_name = next_group_name(f);
    if (!new_name) return reply(GUI_FAIL);
    if (breaks_lists(*new_name)) return reply(GUI_FAIL);
    if (group_rename(book_, *old_name, *new_name)) {
        set_result_text(book_, GUI_SUCCESS);
        tr::triggers_replace_group(*old_name, *new_name, false);
    }
    return result();
}

const std::string& Parser::edit_trigger(Fields& f) {
    const auto type = f.word();
    if (!type) return result();
    const std::string prefix = "ERROR: ";
    if (*type == "sms") {
        const auto record = f.next();
        if (!record) return reply(GUI_FAIL);
        const auto fields = broadcast_fields(f);
        if (!fields) return reply(GUI_FAIL);
        return reply(prefix + tr::broadcast_trigger_edit(leading_int(*record), (*fields)[2], body_of(*fields)));
    }
    if (*type == "ctrl_data") {
        const auto encoding = f.next();
        const auto action = f.next();
        auto keyword = f.next();
        const auto flag = f.next();
        if (!encoding || !action || !keyword || !flag) return reply(GUI_FAIL);
        const int n = encoding_of(*encoding);
        if (n >= 2) keyword = tr::encode_text_fields(*keyword, n);
        return reply(prefix + tr::action_trigger_edit(*encoding, *action, *keyword, *flag));
    }
    if (*type == "preconf_sms") {
        const auto record = f.next();
        const auto encoding = f.next();
        auto message = f.next();
        const auto groups = f.next();
        if (!record || !encoding || !message || !groups) return reply(GUI_FAIL);
        const int n = encoding_of(*encoding);
        if (n >= 2) message = tr::encode_text_fields(*message, n);
        return reply(prefix + tr::preconf_edit(leading_int(*record), *encoding, *message, *groups + std::string(DELIM)));
    }
    return reply(GUI_FAIL);
}

// ---- sort-address-book -----------------------------------------------------

const std::string& Parser::sort_book(Fields& f) {
    // The GUI puts one word before the mode field; a mode field straight
    // after the command word is taken as well.
    const std::string_view rest = f.rest();
    const auto blank = rest.find(' ');
    if (blank != std::string_view::npos && blank < rest.find(DELIM)) f.word();
    auto mode = f.next();
    if (!mode) return reply(GUI_FAIL);
    mode = mode->substr(0, std::min(mode->find('?'), SORT_MODE_MAX));
    return reply(addressbook_resort(book_, *mode) ? GUI_SUCCESS : GUI_FAIL);
}

}  // namespace

std::string_view next_field(ParseCgi& state, std::string_view text, std::string_view delimiter) {
    const auto at = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
    if (at == std::string_view::npos) {
        state.field.reset();
        return text;
    }
    state.field.emplace(text.substr(0, at));
    return text.substr(at + delimiter.size());
}

std::optional<std::string_view> split_field(std::optional<std::string_view> source, std::string_view pattern,
                                            std::string& destination) {
    destination.clear();
    if (!source) return std::nullopt;
    const auto at = pattern.empty() ? std::string_view::npos : source->find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    destination.assign(source->substr(0, at));
    if (at + 1 >= source->size()) return std::nullopt;
    return source->substr(at + pattern.size());
}

const std::string& parse_gui_command(ParseCgi& state, std::string_view command) {
    if (!state.book) return state.reply.assign(GUI_FAIL);
    try {
        return Parser(state).run(command);
    } catch (const std::bad_alloc&) {
        TRACE(1, "Out of memory while serving a GUI command");
        return state.reply.assign(GUI_FAIL);
    }
}

}  // namespace gw::msghub
