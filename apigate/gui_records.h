// The trigger, preconfigured-message and authorised-sender files as the
// GUI reads them (length-prefixed records of "^|^"-ended fields), and the
// command fields the GUI builds for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types.h"

namespace gw::apigate {

inline constexpr std::size_t MAX_BROADCAST_TRIGGERS = 100;  // msghub drops the 101st silently
inline constexpr std::size_t MAX_PRECONF = 100;
inline constexpr std::size_t MAX_AUTHORISED = 20;
inline constexpr std::size_t MAX_KEYWORD = 49;         // bytes of UTF-8
inline constexpr std::size_t MAX_TRIGGER_TEXT = 1000;  // bytes of UTF-8
inline constexpr std::size_t RECORD_FILE_MAX = 1u << 20;

// The fields of each record, in file order; reading stops (as msghub's
// reader does) at a length that is no number, is 0, or runs past the end,
// and at a body that does not begin with "^|^". truncated tells.
struct RecordFile {
    std::vector<std::vector<std::string>> records;
    bool truncated = false;
};
RecordFile parse_record_file(std::string_view text);

// "A]|[B]|[" -> {A, B}; "[null]]|[" and the empty text -> {}.
std::vector<std::string> list_elements(std::string_view field);
// The reverse; an empty list is "[null]]|[".
std::string list_field(const std::vector<std::string>& elements);

// A text field of a record (keyword, message) as UTF-8: for "enc=" 2 or
// more the field holds four hex digits per UTF-16 unit; else ISO-8859-1.
// nullopt when the hex is broken.
std::optional<std::string> record_text(std::string_view field, int encoding);
// The number after the first "=" of an encoding field ("enc=2" -> 2).
int record_encoding(std::string_view field);

// An encoding field and the texts for a command: "enc=0" with the
// ISO-8859-1 bytes when the GSM tables carry every character of every
// text unchanged, else "enc=4" with each character beyond ASCII, and "&",
// written as "&#N;" (one reference per UTF-16 unit).
struct EncodedTexts {
    std::string encoding_field;
    std::vector<std::string> texts;
};
EncodedTexts encode_record_texts(const std::vector<std::string>& utf8_texts);

// A keyword or a message: 1..max bytes of UTF-8 without control characters
// and without the formats' delimiters.
std::optional<ApiError> validate_text(std::string_view text, std::string_view field, std::size_t max,
                                      bool may_be_empty = false);

struct BroadcastTrigger {
    int priority = 2;
    std::string keyword, message;  // UTF-8
    std::vector<std::string> groups;
    std::vector<ContactRef> senders;
};
struct Preconf {
    std::string message;
    std::vector<std::string> groups;
};
struct ActionTrigger {
    std::string action;  // ADDENTRY ...
    std::string keyword;
    bool authenticate = false;
};

inline constexpr const char* ACTIONS[] = {"ADDENTRY", "ADDGROUP", "ADDPRECONFSMS", "DELENTRY", "DELGROUP"};
bool known_action(std::string_view action);

// The fields after the type word of "add-sms trigger sms " (and after the
// record number of the edit), each ended by "^|^".
std::string broadcast_command_fields(const BroadcastTrigger& t);
std::string preconf_command_fields(const Preconf& p);
std::string action_command_fields(const ActionTrigger& a);

// Record fields into the JSON of one entry (id counts from 1); entries that
// lack fields are written with what they have.
std::string broadcast_json(const std::vector<std::string>& fields, long id);
std::string preconf_json(const std::vector<std::string>& fields, long id);
std::string action_json(const std::vector<std::string>& fields);
std::string authorised_json(const std::vector<std::string>& fields);

}  // namespace gw::apigate
