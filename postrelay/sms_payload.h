// Record postings of kinds 1 and 2: postrelay builds these bodies itself
// from message records ("^|^" fields) in a request or a record file.
#pragma once

#include <cstdio>
#include <string>

#include "main_client.h"

namespace gw::postrelay {

inline constexpr std::size_t RECORD_SENDER_MAX = 53;
inline constexpr std::size_t RECORD_MODEM_MAX = 99;
inline constexpr std::size_t RECORD_DATE_MAX = 19;
inline constexpr std::size_t RECORD_TEXT_MAX = 805;
inline constexpr std::size_t FAIL_SUMMARY_MAX = 511;
inline constexpr int RECORDS_PER_BATCH = 2;
inline constexpr const char* XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// Splits a record text into state.record; false when a field is missing.
bool parse_record(PostrelayState& state, const std::string& text, bool with_encoding);
int fill_structure(PostrelayState& state, std::FILE* file);
// "username=..&password=..&XMLDATA=" or "XMLDATA=": kept unencoded.
std::string form_prefix(const PostrelayState& state);
void fill_header_message_details(PostrelayState& state, std::string& body);
void fill_header_message_details_from_file(PostrelayState& state, std::string& body, bool& first_record);
void sms_per_modem(PostrelayState& state, int modem_number, const std::string& record_text);
void send_messages_to_httpserver(PostrelayState& state, const std::string& path, int modem_number);
// A record as kind-2 files hold it: 32-bit length, text, NUL.
std::string record_file_entry(const std::string& record_text);

}  // namespace gw::postrelay
