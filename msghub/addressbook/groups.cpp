#include "groups.h"

#include <algorithm>
#include <new>

#include "logging.h"
#include "textutil.h"

namespace gw::msghub {

namespace {

std::list<GroupRecord>::iterator find_group(AddressBook& book, std::string_view name) {
    return std::find_if(book.groups.begin(), book.groups.end(),
                        [&](const GroupRecord& g) { return group_name_compare(g.name, name) == 0; });
}

// Member order and sameness: primary with case ignored, then secondary
// byte-exact, whatever the key mode.
int member_compare(const ContactRecord& a, const ContactRecord& b) {
    const int c = compare_key(a.primary, b.primary, false);
    if (c != 0) return c;
    return a.secondary.compare(b.secondary);
}

// Links are removed by identity: the record being deleted is the one that
// must go, even where another record of the group compares equal to it
// with case ignored, and every link to it goes so none is left dangling.
std::int32_t unlink_record(GroupRecord& group, const ContactRecord* record) {
    const auto before = group.members.size();
    std::erase(group.members, record);
    const auto removed = static_cast<std::int32_t>(before - group.members.size());
    group.member_count -= removed;
    return removed;
}

bool add_member(AddressBook& book, GroupRecord* group, const ContactRecord* record, const char* duplicate_text) {
    set_result_text(book, RESULT_SUCCESS);
    if (!record) {
        set_result_text(book, RESULT_KEY_NOT_FOUND);
        return false;
    }
    if (!group) {
        set_result_text(book, RESULT_GROUP_NAME_MISSING);
        return false;
    }
    auto& members = group->members;
    // The whole list is checked: lists filled by the loader are in file
    // order, where an ordered walk could pass a duplicate by.
    if (std::any_of(members.begin(), members.end(),
                    [&](const ContactRecord* m) { return member_compare(*m, *record) == 0; })) {
        set_result_text(book, duplicate_text);
        return false;
    }
    const auto at = std::find_if(members.begin(), members.end(),
                                 [&](const ContactRecord* m) { return member_compare(*m, *record) > 0; });
    try {
        members.insert(at, record);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++group->member_count;
    return true;
}

}  // namespace

int group_name_compare(std::string_view a, std::string_view b) { return compare_key(a, b, false); }

GroupRecord* group_add(AddressBook& book, std::string_view name) {
    if (book.group_count >= GROUP_MAX_COUNT) return nullptr;
    name = cut_at_nul(name);
    // The empty name is the list head's, so it always exists. A name that
    // would break the groups or contact files is refused the same way.
    if (name.empty() || find_group(book, name) != book.groups.end() || breaks_fields(name, true)) {
        set_result_text(book, RESULT_GROUP_EXISTS);
        return nullptr;
    }
    const auto at = std::find_if(book.groups.begin(), book.groups.end(),
                                 [&](const GroupRecord& g) { return group_name_compare(g.name, name) > 0; });
    try {
        const auto it = book.groups.insert(at, GroupRecord{std::string(name), 0, {}});
        ++book.group_count;
        return &*it;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

GroupRecord* group_find(AddressBook& book, std::string_view name) {
    const auto it = find_group(book, cut_at_nul(name));
    if (it == book.groups.end()) {
        set_result_text(book, RESULT_GROUP_SEARCH_FAILED);
        return nullptr;
    }
    set_result_text(book, RESULT_SUCCESS);
    return &*it;
}

bool group_delete(AddressBook& book, std::string_view name, bool keep_members) {
    if (book.groups.empty()) {
        set_result_text(book, RESULT_NO_GROUPS);
        return false;
    }
    const auto it = find_group(book, cut_at_nul(name));
    if (it == book.groups.end()) {
        set_result_text(book, RESULT_GROUP_NOT_FOUND);
        return false;
    }
    // With keep_members the links already belong to the group that took
    // them over; the records are never the group's.
    if (keep_members) it->members.clear();
    book.groups.erase(it);
    --book.group_count;
    set_result_text(book, RESULT_SUCCESS);
    return true;
}

bool group_rename(AddressBook& book, std::string_view old_name, std::string_view new_name) {
    const auto old_group = find_group(book, cut_at_nul(old_name));
    if (old_group == book.groups.end()) {
        set_result_text(book, RESULT_GROUP_DOES_NOT_EXIST);
        return false;
    }
    // One slot is lent so that a full list can still rename.
    --book.group_count;
    GroupRecord* renamed = group_add(book, new_name);
    if (renamed) {
        renamed->members = std::move(old_group->members);
        renamed->member_count = old_group->member_count;
        // Erased by position, not by name: the loader may have left two
        // groups whose names differ only in case.
        book.groups.erase(old_group);
        --book.group_count;
        set_result_text(book, RESULT_SUCCESS);
    }
    ++book.group_count;
    return renamed != nullptr;
}

bool group_add_member(AddressBook& book, std::string_view group_name, const ContactRecord* record) {
    GroupRecord* group = nullptr;
    if (const auto it = find_group(book, cut_at_nul(group_name)); it != book.groups.end()) group = &*it;
    return add_member(book, group, record, RESULT_ALREADY_MEMBER);
}

bool group_add_member(AddressBook& book, GroupRecord* group, const ContactRecord* record) {
    return add_member(book, group, record, RESULT_ALREADY_MEMBER_DIRECT);
}

bool group_add_key(AddressBook& book, std::string_view group_name, std::string_view key) {
    const auto node = addressbook_find_key(book, key);
    if (!node) return false;
    const auto records = addressbook_key_records(book, *node);
    return group_add_member(book, group_name, records.empty() ? nullptr : records.front());
}

bool group_remove_member(AddressBook& book, GroupRecord* group, const ContactRecord* record) {
    if (!group) {
        set_result_text(book, RESULT_GROUP_NAME_MISSING);
        return false;
    }
    if (!record || unlink_record(*group, record) == 0) {
        set_result_text(book, RESULT_NOT_MEMBER);
        return false;
    }
    set_result_text(book, RESULT_SUCCESS);
    return true;
}

void group_remove_everywhere(AddressBook& book, const ContactRecord* record) {
    for (GroupRecord& group : book.groups) unlink_record(group, record);
}

void group_replace_everywhere(AddressBook& book, const ContactRecord* old_record, const ContactRecord* new_record) {
    for (GroupRecord& group : book.groups) {
        if (unlink_record(group, old_record) == 0) continue;
        // The old link is gone and its count with it; the new one counts
        // only when it is added, so a duplicate leaves the count right.
        add_member(book, &group, new_record, RESULT_ALREADY_MEMBER);
    }
}

void group_add_all_contacts(AddressBook& book, GroupRecord* group) {
    if (!group) return;
    try {
        group->members.reserve(group->members.size() + book.records.size());
    } catch (const std::bad_alloc&) {
        return;
    }
    for (const ContactRecord& record : book.records) {
        group->members.push_back(&record);
        ++group->member_count;
    }
}

bool group_list_page(const AddressBook& book, std::FILE* out, std::uint32_t start) {
    if (!out) return false;
    const std::uint64_t last = std::uint64_t{start} / 10 * 10 + 10;
    std::uint64_t position = 0;
    for (const GroupRecord& group : book.groups) {
        ++position;
        if (position > last) break;
        if (position < start) continue;
        if (std::fwrite(group.name.data(), 1, group.name.size(), out) != group.name.size() ||
            std::fputc('\n', out) == EOF)
            return false;
    }
    return true;
}

bool group_list_members(const AddressBook& book, std::FILE* out, const GroupRecord& group, std::uint32_t start) {
    if (!out) return false;
    const std::uint64_t stop = std::uint64_t{start} + LISTING_PAGE_SIZE;
    std::uint64_t position = 0;
    for (const ContactRecord* member : group.members) {
        ++position;
        if (position >= stop) break;
        if (position < start) continue;
        if (!addressbook_write_entry(out, contact_name(book, *member), contact_number(book, *member),
                                     member->description))
            return false;
    }
    return true;
}

bool group_write_file(const AddressBook& book, const std::string& path) {
    std::string text;
    try {
        for (const GroupRecord& group : book.groups) {
            text += group.name;
            text += '\n';
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!write_file_replacing(path, text)) {
        TRACE(2, "Cannot write %s", path.c_str());
        return false;
    }
    return true;
}

GroupRecord* group_append(AddressBook& book, std::string_view name) {
    if (book.group_count >= GROUP_MAX_COUNT) return nullptr;
    try {
        book.groups.push_back(GroupRecord{std::string(cut_at_nul(name)), 0, {}});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    ++book.group_count;
    return &book.groups.back();
}

void group_append_member_at(AddressBook& book, std::int32_t position, const ContactRecord* record) {
    if (position < 1 || !record) return;
    for (GroupRecord& group : book.groups) {
        if (--position == 0) {
            try {
                group.members.push_back(record);
                ++group.member_count;
            } catch (const std::bad_alloc&) {
            }
            return;
        }
    }
}

std::string group_positions_of(const AddressBook& book, const ContactRecord* record) {
    std::string out;
    std::int32_t position = 0;
    try {
        for (const GroupRecord& group : book.groups) {
            ++position;
            if (std::find(group.members.begin(), group.members.end(), record) != group.members.end()) {
                out += std::to_string(position);
                out += ',';
            }
        }
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

void group_free_all(AddressBook& book) {
    book.groups.clear();
    book.group_count = 0;
}

}  // namespace gw::msghub
