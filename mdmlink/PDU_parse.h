// Received SMS-DELIVER TPDUs (PDU mode): the decoder is pure; the report
// functions send the decoded message to the server and write "recvlog".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "encoding.h"

namespace gw::mdmlink {

inline constexpr std::size_t PDU_TEXT_MAX = 5124;   // unpacked and converted text
inline constexpr std::size_t PDU_SENDER_MAX = 38;   // longer addresses give an empty sender
inline constexpr int PDU_MIN_TPDU_OCTETS = 13;      // the AT length must be more than 12
inline constexpr std::size_t PDU_REPORT_MIN_CHARS = 20;

// A concatenation element of the user data header (8-bit or 16-bit
// reference); total 0 when the message has none.
struct ConcatPart {
    int reference = 0;
    int total = 0;
    int seq = 0;
};

// The fields of one received-message record.
struct ReceivedSms {
    std::string sender;
    std::string date;  // yy/MM/dd
    std::string time;  // hh:mm:ss
    std::string text;
    int encoding = 0;  // 0 7-bit, 1 8-bit, 2 UCS2 as hexadecimal
    // For joining parts: the user data before conversion (7-bit: the
    // septet codes; 8-bit: every octet, zeros included; UCS2: the
    // hexadecimal text), and the decodable alphabet (-1: copied as hex).
    std::string payload;
    int alphabet = -1;
    ConcatPart concat;
};

// The alphabet a data coding scheme names: 0 7-bit, 1 8-bit, 2 UCS2, -1
// none we can decode (compressed or reserved).
int dcs_alphabet(int dcs);

enum PduDecode {
    PDU_DECODED = 1,
    PDU_EMPTY = 0,        // a well-formed message without text
    PDU_BAD = -1,         // not an SMS-DELIVER, or fields beyond the data
    PDU_BAD_TEXT = -2,    // the 7-bit text could not be unpacked
};

// tpdu: hexadecimal digits only, after the service-centre address.
PduDecode PDU_decode_deliver(std::string_view tpdu, SevenBitTables tables, ReceivedSms& out);

// The TPDU of a PDU-mode "+CMT:" or "+CMGR:" report: the AT length is the
// number after comma number length_comma (1 or 2) on the first line.
// 1 with tpdu (exactly the announced octets, all hexadecimal) and end
// (just after them); -1. length_octets gets the AT length as read.
int PDU_extract_tpdu(std::string_view text, std::string_view prefix, int length_comma, std::string& tpdu,
                     std::size_t* end = nullptr, int* length_octets = nullptr);

// Decoded, but the server did not take the report: the message must stay
// with the modem (unacknowledged, or left in storage).
inline constexpr int PDU_NOT_REPORTED = -3;

// 1 reported, 0 empty message (nothing reported), -1 error,
// PDU_NOT_REPORTED.
int PDU_parse_msg_data(const std::string& tpdu);
// 1 reported (or empty and not reported), -1 error, PDU_NOT_REPORTED.
int PDU_CMGR_parse_message(const std::string& text);

}  // namespace gw::mdmlink
