// Named groups of contacts: kept in name order (ASCII case ignored), at
// most 50, members in contact order, saved as a names file whose line
// numbers are the positions the Address_Book lines refer to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "addressbook.h"

namespace gw::msghub {

inline constexpr std::int32_t GROUP_MAX_COUNT = 50;
// Group names file lines are read with room for 51 characters.
inline constexpr std::size_t GROUP_LINE_MAX = 50;

inline constexpr const char* RESULT_GROUP_EXISTS = "ERROR:Group Already exists with the name";
inline constexpr const char* RESULT_GROUP_SEARCH_FAILED = "ERROR:Search is Insucessfull";
inline constexpr const char* RESULT_NO_GROUPS = "ERROR:No elements are there in group";
inline constexpr const char* RESULT_GROUP_NOT_FOUND = "ERROR:Element Not Found in the Group";
inline constexpr const char* RESULT_GROUP_DOES_NOT_EXIST = "ERROR:Group Doesnot Exist";
inline constexpr const char* RESULT_GROUP_NAME_MISSING = "ERROR:Group name doesnot exist";
// The two duplicate texts differ by one space: by group name, and with the
// group given directly. The GUI knows both.
inline constexpr const char* RESULT_ALREADY_MEMBER = "ERROR:Contact is already in the group";
inline constexpr const char* RESULT_ALREADY_MEMBER_DIRECT = "ERROR:Contact is already in  the group";
inline constexpr const char* RESULT_NOT_MEMBER = "ERROR:Key is not Present";

// Case-blind ASCII comparison of group names (strcasecmp in the C locale).
int group_name_compare(std::string_view a, std::string_view b);

GroupRecord* group_add(AddressBook& book, std::string_view name);
GroupRecord* group_find(AddressBook& book, std::string_view name);
// keep_members is for the rename, whose new group has taken the members.
bool group_delete(AddressBook& book, std::string_view name, bool keep_members = false);
// The caller renames the group in the trigger files when this succeeds.
bool group_rename(AddressBook& book, std::string_view old_name, std::string_view new_name);

bool group_add_member(AddressBook& book, std::string_view group_name, const ContactRecord* record);
bool group_add_member(AddressBook& book, GroupRecord* group, const ContactRecord* record);
bool group_add_key(AddressBook& book, std::string_view group_name, std::string_view key);
bool group_remove_member(AddressBook& book, GroupRecord* group, const ContactRecord* record);
void group_remove_everywhere(AddressBook& book, const ContactRecord* record);
void group_replace_everywhere(AddressBook& book, const ContactRecord* old_record, const ContactRecord* new_record);
void group_add_all_contacts(AddressBook& book, GroupRecord* group);

// False on a write error (or no file).
bool group_list_page(const AddressBook& book, std::FILE* out, std::uint32_t start);
bool group_list_members(const AddressBook& book, std::FILE* out, const GroupRecord& group, std::uint32_t start);
bool group_write_file(const AddressBook& book, const std::string& path);

// Loading: no order or duplicate checks.
GroupRecord* group_append(AddressBook& book, std::string_view name);
void group_append_member_at(AddressBook& book, std::int32_t position, const ContactRecord* record);

// "1,3," for a record in the first and third group.
std::string group_positions_of(const AddressBook& book, const ContactRecord* record);
void group_free_all(AddressBook& book);

}  // namespace gw::msghub
