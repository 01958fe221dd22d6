#include "recipients.h"

#include <array>
#include <memory>
#include <new>
#include <unistd.h>

#include "groups.h"

namespace gw::msghub {

namespace {

unsigned char lower(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + 32) : u;
}

bool same_char(char a, char b, bool by_number) { return by_number ? a == b : lower(a) == lower(b); }

std::size_t common_prefix(std::string_view a, std::string_view b, bool by_number) {
    std::size_t m = 0;
    while (m < a.size() && m < b.size() && same_char(a[m], b[m], by_number)) ++m;
    return m;
}

// A link is the field of one node that points to the next one: a first
// child or a next sibling (for the root, its sibling chain is the first
// level). Held as node index and field so it survives the vector growing.
struct Link {
    std::int32_t node;
    bool child;
    std::int32_t& get(RecipientSet& set) const {
        RecipientNode& n = set.nodes[static_cast<std::size_t>(node)];
        return child ? n.first_child : n.next_sibling;
    }
};

std::int32_t new_node(RecipientSet& set, std::string_view label, std::int32_t number, std::int32_t next_sibling,
                      std::int32_t first_child) {
    set.nodes.push_back(RecipientNode{std::string(label), next_sibling, first_child, number});
    return static_cast<std::int32_t>(set.nodes.size() - 1);
}

std::int32_t new_cell(RecipientSet& set, std::string_view number) {
    set.numbers.emplace_back(number);
    return static_cast<std::int32_t>(set.numbers.size() - 1);
}

RecipientNode& node_at(RecipientSet& set, std::int32_t i) { return set.nodes[static_cast<std::size_t>(i)]; }

std::int32_t insert(RecipientSet& set, std::string_view number) {
    const bool by_number = set.by_number;
    std::size_t consumed = 0;
    Link link{0, false};
    for (;;) {
        const std::string_view rest = number.substr(consumed);
        const std::int32_t current = link.get(set);
        if (current == RECIPIENT_NONE) {
            const std::int32_t cell = new_cell(set, number);
            const std::int32_t x = new_node(set, rest, cell, RECIPIENT_NONE, RECIPIENT_NONE);
            link.get(set) = x;
            return x;
        }
        const std::string label = node_at(set, current).label;
        const std::size_t m = common_prefix(rest, label, by_number);
        if (m == 0) {
            // Siblings are ordered by lower-cased first character in both
            // modes.
            if (!label.empty() && lower(rest[0]) < lower(label[0])) {
                const std::int32_t cell = new_cell(set, number);
                const std::int32_t x = new_node(set, rest, cell, current, RECIPIENT_NONE);
                link.get(set) = x;
                return x;
            }
            link = Link{current, false};
            continue;
        }
        if (m == rest.size()) {
            if (m == label.size()) {
                if (node_at(set, current).number != RECIPIENT_NONE) return RECIPIENT_NONE;
                const std::int32_t cell = new_cell(set, number);
                node_at(set, current).number = cell;
                return current;
            }
            // The number ends inside the label: the node keeps the common
            // part and the new number; the rest moves down.
            const std::int32_t cell = new_cell(set, number);
            const RecipientNode old = node_at(set, current);
            const std::int32_t c = new_node(set, std::string_view(label).substr(m), old.number, RECIPIENT_NONE,
                                            old.first_child);
            RecipientNode& n = node_at(set, current);
            n.label.resize(m);
            n.first_child = c;
            n.number = cell;
            return current;
        }
        if (m == label.size()) {
            consumed += m;
            link = Link{current, true};
            continue;
        }
        // They diverge inside the label: two children under the common part.
        const std::int32_t cell = new_cell(set, number);
        const RecipientNode old = node_at(set, current);
        const std::int32_t c1 =
            new_node(set, std::string_view(label).substr(m), old.number, RECIPIENT_NONE, old.first_child);
        const std::int32_t c2 = new_node(set, rest.substr(m), cell, RECIPIENT_NONE, RECIPIENT_NONE);
        RecipientNode& n = node_at(set, current);
        n.label.resize(m);
        n.number = RECIPIENT_NONE;
        if (lower(rest[m]) < lower(label[m])) {
            n.first_child = c2;
            node_at(set, c2).next_sibling = c1;
        } else {
            n.first_child = c1;
            node_at(set, c1).next_sibling = c2;
        }
        return c2;
    }
}

template <class F>
void walk(const RecipientSet& set, F&& visit) {
    // A node's number, then its first child's subtree, then its next
    // sibling's subtree.
    std::vector<std::int32_t> stack;
    if (set.nodes[0].next_sibling != RECIPIENT_NONE) stack.push_back(set.nodes[0].next_sibling);
    while (!stack.empty()) {
        const RecipientNode& n = set.nodes[static_cast<std::size_t>(stack.back())];
        stack.pop_back();
        if (n.number != RECIPIENT_NONE) visit(set.numbers[static_cast<std::size_t>(n.number)]);
        if (n.next_sibling != RECIPIENT_NONE) stack.push_back(n.next_sibling);
        if (n.first_child != RECIPIENT_NONE) stack.push_back(n.first_child);
    }
}

void add_contact_number(const AddressBook& book, const ContactRecord& record, RecipientSet& set) {
    recipients_add(set, contact_number(book, record), false);
}

}  // namespace

