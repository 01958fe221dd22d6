// The address book and its groups, kept by msghub and reached the way the
// web GUI does: one-line commands on msghub's GUI socket, and listings read
// from the response file right after their reply. Every change is followed
// by "save-address-book ^|^": msghub keeps changes in memory only until a
// save writes them out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_types.h"
#include "hub_link.h"

namespace gw::apigate {

inline constexpr const char* RESPONSE_FILE = "/var/run/RESPONSE_FILE";
inline constexpr const char* SAVE_ADDRESS_BOOK = "save-address-book ^|^";
// msghub's page of one listing command.
inline constexpr long HUB_PAGE = 10;
// A match listing of one number can hold many contacts; beyond this it is
// not read.
inline constexpr std::size_t RESPONSE_FILE_MAX = 8u << 20;

template <class T>
struct Page {
    std::vector<T> items;
    long total = 0;
};

struct Group {
    std::string name;
};

struct Done {};

template <class T>
using Result = std::variant<T, ApiError>;

// True when a name, number, group name or description can travel in a
// command field and come back from a listing as it went (the caller has
// validated the values already; this is the last guard).
bool field_clean(std::string_view text);

class AddressBook {
public:
    AddressBook(HubLink& hub, std::string root);

    // start counts from 1; limit up to MAX_PAGE. A prefix matches the
    // beginning of the book's key (the name, or the number in a book keyed
    // by number), ASCII case ignored.
    Result<Page<Contact>> list_contacts(long start, long limit, const std::optional<std::string>& prefix = {});
    Result<Contact> add_contact(const Contact& contact, const std::vector<std::string>& groups = {});
    Result<Contact> edit_contact(const ContactRef& old, const Contact& updated);
    Result<Done> delete_contact(const ContactRef& contact);

    Result<Page<Group>> list_groups(long start, long limit);
    Result<Group> add_group(const std::string& name, const std::vector<ContactRef>& members = {});
    Result<Group> rename_group(const std::string& old_name, const std::string& new_name);
    Result<Done> delete_group(const std::string& name);

    Result<Page<Contact>> list_members(const std::string& group, long start, long limit);
    // A contact that is a member already counts as added.
    Result<Done> add_members(const std::string& group, const std::vector<ContactRef>& members);
    Result<Done> remove_member(const std::string& group, const ContactRef& contact);

    // "save-address-book ^|^"; false when msghub did not confirm it.
    bool save();

private:
    struct Listing {
        std::vector<Contact> entries;
        long total = 0;
    };
    std::optional<std::string> ask(const std::string& command);
    Result<std::string> response_file();
    Result<Listing> read_listing();  // the response file of a contact listing
    Result<bool> contact_exists(const ContactRef& contact);
    Result<std::optional<long>> group_size(const std::string& group);
    Result<Done> add_member(const std::string& group, const ContactRef& contact);
    void saved_after_change();

    HubLink& hub_;
    std::string root_;
};

}  // namespace gw::apigate
