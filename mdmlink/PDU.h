// PDU composition and sending: the SMS-SUBMIT TPDU of one span, sent
// through the "AT+CMGS" dialogue of send_dialogue.h. PDU parsing is in PDU_parse.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "send_dialogue.h"
#include "send_queue.h"

namespace gw::mdmlink {

inline constexpr std::size_t PDU_BUFFER = 512;  // 511 characters usable
inline constexpr std::size_t PDU_MIN_ROOM = 200;
inline constexpr int SEND_MAX_TRIES = 4;
inline constexpr int SEND_MAX_CONGESTION = 10;
inline constexpr int PROMPT_TIMEOUT = 60;
inline constexpr int RESULT_TIMEOUT = 30;
inline constexpr int CMT_WAIT_AFTER_FAILURE = 30;
inline constexpr char CTRL_Z = 0x1A;
inline constexpr char ESC = 0x1B;
inline constexpr const char* INTERNATIONAL_REFUSED_TEXT =
    "International messaging is disabled, message cannot be sent.";

// Cleans the number in place (a leading "+" kept, every other non-digit
// removed). 1 when its digit count is within the international limit (or
// there is none), 0 when it is refused.
int check_international_number(std::string& number);
bool has_digit(std::string_view number);

// The destination address field: length in digits, type of address and the
// digits in swapped semi-octets. A leading "+" gives the international type
// 0x91 with the digits alone; otherwise type 0x81.
std::string pdu_destination_address(std::string_view cleaned_number);

// 1 built; 0 the number was refused (nothing built); -1 out_size below 200
// or the PDU would not fit.
int PDU_format_data(std::string& out, std::size_t out_size, p_sendquenode& node);
// 1 sent; 0 no PDU could be built; -1 the span failed or the number was refused.
int PDU_sendsms(int ttyfd, p_sendquenode& node);

}  // namespace gw::mdmlink
