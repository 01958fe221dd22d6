// Request bodies and query values of the HTTP API, decoded and checked
// into the shared types. Every field is checked here, so what reaches
// the request files and GUI commands is already within the formats'
// delimiters and limits. Nothing here throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_types.h"
#include "encoding.h"

namespace gw::apigate {

inline constexpr const char* REQUEST_USER = "api";  // user name of the request files
inline constexpr int FETCH_MAX = 99;
inline constexpr int FETCH_DEFAULT = 10;
inline constexpr int PAGE_DEFAULT = 10;

struct NewContact {
    Contact contact;
    std::vector<std::string> groups;  // to join after the contact is added
};

struct NewGroup {
    std::string name;
    std::vector<ContactRef> members;
};

struct FetchRequest {
    int max = FETCH_DEFAULT;
    std::string sender;  // empty: any sender
};

struct Paging {
    int start = 0;
    int limit = PAGE_DEFAULT;
};

// The text of "auto" goes as GSM 7-bit when the driver's tables carry every
// character unchanged; the one-argument form takes the tables from the
// setting the driver reads.
std::variant<SendRequest, ApiError> decode_send(std::string_view body);
std::variant<SendRequest, ApiError> decode_send(std::string_view body, SevenBitTables tables);
std::variant<NewContact, ApiError> decode_contact(std::string_view body);
std::variant<Contact, ApiError> decode_contact_edit(std::string_view body);
std::variant<NewGroup, ApiError> decode_group(std::string_view body);
std::variant<std::string, ApiError> decode_group_rename(std::string_view body);  // the new name
std::variant<std::vector<ContactRef>, ApiError> decode_members(std::string_view body);
std::variant<FetchRequest, ApiError> decode_fetch(std::string_view body);  // empty body: defaults

// Query values ("start", "limit"); an empty text takes the default.
// start must be at least default_start (0 or 1).
std::variant<Paging, ApiError> parse_paging(std::string_view start_text, std::string_view limit_text,
                                            int default_start);

// Checks of single values (field names the value in the message).
std::optional<ApiError> validate_name(std::string_view name, std::string_view field = "name");
std::optional<ApiError> validate_group_name(std::string_view name, std::string_view field = "name");
std::optional<ApiError> validate_number(std::string_view number, std::string_view field = "number");
std::optional<ApiError> validate_description(std::string_view description, std::string_view field = "description");

// The contact a query names by "name" and "number", both needed.
std::variant<ContactRef, ApiError> query_contact_ref(const std::string& query);

// The request file msghub reads for req, byte for byte; decode_send has
// checked that it is at most MAX_REQUEST_FILE bytes.
std::string request_file_text(const SendRequest& req);

// Text conversions the send decoding uses. gsm_text: the ISO-8859-1
// bytes of utf8 when every character survives the GSM 7-bit tables
// unchanged, else nothing. ucs2_hex: UTF-16BE as upper-case hex digits.
std::optional<std::string> gsm_text(std::string_view utf8, SevenBitTables tables);
std::string ucs2_hex(std::string_view utf8);

}  // namespace gw::apigate
