// The duplicate-free set of recipient numbers a broadcast is expanded
// into, written as 51-byte records in ascending order. A compressed
// character trie, because its sibling order (lower-cased first
// characters, whatever the key mode) decides the order numbers that differ
// only in letter case are written in; nodes live in one vector so neither
// building nor freeing recurses or allocates per node.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "addressbook.h"

namespace gw::msghub {

inline constexpr std::int32_t RECIPIENTS_MAX = 20000;   // limited adds stop here
inline constexpr std::size_t RECIPIENT_NUMBER_MAX = 50;  // longer numbers are cut
inline constexpr std::size_t RECIPIENT_RECORD_SIZE = 51;
inline constexpr std::int32_t RECIPIENT_NONE = -1;

struct RecipientNode {
    std::string label;
    std::int32_t next_sibling = RECIPIENT_NONE;
    std::int32_t first_child = RECIPIENT_NONE;
    std::int32_t number = RECIPIENT_NONE;  // index of the number cell, if any
};

struct RecipientSet {
    // Prefixes compare as the address book's key does: ASCII case ignored
    // when keyed by name, exact when keyed by number.
    explicit RecipientSet(bool keyed_by_number = false) : by_number(keyed_by_number) { nodes.emplace_back(); }

    bool by_number;
    std::vector<RecipientNode> nodes;  // nodes[0] is the root
    std::vector<std::string> numbers;  // the number cells
    std::int32_t recipient_count = 0;
};

// The node now holding the number, or RECIPIENT_NONE when it was already
// there, refused by the limit, empty, or memory ran out.
std::int32_t recipients_add(RecipientSet& set, std::string_view number, bool unlimited);
std::int32_t recipients_add_number(RecipientSet& set, std::string_view number);
void recipients_add_key(AddressBook& book, std::string_view key, RecipientSet& set);
void recipients_add_group(AddressBook& book, std::string_view group_name, RecipientSet& set);
void recipients_add_all_groups(AddressBook& book, RecipientSet& set);
void recipients_add_all_contacts(const AddressBook& book, RecipientSet& set);
void recipients_add_file(const std::string& path, RecipientSet& set);
// Records written, or -1 when writing failed.
int recipients_write(const RecipientSet& set, std::FILE* out);
// The numbers in write order (for callers that build the file themselves).
std::vector<std::string> recipients_numbers(const RecipientSet& set);
void recipients_free(RecipientSet& set);

}  // namespace gw::msghub
