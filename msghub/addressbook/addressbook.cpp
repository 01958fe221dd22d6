#include "addressbook.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>

#include "file_handle.h"
#include "groups.h"
#include "logging.h"
#include "parsing.h"
#include "textutil.h"

namespace gw::msghub {

namespace {

constexpr std::string_view DELIM = "^|^";

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Inputs are C strings to every caller; a NUL ends them here too.
std::string_view probe_key(const ContactRecord& r) { return r.primary; }
std::string_view probe_key(const ContactProbe& p) { return p.primary; }

template <class A, class B>
bool order_less(const A& a, const B& b, bool by_number) {
    const int c = compare_key(probe_key(a), probe_key(b), by_number);
    if (c != 0) return c < 0;
    if constexpr (std::is_same_v<A, ContactProbe>) {
        if (a.key_only) return false;
    }
    if constexpr (std::is_same_v<B, ContactProbe>) {
        if (b.key_only) return false;
    }
    return std::string_view(a.secondary) < std::string_view(b.secondary);
}

std::pair<ContactSet::const_iterator, ContactSet::const_iterator> key_range(const AddressBook& book,
                                                                           std::string_view key) {
    return book.records.equal_range(ContactProbe{key, {}, true});
}

FilePtr open_read(const std::string& path) { return open_file(path.c_str(), "r"); }

// atoi with the overflow clamped: positions are small, junk gives 0.
long parse_position(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) value = std::min(value * 10 + (s[i] - '0'), 1000000L);
    return negative ? -value : value;
}

void append_capped(std::string& out, std::string_view text, std::size_t max) {
    if (out.size() < max) out.append(text.substr(0, max - out.size()));
}

// One saved line per record: key first (the other field first when
// swapped for a re-sort), then the positions of every group holding it.
// Records, not lines, are sorted in byte order so a description's
// continuation lines stay with their first line.
std::string book_text(const AddressBook& book, bool swapped) {
    struct Positions {
        std::string text;
        std::int32_t last_group = 0;
    };
    // Built from the member lists rather than matched against them, so
    // every group holding a record is named whatever order the loader
    // filled the lists in.
    std::unordered_map<const ContactRecord*, Positions> positions;
    std::int32_t position = 0;
    for (const GroupRecord& group : book.groups) {
        ++position;
        for (const ContactRecord* member : group.members) {
            Positions& p = positions[member];
            if (p.last_group == position) continue;
            p.last_group = position;
            p.text += std::to_string(position);
            p.text += ',';
        }
    }
    std::vector<std::string> lines;
    lines.reserve(book.records.size());
    for (const ContactRecord& r : book.records) {
        std::string line;
        const auto it = positions.find(&r);
        line.reserve(r.primary.size() + r.secondary.size() + r.description.size() + 16 +
                     (it == positions.end() ? 0 : it->second.text.size()));
        line += swapped ? r.secondary : r.primary;
        line += DELIM;
        line += swapped ? r.primary : r.secondary;
        line += DELIM;
        line += r.description;
        line += DELIM;
        if (it != positions.end()) line += it->second.text;
        line += DELIM;
        line += '\n';
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::size_t total = 0;
    for (const auto& l : lines) total += l.size();
    std::string text;
    text.reserve(total);
    for (const auto& l : lines) text += l;
    return text;
}

void load_groups(AddressBook& book, const std::string& path) {
    FilePtr f = open_read(path);
    if (!f) return;
    std::string line;
    while (read_text_line(f.get(), line, GROUP_LINE_MAX)) {
        if (line == "\n") continue;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        group_append(book, line);
    }
}

// The description after the second delimiter, and what follows its own
// delimiter. It runs on over the following lines up to the line that holds
// that delimiter; false when the end of the file comes first.
bool read_description(std::FILE* f, std::string_view rest, std::string& description, std::string& after) {
    const std::size_t p3 = rest.find(DELIM);
    if (p3 != std::string_view::npos) {
        description.assign(rest.substr(0, p3));
        after.assign(rest.substr(p3 + DELIM.size()));
        return true;
    }
    append_capped(description, rest, CONTACT_DESCRIPTION_MAX);
    std::string next;
    while (read_text_line(f, next, ADDRESS_BOOK_LINE_MAX, true)) {
        const std::size_t q = next.find(DELIM);
        if (q == std::string::npos) {
            append_capped(description, next, CONTACT_DESCRIPTION_MAX);
            continue;
        }
        append_capped(description, std::string_view(next).substr(0, q), CONTACT_DESCRIPTION_MAX);
        after = next.substr(q + DELIM.size());
        return true;
    }
    return false;
}

// The record joins the groups its field lists by position (from 1).
void join_listed_groups(const std::vector<GroupRecord*>& by_position, const ContactRecord* record,
                        std::string_view field) {
    while (!field.empty()) {
        const std::size_t comma = field.find(',');
        const long position = parse_position(field.substr(0, comma));
        if (position >= 1 && position <= static_cast<long>(by_position.size())) {
            GroupRecord& g = *by_position[static_cast<std::size_t>(position - 1)];
            g.members.push_back(record);
            ++g.member_count;
        }
        if (comma == std::string_view::npos) break;
        field.remove_prefix(comma + 1);
    }
}

void load_contacts(AddressBook& book, const std::string& path) {
    FilePtr f = open_read(path);
    if (!f) return;
    std::vector<GroupRecord*> by_position;
    for (GroupRecord& g : book.groups) by_position.push_back(&g);

    std::string line;
    while (read_text_line(f.get(), line, ADDRESS_BOOK_LINE_MAX, true)) {
        if (line == "\n") continue;
        const std::size_t p1 = line.find(DELIM);
        if (p1 == std::string::npos) continue;
        const std::size_t p2 = line.find(DELIM, p1 + DELIM.size());
        if (p2 == std::string::npos) continue;
        const std::string_view view(line);
        const std::string primary(view.substr(0, p1));
        const std::string secondary(view.substr(p1 + DELIM.size(), p2 - p1 - DELIM.size()));

        std::string description;
        std::string after;
        // A record cut off by the end of the file is not loaded.
        if (!read_description(f.get(), view.substr(p2 + DELIM.size()), description, after)) break;
        if (description.size() > CONTACT_DESCRIPTION_MAX) description.resize(CONTACT_DESCRIPTION_MAX);

        const auto node = addressbook_insert(book, primary, secondary, description);
        if (!node) continue;
        const ContactRecord* record = addressbook_find_record(book, *node, secondary);
        const std::size_t q = after.find(DELIM);
        if (record && q != std::string::npos) join_listed_groups(by_position, record, std::string_view(after).substr(0, q));
    }
}

}  // namespace

bool read_text_line(std::FILE* f, std::string& line, std::size_t max, bool split_long) {
    line.clear();
    std::size_t taken = 0;
    bool cut = false;
    int c;
    while ((split_long ? taken < max : true) && (c = getc_unlocked(f)) != EOF) {
        ++taken;
        if (c == '\n') {
            if (!cut) line.push_back('\n');
            return true;
        }
        if (c == '\0') cut = true;
        if (!cut && line.size() < max) line.push_back(static_cast<char>(c));
    }
    return taken > 0;
}

int compare_key(std::string_view a, std::string_view b, bool by_number) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (!by_number) {
            ca = fold(ca);
            cb = fold(cb);
        }
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool key_has_prefix(std::string_view key, std::string_view prefix, bool by_number) {
    return key.size() >= prefix.size() && compare_key(key.substr(0, prefix.size()), prefix, by_number) == 0;
}

bool ContactOrder::operator()(const ContactRecord& a, const ContactRecord& b) const {
    return order_less(a, b, by_number);
}
bool ContactOrder::operator()(const ContactRecord& a, const ContactProbe& b) const {
    return order_less(a, b, by_number);
}
bool ContactOrder::operator()(const ContactProbe& a, const ContactRecord& b) const {
    return order_less(a, b, by_number);
}

void set_result_text(AddressBook& book, std::string_view text) {
    book.result_text.assign(text.substr(0, RESULT_TEXT_SIZE - 1));
}

const std::string& contact_name(const AddressBook& book, const ContactRecord& record) {
    return book.sort_by_number() ? record.secondary : record.primary;
}

const std::string& contact_number(const AddressBook& book, const ContactRecord& record) {
    return book.sort_by_number() ? record.primary : record.secondary;
}

bool breaks_fields(std::string_view text, bool line_field) {
    return text.find(DELIM) != std::string_view::npos || (line_field && text.find('\n') != std::string_view::npos);
}

void addressbook_set_sort_mode(AddressBook& book, bool by_number) {
    addressbook_clear(book);
    book.records = ContactSet(ContactOrder{by_number});
}

std::optional<KeyNode> addressbook_insert(AddressBook& book, std::string_view primary, std::string_view secondary,
                                          std::string_view description) {
    if (book.entry_count >= ADDRESSBOOK_MAX_ENTRIES) {
        set_result_text(book, RESULT_MAX_LIMIT);
        return std::nullopt;
    }
    set_result_text(book, RESULT_SUCCESS);
    primary = cut_at_nul(primary);
    secondary = cut_at_nul(secondary);
    description = cut_at_nul(description);
    // A text holding the field delimiter (or a line feed in a key) would
    // corrupt the saved files; refused with the insert's error text.
    if (breaks_fields(primary, true) || breaks_fields(secondary, true) || breaks_fields(description, false)) {
        set_result_text(book, RESULT_DUPLICATE);
        return std::nullopt;
    }
    try {
        if (book.records.find(ContactProbe{primary, secondary}) != book.records.end()) {
            set_result_text(book, RESULT_DUPLICATE);
            return std::nullopt;
        }
        const auto it = book.records.insert(
            ContactRecord{std::string(primary), std::string(secondary), std::string(description)});
        ++book.entry_count;
        return KeyNode{it.first->primary};
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<KeyNode> addressbook_find_key(AddressBook& book, std::string_view key) {
    key = cut_at_nul(key);
    const auto it = book.records.lower_bound(ContactProbe{key, {}, true});
    if (it != book.records.end() && compare_key(it->primary, key, book.sort_by_number()) == 0) {
        set_result_text(book, RESULT_SUCCESS);
        try {
            return KeyNode{std::string(key)};
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    }
    set_result_text(book, RESULT_KEY_NOT_FOUND);
    return std::nullopt;
}

const ContactRecord* addressbook_find_record(const AddressBook& book, const KeyNode& node,
                                             std::string_view secondary) {
    const auto it = book.records.find(ContactProbe{node.key, cut_at_nul(secondary)});
    return it == book.records.end() ? nullptr : &*it;
}

std::vector<const ContactRecord*> addressbook_key_records(const AddressBook& book, const KeyNode& node) {
    std::vector<const ContactRecord*> out;
    const auto [first, last] = key_range(book, node.key);
    try {
        for (auto it = first; it != last; ++it) out.push_back(&*it);
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

bool addressbook_delete(AddressBook& book, std::string_view name, std::string_view number) {
    const bool by_number = book.sort_by_number();
    const std::string_view key = cut_at_nul(by_number ? number : name);
    const std::string_view secondary = cut_at_nul(by_number ? name : number);
    const auto [first, last] = key_range(book, key);
    if (first == last) {
        set_result_text(book, RESULT_ELEMENT_NOT_FOUND);
        return false;
    }
    const auto it = book.records.find(ContactProbe{key, secondary});
    if (it == book.records.end()) return true;
    group_remove_everywhere(book, &*it);
    book.records.erase(it);
    --book.entry_count;
    return true;
}

bool addressbook_delete_key(AddressBook& book, std::string_view key) {
    key = cut_at_nul(key);
    const auto [first, last] = key_range(book, key);
    if (first == last) {
        set_result_text(book, RESULT_ELEMENT_NOT_FOUND);
        return false;
    }
    for (auto it = first; it != last; ++it) {
        group_remove_everywhere(book, &*it);
        --book.entry_count;
    }
    book.records.erase(first, last);
    return true;
}

bool addressbook_set_description(AddressBook& book, const ContactRecord& record, std::string_view description) {
    description = cut_at_nul(description);
    if (breaks_fields(description, false)) {
        set_result_text(book, RESULT_EDIT_FAILED);
        return false;
    }
    record.description.assign(description);
    return true;
}

bool addressbook_write_entry(std::FILE* out, std::string_view name, std::string_view number,
                             std::string_view description) {
    if (!out) return false;
    const std::size_t length = 4 * DELIM.size() + name.size() + number.size() + description.size();
    if (std::fprintf(out, "%zu", length) < 0) return false;
    for (std::string_view part : {DELIM, name, DELIM, number, DELIM, description, DELIM})
        if (std::fwrite(part.data(), 1, part.size(), out) != part.size()) return false;
    return true;
}

bool addressbook_list_page(AddressBook& book, std::FILE* out, std::uint32_t start) {
    if (!out) return false;
    const std::uint64_t stop = std::uint64_t{start} + LISTING_PAGE_SIZE;
    std::uint32_t& position = book.page_position;
    auto it = book.records.begin();
    // Jump over the records before the page; they are only numbered.
    if (start > position) {
        const std::uint32_t skip = start - position;
        if (skip >= book.records.size()) {
            position += static_cast<std::uint32_t>(book.records.size());
            return true;
        }
        std::advance(it, skip);
        position = start;
    }
    for (; it != book.records.end() && position < stop; ++it, ++position) {
        if (position >= start &&
            !addressbook_write_entry(out, contact_name(book, *it), contact_number(book, *it), it->description))
            return false;
    }
    return true;
}

bool addressbook_search_prefix(AddressBook& book, std::FILE* out, std::string_view prefix, std::uint32_t start) {
    prefix = cut_at_nul(prefix);
    const bool by_number = book.sort_by_number();
    if (prefix.empty()) return false;
    // The walk needs a key that starts with the prefix's first character.
    const auto head = book.records.lower_bound(ContactProbe{prefix.substr(0, 1), {}, true});
    if (head == book.records.end() || !key_has_prefix(head->primary, prefix.substr(0, 1), by_number)) return false;

    const std::uint64_t stop = std::uint64_t{start} + LISTING_PAGE_SIZE;
    const bool first_page = start == 1;
    std::uint32_t& position = book.page_position;
    std::int32_t matches = 0;
    for (auto it = book.records.lower_bound(ContactProbe{prefix, {}, true});
         it != book.records.end() && key_has_prefix(it->primary, prefix, by_number); ++it) {
        if (!first_page && position >= stop) break;
        // A failed write leaves the stream's error set for the caller's close.
        if (position >= start && position < stop &&
            !addressbook_write_entry(out, contact_name(book, *it), contact_number(book, *it), it->description))
            break;
        ++position;
        ++matches;
    }
    if (first_page) book.last_search_total = matches;
    return true;
}

namespace {

// Match lines. A field that is the key compares as the key does; the other
// field compares exactly, as the record lookup does, so a caller that
// deletes what it listed always finds it.
int list_matches(AddressBook& book, std::FILE* out, std::string_view value, bool by_name_field) {
    if (!out) return 0;
    value = cut_at_nul(value);
    const bool by_number = book.sort_by_number();
    const bool field_is_key = by_name_field != by_number;
    int count = 0;
    auto write = [&](const ContactRecord& r) {
        if (std::ferror(out)) return;
        const std::string& name = contact_name(book, r);
        const std::string& number = contact_number(book, r);
        const std::string& first = by_name_field ? number : name;
        const std::string& second = by_name_field ? name : number;
        for (std::string_view part : {std::string_view(first), DELIM, std::string_view(second), DELIM,
                                      std::string_view(r.description), DELIM, std::string_view("\n")})
            if (std::fwrite(part.data(), 1, part.size(), out) != part.size()) return;
        ++count;
        ++book.page_position;
    };
    if (field_is_key) {
        const auto [first, last] = key_range(book, value);
        for (auto it = first; it != last; ++it) write(*it);
    } else {
        for (const ContactRecord& r : book.records)
            if (r.secondary == value) write(r);
    }
    return count;
}

}  // namespace

int addressbook_list_by_number(AddressBook& book, std::FILE* out, std::string_view number) {
    return list_matches(book, out, number, false);
}

int addressbook_list_by_name(AddressBook& book, std::FILE* out, std::string_view name) {
    return list_matches(book, out, name, true);
}

bool write_file_replacing(const std::string& path, std::string_view content) {
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

bool addressbook_save(AddressBook& book) {
    const AddressBookPaths& paths = book.paths;
    try {
        // The mode the saved file is written in; a failure here is skipped.
        write_file_replacing(paths.file(SORT_BOOTUP_FILE), book.sort_by_number() ? "1\n" : "0\n");
        if (!write_file_replacing(paths.file(ADDRESS_BOOK_FILE), book_text(book, false))) {
            TRACE(2, "Cannot write %s", paths.file(ADDRESS_BOOK_FILE).c_str());
            return false;
        }
        if (!book.groups.empty())
            group_write_file(book, paths.file(GROUPS_FILE));
        else
            ::unlink(paths.file(GROUPS_FILE).c_str());
    } catch (const std::bad_alloc&) {
        TRACE(2, "Out of memory while saving the address book");
        return false;
    }
    TRACE(4, "Saved %d entries and %d groups", book.entry_count, book.group_count);
    return true;
}

void addressbook_load(AddressBook& book) {
    const AddressBookPaths& paths = book.paths;
    const bool resorting = book.resort_pending;

    bool by_number = book.sort_by_number();
    if (FilePtr f = open_read(paths.file(resorting ? SORT_STATUS_FILE : SORT_BOOTUP_FILE))) {
        const int c = std::fgetc(f.get());
        if (c == '0') by_number = false;
        if (c == '1') by_number = true;
    } else {
        by_number = false;
    }
    // Loading always starts from an empty book in the mode just read.
    addressbook_set_sort_mode(book, by_number);
    if (!resorting) write_file_replacing(paths.file(SORT_STATUS_FILE), by_number ? "1\n" : "0\n");

    try {
        load_groups(book, paths.file(resorting ? TEMP_GROUPS_FILE : GROUPS_FILE));
        load_contacts(book, paths.file(resorting ? TEMP_ADDRESS_BOOK_FILE : ADDRESS_BOOK_FILE));
    } catch (const std::bad_alloc&) {
        TRACE(2, "Out of memory while loading the address book");
    }
    ::unlink(paths.file(ADDRESS_BOOK_FILE).c_str());
    ::unlink(paths.file(GROUPS_FILE).c_str());
    ::unlink(paths.init_marker.c_str());
    TRACE(4, "Loaded %d entries and %d groups, sort_by_number %d", book.entry_count, book.group_count,
          by_number ? 1 : 0);
}

bool addressbook_resort(AddressBook& book, std::string_view mode) {
    const AddressBookPaths& paths = book.paths;
    book.resort_pending = true;
    // Only "0" and "1" are modes; anything else is refused like an
    // unchanged mode.
    if (mode != "0" && mode != "1") return false;
    if (FilePtr f = open_read(paths.file(SORT_STATUS_FILE))) {
        char status[SORT_STATUS_LINE_MAX + 1] = {};
        if (std::fgets(status, sizeof status, f.get())) {
            const std::size_t n = std::strlen(status);
            if (n > 0) status[n - 1] = '\0';
            if (mode == status) return false;
        }
    }
    // Also refused when the book is already in that mode: a missing or
    // stale sort_status would otherwise reload the exchanged fields in the
    // old mode and swap every name with its number.
    const bool by_number = mode == "1";
    if (by_number == book.sort_by_number()) return false;

    const std::string temp_book = paths.file(TEMP_ADDRESS_BOOK_FILE);
    const std::string temp_groups = paths.file(TEMP_GROUPS_FILE);
    try {
        // The temporary files go first and sort_status last, so a failure
        // leaves sort_status in step with the book in memory.
        if (!write_file_replacing(temp_book, book_text(book, true))) {
            TRACE(2, "Cannot write %s", temp_book.c_str());
            return false;
        }
        bool ok = book.groups.empty() ? (::unlink(temp_groups.c_str()), true) : group_write_file(book, temp_groups);
        ok = ok && write_file_replacing(paths.file(SORT_STATUS_FILE), std::string(mode) + "\n");
        if (!ok) {
            TRACE(2, "Cannot write the re-sort files in %s", paths.dir.c_str());
            ::unlink(temp_book.c_str());
            ::unlink(temp_groups.c_str());
            return false;
        }
    } catch (const std::bad_alloc&) {
        ::unlink(temp_book.c_str());
        return false;
    }
    addressbook_clear(book);
    addressbook_load(book);
    ::unlink(temp_book.c_str());
    ::unlink(temp_groups.c_str());
    return true;
}

bool addressbook_export_csv(const AddressBook& book, const std::string& path) {
    try {
        std::string text = "Firstname,Lastname,Description,Phone-Number\r\n";
        for (const ContactRecord& r : book.records) {
            const std::string& name = contact_name(book, r);
            const std::size_t space = name.find(' ');
            text.append(name, 0, space);
            text += ',';
            if (space != std::string::npos) text.append(name, space + 1);
            text += ',';
            for (char c : r.description) text += (c == '\r' || c == '\n') ? ' ' : c;
            text += ',';
            text += contact_number(book, r);
            text += "\r\n";
        }
        return write_file_replacing(path, text);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void addressbook_clear(AddressBook& book) {
    group_free_all(book);
    book.records.clear();
    book.entry_count = 0;
}

}  // namespace gw::msghub
