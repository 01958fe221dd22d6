// The in-memory address book: contacts keyed by name or by number, their
// groups, the listings written into the GUI's response file, and the
// hand-over files under /var/AddressBook/ (read at start-up, written on
// save, used for a re-sort).
//
// The book is an ordered set rather than a character trie: what callers
// see (traversal order, lookups, prefix matches, paging, texts, files) is
// the same, and it stays fast and small at the 20,000-contact limit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace gw::msghub {

inline constexpr std::int32_t ADDRESSBOOK_MAX_ENTRIES = 20000;
inline constexpr std::size_t CONTACT_NAME_MAX = 49;
inline constexpr std::size_t CONTACT_NUMBER_MAX = 49;
inline constexpr std::size_t CONTACT_DESCRIPTION_MAX = 199;
inline constexpr std::size_t RESULT_TEXT_SIZE = 256;
inline constexpr std::uint32_t LISTING_PAGE_SIZE = 10;
// Lines of the Address_Book file are read with room for 499 characters.
inline constexpr std::size_t ADDRESS_BOOK_LINE_MAX = 498;
inline constexpr std::size_t SORT_STATUS_LINE_MAX = 6;

inline constexpr const char* ADDRESSBOOK_DIR = "/var/AddressBook/";
inline constexpr const char* INIT_ADDRESS_BOOK_MARKER = "/var/run/init_address_book";
inline constexpr const char* ADDRESS_BOOK_FILE = "Address_Book";
inline constexpr const char* GROUPS_FILE = "groups";
inline constexpr const char* TEMP_ADDRESS_BOOK_FILE = "Temp_Address_Book";
inline constexpr const char* TEMP_GROUPS_FILE = "temp_groups";
inline constexpr const char* SORT_BOOTUP_FILE = "sort_bootup";
inline constexpr const char* SORT_STATUS_FILE = "sort_status";

inline constexpr const char* RESULT_SUCCESS = "SUCCESS";
inline constexpr const char* RESULT_MAX_LIMIT = "Exceeded MAX Limit";
inline constexpr const char* RESULT_DUPLICATE = "ERROR:Duplicates exits already";
inline constexpr const char* RESULT_KEY_NOT_FOUND = "ERROR:Key Not Found";
inline constexpr const char* RESULT_ELEMENT_NOT_FOUND = "ERROR:Element Not Found";
inline constexpr const char* RESULT_EDIT_FAILED = "ERROR:Edit Failed";

struct ContactRecord {
    std::string primary;    // name when keyed by name, number when keyed by number
    std::string secondary;  // the other one
    // Not part of the order, so an edit may replace it in place.
    mutable std::string description;
};

// Three-way key comparison of the mode: ASCII case folded when keyed by
// name, exact when keyed by number; bytes compare unsigned and a key that
// is a prefix of another sorts first.
int compare_key(std::string_view a, std::string_view b, bool by_number);
bool key_has_prefix(std::string_view key, std::string_view prefix, bool by_number);

// Lookup probe: a key alone (every secondary) or a key and a secondary.
struct ContactProbe {
    std::string_view primary;
    std::string_view secondary;
    bool key_only = false;
};

// Traversal order: primary under the mode's comparison, then secondary in
// byte order (strcmp).
struct ContactOrder {
    using is_transparent = void;
    bool by_number = false;
    bool operator()(const ContactRecord& a, const ContactRecord& b) const;
    bool operator()(const ContactRecord& a, const ContactProbe& b) const;
    bool operator()(const ContactProbe& a, const ContactRecord& b) const;
};

using ContactSet = std::set<ContactRecord, ContactOrder>;

// What a trie node stood for: one key and the records stored under it.
// Holds the key, not iterators, so it stays usable across changes.
struct KeyNode {
    std::string key;
};

struct GroupRecord {
    std::string name;
    std::int32_t member_count = 0;
    // Links to records of the book (not owned); the last one is the
    // append point.
    std::vector<const ContactRecord*> members;
};

