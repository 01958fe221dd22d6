// Types and limits the API front end's modules share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace gw::apigate {

// An error answer: HTTP status, a stable machine code, a human message.
struct ApiError {
    int http_status = 400;
    std::string code;
    std::string message;
};

struct Contact {
    std::string name, number, description;
};

// Names a contact: the address book keys it by name or by number, and
// checks the other.
struct ContactRef {
    std::string name, number;
};

// A validated send request; `text` holds exactly the bytes the request
// file carries for `encoding`.
struct SendRequest {
    std::vector<std::string> numbers;
    std::vector<std::string> contacts;  // address-book names, resolved by msghub
    std::vector<std::string> groups;
    bool everybody = false;             // every address-book entry
    int encoding = 0;  // 0 GSM text (ISO-8859-1 bytes), 1 8-bit data, 2 UCS2 (4 hex digits per UTF-16 unit)
    std::string text;
    int priority = 2;  // 1 low, 2 normal, 3 high
};

inline constexpr std::size_t MAX_BODY = 16 * 1024;
inline constexpr std::size_t MAX_RECIPIENTS = 100;  // numbers + contacts + groups of one request
inline constexpr std::size_t MAX_NAME = 49;         // contact and group names, bytes
inline constexpr std::size_t MAX_NUMBER = 20;       // digits after an optional '+'
inline constexpr std::size_t MAX_DESCRIPTION = 199;
inline constexpr std::size_t MAX_REQUEST_FILE = 5120;  // msghub refuses longer request files
inline constexpr std::size_t MAX_PAGE = 100;           // "limit" of a list

}  // namespace gw::apigate