std::int32_t recipients_add(RecipientSet& set, std::string_view number, bool unlimited) {
    if (!unlimited && set.recipient_count >= RECIPIENTS_MAX) return RECIPIENT_NONE;
    number = number.substr(0, number.find('\0'));
    // The record has room for 50 characters; cutting here keeps two numbers
    // that would be written alike from both being added.
    number = number.substr(0, RECIPIENT_NUMBER_MAX);
    // An empty number is nobody to send to.
    if (number.empty()) return RECIPIENT_NONE;
    const auto nodes = set.nodes.size();
    const auto cells = set.numbers.size();
    try {
        // Room first, so the insert itself cannot fail half-way.
        if (set.nodes.capacity() < nodes + 2) set.nodes.reserve(2 * nodes + 2);
        if (set.numbers.capacity() < cells + 1) set.numbers.reserve(2 * cells + 1);
        const std::int32_t node = insert(set, number);
        if (node != RECIPIENT_NONE) ++set.recipient_count;
        return node;
    } catch (const std::bad_alloc&) {
        // Only the reservations can fail before the trie is touched.
        return RECIPIENT_NONE;
    }
}

std::int32_t recipients_add_number(RecipientSet& set, std::string_view number) {
    return recipients_add(set, number, true);
}

void recipients_add_key(AddressBook& book, std::string_view key, RecipientSet& set) {
    const auto node = addressbook_find_key(book, key);
    if (!node) return;
    for (const ContactRecord* record : addressbook_key_records(book, *node)) add_contact_number(book, *record, set);
}

void recipients_add_group(AddressBook& book, std::string_view group_name, RecipientSet& set) {
    const GroupRecord* group = group_find(book, group_name);
    if (!group || group->member_count <= 0 || set.recipient_count >= RECIPIENTS_MAX) return;
    for (const ContactRecord* member : group->members) add_contact_number(book, *member, set);
}

void recipients_add_all_groups(AddressBook& book, RecipientSet& set) {
    try {
        std::vector<std::string> names;
        for (const GroupRecord& group : book.groups) names.push_back(group.name);
        for (const std::string& name : names) recipients_add_group(book, name, set);
    } catch (const std::bad_alloc&) {
    }
}

void recipients_add_all_contacts(const AddressBook& book, RecipientSet& set) {
    for (const ContactRecord& record : book.records) add_contact_number(book, record, set);
}

void recipients_add_file(const std::string& path, RecipientSet& set) try {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!f) return;
    std::string line;
    int c;
    bool more = true;
    while (more) {
        line.clear();
        bool any = false;
        // A line longer than a number loses its tail rather than turning
        // it into a number of its own.
        while ((c = getc_unlocked(f.get())) != EOF && c != '\n') {
            any = true;
            if (line.size() < RECIPIENT_NUMBER_MAX) line.push_back(static_cast<char>(c));
        }
        more = c != EOF;
        if (any || more) recipients_add_number(set, line);
    }
    f.reset();
    ::unlink(path.c_str());
} catch (const std::bad_alloc&) {
    ::unlink(path.c_str());
}

int recipients_write(const RecipientSet& set, std::FILE* out) try {
    if (!out) return -1;
    int written = 0;
    bool ok = true;
    walk(set, [&](const std::string& number) {
        std::array<char, RECIPIENT_RECORD_SIZE> record{};
        number.copy(record.data(), RECIPIENT_NUMBER_MAX);
        if (std::fwrite(record.data(), 1, record.size(), out) != record.size()) ok = false;
        ++written;
    });
    return ok ? written : -1;
} catch (const std::bad_alloc&) {
    return -1;
}

std::vector<std::string> recipients_numbers(const RecipientSet& set) {
    std::vector<std::string> out;
    try {
        walk(set, [&](const std::string& number) { out.push_back(number); });
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

void recipients_free(RecipientSet& set) {
    set.nodes.resize(1);
    set.nodes[0] = RecipientNode{};
    set.numbers.clear();
}

}  // namespace gw::msghub
