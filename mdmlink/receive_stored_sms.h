// Messages the modem keeps in its storage ("+CMTI:", "AT+CMGR", "AT+CMGL").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "PDU_parse.h"

namespace gw::mdmlink {

inline constexpr std::size_t CMTI_QUEUE_MAX = 511;
inline constexpr std::size_t CMTI_QUEUE_ADD_BELOW = 508;  // an index is added only while shorter
inline constexpr int CMTI_INDEX_MAX = 99;
inline constexpr int CMGR_ATTEMPTS = 4;
inline constexpr int CMGR_TIMEOUT = 30;
inline constexpr std::size_t CMGR_TEXT_MAX = 280;
inline constexpr std::size_t CMGL_BUFFER = 35350;
inline constexpr int CMGL_TIMEOUT = 60;
inline constexpr int CMGL_GIVE_UP_AFTER = 58;
inline constexpr int READ_SIM = 0;
inline constexpr int READ_PHONE = 1;

struct StoredSmsState {
    std::string cmti_queue;  // indexes, each followed by ","
    int reading_location = READ_SIM;
    int cmgl_listing = 0;    // 1 while a sweep reads its listing
};
StoredSmsState& stored_state();
void reset_stored_state();

enum CmgrResult {
    CMGR_REPORTED = 0,
    CMGR_SYSTEM_ERROR = -1,
    CMGR_PARSE_ERROR = -2,
    CMGR_NO_DETAILED_HEADER = -3,
    CMGR_NOT_REPORTED = -4,  // parsed, but the server did not take it
};

enum class CmgrParse { ok, mms, zero_length, parse_error, no_detailed_header, no_sca, too_long };

struct CmgrTextAnswer {
    ReceivedSms sms;  // text raw (hexadecimal-decoded under "HEX")
    int first_octet = 0;
    int dcs = 0;
};

// Pure parse of a text-mode "AT+CMGR" answer starting at "+CMGR:".
CmgrParse CMGR_parse_text_answer(std::string_view text, int text_charset_set, int text_charset_wanted,
                                 CmgrTextAnswer& out);

// Where the stored message whose "+CMGR:" or "+CMGL:" header starts at
// `at` ends: after as much text as its header announces (text mode: the
// length field, times two under "HEX"; PDU mode: the service-centre
// address and the TPDU octets, in hexadecimal). A header without a length,
// or with one that runs over the next "OK" line or listing entry without
// ending where such a line follows, runs to that line. Never past the
// text's end.
std::size_t stored_message_end(std::string_view text, std::size_t at, int pdu_mode, int text_charset_set);

void CMGR_read_all_CMTI(const std::string& text);
void CMTI_add_to_queue(int index);
int CMTI_process_queue();
void CMTI_queue_clear();
// Paced: announcements seen during a dialogue are read on the next pass,
// without the idle wait for the line.
bool CMTI_process_due();
void CMGR_read_message(int index);
int CMGR_parse_message(const std::string& text, std::string& sender);
void process_rec_unread(int fd);
void CMGL_read_all_stored_messages();
int CMGL_parse_indexes(const std::string& text);
int set_reading_location(int location);
int check_store_location();
void deletesms(int index);

}  // namespace gw::mdmlink
