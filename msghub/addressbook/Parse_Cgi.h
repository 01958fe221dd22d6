// The GUI command language: one-line commands from the web GUI that list
// and change the address book, the groups and the trigger files, plus the
// settings and device commands, which go to the server through
// GuiDeviceCommands. Short answers are the reply itself; listings go to
// the response file and the reply is its path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "addressbook.h"

namespace gw::msghub {

inline constexpr const char* RESPONSE_FILE = "/var/run/RESPONSE_FILE";
inline constexpr const char* GUI_SUCCESS = "SUCCESS";
inline constexpr const char* GUI_FAIL = "ERROR";
inline constexpr const char* INVALID_STRING = "Invalid String to Parse";
inline constexpr const char* SEARCH_UNSUCCESSFUL = "ERROR:Search is Unsuccesful.";
inline constexpr const char* LIMIT_REACHED = "ERROR:Maximum of 20,000 entries in Address Book has reached";
inline constexpr const char* MAX_ELEMENTS = "MAX_ELEMENTS=";
inline constexpr const char* NULL_ELEMENT = "[null]";
inline constexpr std::size_t SORT_MODE_MAX = 7;

// What the parser hands to the server: the commands that act on settings
// files, the job store, the modem driver and the delivery client. Each
// gets the text after its command word (or the fields it needs) and
// returns the reply.
class GuiDeviceCommands {
public:
    virtual ~GuiDeviceCommands() = default;
    virtual std::string modem_reset(std::string_view rest) = 0;
    virtual std::string jobs_cancel(std::string_view rest) = 0;
    // result_text is the reply for a "set-sms-status" without its value.
    virtual std::string set_sms_http(std::string_view rest, const std::string& result_text) = 0;
    virtual std::string get_international(const std::string& field) = 0;
    virtual std::string add_international(const std::string& field, const std::string& value) = 0;
    virtual std::string add_modem(std::string_view rest) = 0;
};

// One command's working state. The book's result_text and last search
// total are what outlives a command.
struct ParseCgi {
    AddressBook* book = nullptr;
    GuiDeviceCommands* device = nullptr;  // none: those commands reply "ERROR"
    std::string response_file = RESPONSE_FILE;  // where listings are written
    std::optional<std::string> field;           // nullopt: the last field was missing
    std::string reply;
};

// Takes the text before the first delimiter as the current field and
// returns the text after it; without a delimiter the field is missing and
// the text comes back unchanged.
std::string_view next_field(ParseCgi& state, std::string_view text, std::string_view delimiter);

// Text before the first pattern into destination; returns the text after
// it, or nullopt when the pattern is absent or ends the source (a
// one-character pattern at the very end).
std::optional<std::string_view> split_field(std::optional<std::string_view> source, std::string_view pattern,
                                            std::string& destination);

// The reply to one command text (at most the loop's 599 characters are
// sent). The reference stays valid until the next command.
const std::string& parse_gui_command(ParseCgi& state, std::string_view command);

}  // namespace gw::msghub
