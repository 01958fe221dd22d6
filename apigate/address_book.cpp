#include "address_book.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <unistd.h>

#include "api_log.h"
#include "logging.h"

namespace gw::apigate {

namespace {

constexpr std::string_view DELIM = "^|^";
constexpr std::string_view LIST_DELIM = "]|[";      // trigger-file lists
constexpr std::string_view REQUEST_DELIM = ")|(";   // send-request files, which name contacts and groups
constexpr std::string_view TRAILER = "MAX_ELEMENTS=";
constexpr std::string_view NULL_ELEMENT = "[null]";
// Listing starts go to msghub as a C int.
constexpr long START_MAX = 1'000'000'000;
constexpr std::size_t LENGTH_DIGITS_MAX = 6;
constexpr std::size_t COUNT_DIGITS_MAX = 9;

// msghub's replies.
constexpr std::string_view R_SUCCESS = "SUCCESS";
constexpr std::string_view R_ERROR = "ERROR";
constexpr std::string_view R_INVALID = "Invalid String to Parse";
constexpr std::string_view R_DUPLICATE = "ERROR:Duplicates exits already";
constexpr std::string_view R_BOOK_FULL = "ERROR:Maximum of 20,000 entries in Address Book has reached";
constexpr std::string_view R_MAX_LIMIT = "Exceeded MAX Limit";
constexpr std::string_view R_ELEMENT_NOT_FOUND = "ERROR:Element Not Found";
constexpr std::string_view R_EDIT_FAILED = "ERROR:Edit Failed";
constexpr std::string_view R_SEARCH_UNSUCCESSFUL = "ERROR:Search is Unsuccesful.";
constexpr std::string_view R_GROUP_EXISTS = "ERROR:Group Already exists with the name";
constexpr std::string_view R_GROUP_DOES_NOT_EXIST = "ERROR:Group Doesnot Exist";
constexpr std::string_view R_GROUP_NAME_MISSING = "ERROR:Group name doesnot exist";
constexpr std::string_view R_GROUP_SEARCH_FAILED = "ERROR:Search is Insucessfull";
constexpr std::string_view R_KEY_NOT_FOUND = "ERROR:Key Not Found";
constexpr std::string_view R_ALREADY_MEMBER = "ERROR:Contact is already in the group";

ApiError unavailable() { return {503, "unavailable", "msghub does not answer"}; }
ApiError bad_gateway(const std::string& what) { return {502, "bad_gateway", "msghub's answer cannot be read: " + what}; }
ApiError not_found(std::string message) { return {404, "not_found", std::move(message)}; }
ApiError conflict(std::string message) { return {409, "conflict", std::move(message)}; }
ApiError book_full(std::string message) { return {507, "address_book_full", std::move(message)}; }
ApiError invalid_field() {
    return {400, "invalid_name", "a name, number or description holds characters the address book cannot keep"};
}

ApiError unexpected(const std::optional<std::string>& reply) {
    if (!reply) return unavailable();
    if (*reply == R_ERROR) return {500, "internal_error", "msghub refused the change"};
    API_TRACE(2, "unexpected reply from msghub: [%.80s]", reply->c_str());
    return bad_gateway("unexpected reply");
}

ApiError no_contact(const ContactRef& c) { return not_found("no contact " + c.name + " with the number " + c.number); }
ApiError no_group(const std::string& g) { return not_found("no group " + g); }

bool name_ok(std::string_view s) { return !s.empty() && s.size() <= MAX_NAME && s != NULL_ELEMENT && field_clean(s); }
bool number_ok(std::string_view s) { return !s.empty() && s.size() <= MAX_NUMBER + 1 && field_clean(s); }
bool description_ok(std::string_view s) { return s.size() <= MAX_DESCRIPTION && field_clean(s); }
bool ref_ok(const ContactRef& c) { return name_ok(c.name) && number_ok(c.number); }
bool contact_ok(const Contact& c) { return name_ok(c.name) && number_ok(c.number) && description_ok(c.description); }

// The command text: the head ("add-sms phone_book "), then each field with
// its terminator.
std::string command(std::string_view head, std::initializer_list<std::string_view> fields) {
    std::string out(head);
    for (std::string_view f : fields) {
        out += f;
        out += DELIM;
    }
    return out;
}

// Names compare as the book keyed by name finds them: ASCII case ignored.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool all_digits(std::string_view s, std::size_t max) {
    return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

long to_long(std::string_view digits) {
    long v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

// Cuts the text before the next delimiter off s.
std::optional<std::string> take_field(std::string_view& s) {
    const auto at = s.find(DELIM);
    if (at == std::string_view::npos) return std::nullopt;
    std::string field(s.substr(0, at));
    s.remove_prefix(at + DELIM.size());
    return field;
}

struct ContactListing {
    std::vector<Contact> entries;
    long total = 0;
};

// Length-prefixed entries ("<n>^|^name^|^number^|^description^|^"), then
// the entry "<n>^|^MAX_ELEMENTS=<count>" that ends the file.
std::optional<ContactListing> parse_contact_listing(std::string_view s) {
    ContactListing out;
    while (!s.empty()) {
        std::size_t digits = 0;
        while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
        if (digits == 0 || digits > LENGTH_DIGITS_MAX) return std::nullopt;
        const auto length = static_cast<std::size_t>(to_long(s.substr(0, digits)));
        s.remove_prefix(digits);
        if (length > s.size()) return std::nullopt;
        std::string_view body = s.substr(0, length);
        s.remove_prefix(length);
        if (body.substr(0, DELIM.size()) != DELIM) return std::nullopt;
        body.remove_prefix(DELIM.size());
        if (body.substr(0, TRAILER.size()) == TRAILER && all_digits(body.substr(TRAILER.size()), COUNT_DIGITS_MAX)) {
            if (!s.empty()) return std::nullopt;
            out.total = to_long(body.substr(TRAILER.size()));
            return out;
        }
        if (out.entries.size() >= static_cast<std::size_t>(HUB_PAGE)) return std::nullopt;
        auto name = take_field(body);
        auto number = name ? take_field(body) : std::nullopt;
        // The description is the rest before the last delimiter.
        if (!number || body.size() < DELIM.size() || body.substr(body.size() - DELIM.size()) != DELIM)
            return std::nullopt;
        body.remove_suffix(DELIM.size());
        out.entries.push_back(Contact{std::move(*name), std::move(*number), std::string(body)});
    }
    return std::nullopt;  // no trailer
}

struct GroupListing {
    std::vector<std::string> names;
    long total = 0;
};

// Group names, one a line, then "MAX_ELEMENTS=<count>" and a line feed.
std::optional<GroupListing> parse_group_listing(std::string_view s) {
    GroupListing out;
    if (s.empty() || s.back() != '\n') return std::nullopt;
    s.remove_suffix(1);
    const auto last = s.rfind('\n');
    const std::string_view trailer = last == std::string_view::npos ? s : s.substr(last + 1);
    if (trailer.substr(0, TRAILER.size()) != TRAILER || !all_digits(trailer.substr(TRAILER.size()), COUNT_DIGITS_MAX))
        return std::nullopt;
    out.total = to_long(trailer.substr(TRAILER.size()));
    if (last == std::string_view::npos) return out;
    std::string_view names = s.substr(0, last + 1);
    while (!names.empty()) {
        const auto nl = names.find('\n');
        if (nl == 0 || out.names.size() > static_cast<std::size_t>(HUB_PAGE)) return std::nullopt;
        out.names.emplace_back(names.substr(0, nl));
        names.remove_prefix(nl + 1);
    }
    return out;
}

// Match lines of a number search: "name^|^number^|^description^|^" and a
// line feed each; a description may hold line feeds of its own.
std::optional<std::vector<Contact>> parse_match_lines(std::string_view s) {
    std::vector<Contact> out;
    constexpr std::string_view END = "^|^\n";
    while (!s.empty()) {
        auto name = take_field(s);
        auto number = name ? take_field(s) : std::nullopt;
        const auto end = s.find(END);
        if (!number || end == std::string_view::npos) return std::nullopt;
        out.push_back(Contact{std::move(*name), std::move(*number), std::string(s.substr(0, end))});
        s.remove_prefix(end + END.size());
    }
    return out;
}

}  // namespace

bool field_clean(std::string_view text) {
    for (std::string_view d : {DELIM, LIST_DELIM, REQUEST_DELIM})
        if (text.find(d) != std::string_view::npos) return false;
    // "x^|" would run into the terminator after it: "x^|^|^" ends at "x".
    if (text.size() >= 2 && text.substr(text.size() - 2) == "^|") return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

AddressBook::AddressBook(HubLink& hub, std::string root) : hub_(hub), root_(std::move(root)) {}

std::optional<std::string> AddressBook::ask(const std::string& text) { return hub_.request(text); }

bool AddressBook::save() {
    const auto reply = ask(SAVE_ADDRESS_BOOK);
    return reply && *reply == R_SUCCESS;
}

void AddressBook::saved_after_change() {
    if (!save()) API_TRACE(1, "msghub did not confirm the save after an address-book change; it is kept in memory only");
}

Result<std::string> AddressBook::response_file() {
    const std::string path = root_ + RESPONSE_FILE;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bad_gateway("no response file");
    std::string text;
    char buf[16384];
    ssize_t n = 0;
    while (text.size() <= RESPONSE_FILE_MAX && (n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (n < 0) return bad_gateway("the response file cannot be read");
    if (text.size() > RESPONSE_FILE_MAX) return bad_gateway("the response file is too large");
    return text;
}

Result<AddressBook::Listing> AddressBook::read_listing() {
    auto text = response_file();
    if (auto* e = std::get_if<ApiError>(&text)) return *e;
    auto parsed = parse_contact_listing(std::get<std::string>(text));
    if (!parsed) return bad_gateway("malformed listing");
    return Listing{std::move(parsed->entries), parsed->total};
}

namespace {

// A listing page must hold what its count says is left from pos.
bool page_fits(std::size_t got, long total, long pos, long capacity) {
    return static_cast<long>(got) == std::clamp(total - pos + 1, 0L, capacity);
}

struct PageQuery {
    std::function<std::string(long)> command;
    std::vector<std::string_view> nothing_replies;  // replies that mean there is nothing to list
    std::optional<ApiError> nothing_error;          // returned for them instead of an empty page
};

}  // namespace

Result<std::optional<long>> AddressBook::group_size(const std::string& group) {
    const auto reply = ask(command("get-sms group ", {group, "1"}));
    if (reply && *reply == R_SUCCESS) return std::optional<long>{};  // the reply for an unknown group
    if (!reply || *reply != RESPONSE_FILE) return unexpected(reply);
    auto page = read_listing();
    if (auto* e = std::get_if<ApiError>(&page)) return *e;
    const auto& listing = std::get<Listing>(page);
    if (!page_fits(listing.entries.size(), listing.total, 1, HUB_PAGE)) return bad_gateway("listing does not match its count");
    return std::optional<long>{listing.total};
}

Result<bool> AddressBook::contact_exists(const ContactRef& contact) {
    const auto reply = ask(command("get-sms phone_number ", {contact.number}));
    if (reply && *reply == R_ERROR) return false;  // no contact has the number
    if (!reply || *reply != RESPONSE_FILE) return unexpected(reply);
    auto text = response_file();
    if (auto* e = std::get_if<ApiError>(&text)) return *e;
    const auto matches = parse_match_lines(std::get<std::string>(text));
    if (!matches) return bad_gateway("malformed number search");
    return std::any_of(matches->begin(), matches->end(), [&](const Contact& c) {
        return c.number == contact.number && same_name(c.name, contact.name);
    });
}

Result<Done> AddressBook::add_member(const std::string& group, const ContactRef& contact) {
    const auto reply = ask(command("add-sms group ", {group, contact.name, contact.number}));
    if (reply && (*reply == R_SUCCESS || *reply == R_ALREADY_MEMBER)) return Done{};
    if (reply && *reply == R_GROUP_NAME_MISSING) return no_group(group);
    // "ERROR": the number is not the one stored under that name.
    if (reply && (*reply == R_KEY_NOT_FOUND || *reply == R_ERROR)) return no_contact(contact);
    return unexpected(reply);
}

// ---- contacts --------------------------------------------------------------

namespace {

template <class Ask, class Read>
Result<Page<Contact>> contact_pages(long start, long limit, const PageQuery& q, Ask&& ask, Read&& read) {
    Page<Contact> page;
    start = std::clamp(start, 1L, START_MAX);
    limit = std::clamp(limit, 0L, static_cast<long>(MAX_PAGE));
    for (long pos = start;;) {
        const auto reply = ask(q.command(pos));
        if (reply && std::find(q.nothing_replies.begin(), q.nothing_replies.end(), *reply) != q.nothing_replies.end()) {
            if (q.nothing_error) return *q.nothing_error;
            return page;
        }
        if (!reply || *reply != RESPONSE_FILE) return unexpected(reply);
        auto listing = read();
        if (auto* e = std::get_if<ApiError>(&listing)) return *e;
        auto& l = std::get<0>(listing);
        if (!page_fits(l.entries.size(), l.total, pos, HUB_PAGE)) return bad_gateway("listing does not match its count");
        page.total = l.total;
        for (auto& c : l.entries)
            if (static_cast<long>(page.items.size()) < limit) page.items.push_back(std::move(c));
        pos += HUB_PAGE;
        if (static_cast<long>(page.items.size()) >= limit || pos > page.total) return page;
    }
}

}  // namespace

Result<Page<Contact>> AddressBook::list_contacts(long start, long limit, const std::optional<std::string>& prefix) {
    const bool search = prefix && !prefix->empty();
    if (search && (prefix->size() > MAX_NAME || !field_clean(*prefix))) return invalid_field();
    auto ask_ = [this](const std::string& c) { return ask(c); };
    auto read_ = [this] { return read_listing(); };
    PageQuery q;
    if (!search) {
        q.command = [](long pos) { return command("get-sms phone_book ", {std::to_string(pos)}); };
        return contact_pages(start, limit, q, ask_, read_);
    }
    q.command = [&prefix](long pos) { return command("get-sms phone_book ", {*prefix, std::to_string(pos)}); };
    // "ERROR": no key begins with the prefix's first character.
    q.nothing_replies = {R_ERROR, R_SEARCH_UNSUCCESSFUL};
    if (start > 1) {
        // Only the first page of a search counts the matches; later pages
        // carry that count.
        auto first = contact_pages(1, 0, q, ask_, read_);
        if (std::holds_alternative<ApiError>(first) || std::get<Page<Contact>>(first).total == 0) return first;
    }
    return contact_pages(start, limit, q, ask_, read_);
}

Result<Contact> AddressBook::add_contact(const Contact& contact, const std::vector<std::string>& groups) {
    if (!contact_ok(contact) || !std::all_of(groups.begin(), groups.end(), name_ok)) return invalid_field();
    // Every group first, so that an unknown one leaves the book unchanged.
    for (const auto& g : groups) {
        auto size = group_size(g);
        if (auto* e = std::get_if<ApiError>(&size)) return *e;
        if (!std::get<std::optional<long>>(size)) return no_group(g);
    }
    const auto reply = ask(command("add-sms phone_book ", {contact.name, contact.number, contact.description}));
    if (reply && *reply == R_DUPLICATE) return conflict("a contact with this name and number exists");
    if (reply && (*reply == R_BOOK_FULL || *reply == R_MAX_LIMIT))
        return book_full("the address book holds 20,000 contacts, the most it keeps");
    if (!reply || *reply != R_SUCCESS) return unexpected(reply);
    for (const auto& g : groups) {
        auto added = add_member(g, ContactRef{contact.name, contact.number});
        if (auto* e = std::get_if<ApiError>(&added)) {
            saved_after_change();
            return *e;
        }
    }
    saved_after_change();
    return contact;
}

Result<Contact> AddressBook::edit_contact(const ContactRef& old, const Contact& updated) {
    if (!ref_ok(old) || !contact_ok(updated)) return invalid_field();
    const auto reply = ask(command("edit-sms phone_book ",
                                   {old.name, old.number, updated.name, updated.number, updated.description}));
    if (reply && *reply == R_SUCCESS) {
        saved_after_change();
        return updated;
    }
    if (!reply || *reply != R_EDIT_FAILED) return unexpected(reply);
    // The one text stands for a missing contact and for a taken new pair.
    auto exists = contact_exists(old);
    if (auto* e = std::get_if<ApiError>(&exists)) return *e;
    if (!std::get<bool>(exists)) return no_contact(old);
    return conflict("a contact with the new name and number exists");
}

Result<Done> AddressBook::delete_contact(const ContactRef& contact) {
    if (!ref_ok(contact)) return invalid_field();
    // msghub answers "SUCCESS" for a known name with another number, and
    // then drops the pair from the authorised senders and triggers anyway.
    auto exists = contact_exists(contact);
    if (auto* e = std::get_if<ApiError>(&exists)) return *e;
    if (!std::get<bool>(exists)) return no_contact(contact);
    const auto reply = ask(command("del-sms phone_book ", {contact.name, contact.number}));
    if (reply && *reply == R_ELEMENT_NOT_FOUND) return no_contact(contact);
    if (!reply || *reply != R_SUCCESS) return unexpected(reply);
    saved_after_change();
    return Done{};
}

// ---- groups ----------------------------------------------------------------

Result<Page<Group>> AddressBook::list_groups(long start, long limit) {
    Page<Group> page;
    start = std::clamp(start, 1L, START_MAX);
    limit = std::clamp(limit, 0L, static_cast<long>(MAX_PAGE));
    for (long pos = start;;) {
        const auto reply = ask(command("get-sms groups ", {std::to_string(pos)}));
        if (!reply || *reply != RESPONSE_FILE) return unexpected(reply);
        auto text = response_file();
        if (auto* e = std::get_if<ApiError>(&text)) return *e;
        auto listing = parse_group_listing(std::get<std::string>(text));
        if (!listing) return bad_gateway("malformed group listing");
        // A page runs from pos to the end of pos's block of ten.
        const long last = pos / HUB_PAGE * HUB_PAGE + HUB_PAGE;
        if (!page_fits(listing->names.size(), std::min(listing->total, last), pos, HUB_PAGE + 1))
            return bad_gateway("group listing does not match its count");
        page.total = listing->total;
        for (auto& n : listing->names)
            if (static_cast<long>(page.items.size()) < limit) page.items.push_back(Group{std::move(n)});
        pos = last + 1;
        if (static_cast<long>(page.items.size()) >= limit || pos > page.total) return page;
    }
}

Result<Group> AddressBook::add_group(const std::string& name, const std::vector<ContactRef>& members) {
    if (!name_ok(name) || !std::all_of(members.begin(), members.end(), ref_ok)) return invalid_field();
    for (const auto& m : members) {
        auto exists = contact_exists(m);
        if (auto* e = std::get_if<ApiError>(&exists)) return *e;
        if (!std::get<bool>(exists)) return no_contact(m);
    }
    const auto reply = ask(command("add-sms groups ", {name}));
    if (reply && *reply == R_GROUP_EXISTS) return conflict("a group of this name exists");
    // At 50 groups the add leaves no text of its own: the reply is the one
    // every command starts with.
    if (reply && *reply == R_INVALID) return book_full("the address book holds 50 groups, the most it keeps");
    if (!reply || *reply != R_SUCCESS) return unexpected(reply);
    for (const auto& m : members) {
        auto added = add_member(name, m);
        if (auto* e = std::get_if<ApiError>(&added)) {
            saved_after_change();
            return *e;
        }
    }
    saved_after_change();
    return Group{name};
}

Result<Group> AddressBook::rename_group(const std::string& old_name, const std::string& new_name) {
    if (!name_ok(old_name) || !name_ok(new_name)) return invalid_field();
    const auto reply = ask(command("edit-sms groups ", {old_name, new_name}));
    if (reply && *reply == R_GROUP_DOES_NOT_EXIST) return no_group(old_name);
    if (reply && *reply == R_GROUP_EXISTS) return conflict("a group of the new name exists");
    if (!reply || *reply != R_SUCCESS) return unexpected(reply);
    saved_after_change();
    return Group{new_name};
}

Result<Done> AddressBook::delete_group(const std::string& name) {
    if (!name_ok(name)) return invalid_field();
    // msghub answers "SUCCESS" for an unknown group too.
    auto size = group_size(name);
    if (auto* e = std::get_if<ApiError>(&size)) return *e;
    if (!std::get<std::optional<long>>(size)) return no_group(name);
    const auto reply = ask(command("del-sms groups ", {name}));
    if (!reply || *reply != R_SUCCESS) return unexpected(reply);
    saved_after_change();
    return Done{};
}

Result<Page<Contact>> AddressBook::list_members(const std::string& group, long start, long limit) {
    if (!name_ok(group)) return invalid_field();
    PageQuery q;
    q.command = [&group](long pos) { return command("get-sms group ", {group, std::to_string(pos)}); };
    q.nothing_replies = {R_SUCCESS};  // the reply for an unknown group
    q.nothing_error = no_group(group);
    return contact_pages(
        start, limit, q, [this](const std::string& c) { return ask(c); }, [this] { return read_listing(); });
}

Result<Done> AddressBook::add_members(const std::string& group, const std::vector<ContactRef>& members) {
    if (!name_ok(group) || !std::all_of(members.begin(), members.end(), ref_ok)) return invalid_field();
    // All checked first, so that a bad one leaves the group unchanged.
    auto size = group_size(group);
    if (auto* e = std::get_if<ApiError>(&size)) return *e;
    if (!std::get<std::optional<long>>(size)) return no_group(group);
    for (const auto& m : members) {
        auto exists = contact_exists(m);
        if (auto* e = std::get_if<ApiError>(&exists)) return *e;
        if (!std::get<bool>(exists)) return no_contact(m);
    }
    for (const auto& m : members) {
        auto added = add_member(group, m);
        if (auto* e = std::get_if<ApiError>(&added)) {
            saved_after_change();
            return *e;
        }
    }
    if (!members.empty()) saved_after_change();
    return Done{};
}

Result<Done> AddressBook::remove_member(const std::string& group, const ContactRef& contact) {
    if (!name_ok(group) || !ref_ok(contact)) return invalid_field();
    auto before = group_size(group);
    if (auto* e = std::get_if<ApiError>(&before)) return *e;
    if (!std::get<std::optional<long>>(before)) return no_group(group);
    const auto reply = ask(command("del-sms group ", {group, contact.name, contact.number}));
    if (reply && *reply == R_GROUP_SEARCH_FAILED) return no_group(group);
    if (!reply || *reply != R_SUCCESS) return unexpected(reply);
    // "SUCCESS" whether or not the contact was a member: the count tells.
    auto after = group_size(group);
    if (auto* e = std::get_if<ApiError>(&after)) return *e;
    const auto& now = std::get<std::optional<long>>(after);
    if (now && *now == *std::get<std::optional<long>>(before))
        return not_found("the contact is not a member of the group");
    saved_after_change();
    return Done{};
}

}  // namespace gw::apigate