struct AddressBookPaths {
    std::string dir = ADDRESSBOOK_DIR;  // ends with '/'
    std::string init_marker = INIT_ADDRESS_BOOK_MARKER;
    std::string file(const char* name) const { return dir + name; }
};

// The process's one address book and its groups.
struct AddressBook {
    AddressBookPaths paths;
    ContactSet records{ContactOrder{false}};
    std::int32_t entry_count = 0;
    bool resort_pending = false;
    std::string result_text;
    std::uint32_t page_position = 0;
    std::int32_t last_search_total = 0;
    std::list<GroupRecord> groups;  // list order = positions 1..n
    std::int32_t group_count = 0;

    // 0 keyed by name, 1 keyed by number: the order of the record set.
    bool sort_by_number() const { return records.key_comp().by_number; }
};

void set_result_text(AddressBook& book, std::string_view text);

// Name and number of a record whatever the mode.
const std::string& contact_name(const AddressBook& book, const ContactRecord& record);
const std::string& contact_number(const AddressBook& book, const ContactRecord& record);

// Drops every record and group and switches the key; used at start-up and
// by the re-sort (and by tests to start in number mode).
void addressbook_set_sort_mode(AddressBook& book, bool by_number);

std::optional<KeyNode> addressbook_insert(AddressBook& book, std::string_view primary, std::string_view secondary,
                                          std::string_view description);
std::optional<KeyNode> addressbook_find_key(AddressBook& book, std::string_view key);
const ContactRecord* addressbook_find_record(const AddressBook& book, const KeyNode& node,
                                             std::string_view secondary);
// The records under the node's key, in secondary order.
std::vector<const ContactRecord*> addressbook_key_records(const AddressBook& book, const KeyNode& node);

bool addressbook_delete(AddressBook& book, std::string_view name, std::string_view number);
bool addressbook_delete_key(AddressBook& book, std::string_view key);

// Replaces a record's description (the GUI's description-only edit).
// Refused with "ERROR:Edit Failed" for a text the files cannot carry.
bool addressbook_set_description(AddressBook& book, const ContactRecord& record, std::string_view description);

// Listings. The caller sets page_position first (1 for the pages, 0 for the
// match lines); a null file writes nothing. A write error stops a listing
// and stays in the stream's error flag; the bool ones return false for it.
bool addressbook_write_entry(std::FILE* out, std::string_view name, std::string_view number,
                             std::string_view description);
bool addressbook_list_page(AddressBook& book, std::FILE* out, std::uint32_t start);
// False when no key begins with the prefix's first character (nothing to
// start from); true otherwise, matches or not. A first page (start 1)
// numbers every match and records the total in last_search_total.
bool addressbook_search_prefix(AddressBook& book, std::FILE* out, std::string_view prefix, std::uint32_t start);
int addressbook_list_by_number(AddressBook& book, std::FILE* out, std::string_view number);
int addressbook_list_by_name(AddressBook& book, std::FILE* out, std::string_view name);

// False when "Address_Book" cannot be written (the GUI reply is "ERROR").
bool addressbook_save(AddressBook& book);
void addressbook_load(AddressBook& book);
// False when the mode is unchanged, not "0" or "1", or the temporary file
// cannot be written; the book is then unchanged.
bool addressbook_resort(AddressBook& book, std::string_view mode);
bool addressbook_export_csv(const AddressBook& book, const std::string& path);
void addressbook_clear(AddressBook& book);

// Writes content to path through a temporary file in the same directory
// that then replaces it. False when nothing could be written.
bool write_file_replacing(const std::string& path, std::string_view content);

// Reads one line with its line feed; false at end of file. A NUL ends the
// line's text as it did for the fixed-buffer readers. An overlong line
// either keeps its first max characters and loses the rest, or with
// split_long comes back in pieces of max characters, as the address-book
// loader reads it (so an overlong description still finds its end).
bool read_text_line(std::FILE* f, std::string& line, std::size_t max, bool split_long = false);

// True when a text would break the "^|^" field files (and, for names,
// numbers and group names, the line-based files).
bool breaks_fields(std::string_view text, bool line_field);

}  // namespace gw::msghub
