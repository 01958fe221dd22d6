// Messages the modem routes straight to the driver ("+CMT:").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "PDU_parse.h"

namespace gw::mdmlink {

inline constexpr std::size_t CMT_ORIGINATOR_MAX = 50;
inline constexpr std::size_t CMT_DATE_LENGTH = 8;
inline constexpr std::size_t CMT_TIME_LENGTH = 8;
inline constexpr std::size_t CMT_SHORT_FIELD_MAX = 4;  // type of address, first octet, PID, DCS
inline constexpr std::size_t CMT_SCA_MAX = 32;
inline constexpr std::size_t CMT_LENGTH_DIGITS_MAX = 5;
inline constexpr std::size_t CMT_TEXT_MAX = 280;
inline constexpr int FIRST_OCTET_UDHI = 0x40;
inline constexpr int MMS_DCS_ABOVE = 63;
inline constexpr std::size_t MUNG_VALUE_MAX = 128;

// A cursor over one header line of comma-separated fields.
class HeaderCursor {
public:
    explicit HeaderCursor(std::string_view line, std::size_t pos = 0) : line_(line), pos_(pos) {}
    bool expect(char c);
    // The text up to the first of delimiters (which must follow in the
    // line), its length within [min, max]; the delimiter is consumed.
    bool field(std::string_view delimiters, std::size_t min, std::size_t max, std::string_view& out);
    // The alpha field and the comma after it: quoted (empty or not, commas
    // inside) or bare up to the comma.
    bool alpha();
    std::string_view rest() const { return line_.substr(pos_); }
    char delimiter() const { return delimiter_; }

private:
    std::string_view line_;
    std::size_t pos_;
    char delimiter_ = 0;
};

int decimal_value(std::string_view digits);  // leading digits, as atoi reads them
bool all_digits(std::string_view text);
// Two hexadecimal digits a byte; an odd last digit is dropped.
std::string hex_text_to_bytes(std::string_view hex);

struct CmtModuleState {
    std::string mung_path;  // the plus-sign replacement's settings file
    int defer_depth = 0;                 // open CmtDefer scopes
    std::vector<std::string> deferred;   // answers whose reports wait for them
};
CmtModuleState& cmt_state();
// Where the last "+CMT:" report (or, with delivery reports on, "+CDS:") of
// a read that filled the buffer begins when the read ended inside it, or npos.
std::size_t cut_report_start(const std::string& text);
void reset_cmt_state();

enum class CmtParse {
    ok,
    error,          // malformed before the time stamp
    lost_csdh,      // the detailed header is missing
    mms,            // a notification: acknowledge, do not report
    zero_length,    // acknowledge, do not report
    incomplete,     // the text has not all arrived
};

// A text-mode report taken apart. text is the raw message text (already
// hexadecimal-decoded when the modem's character set is "HEX").
struct CmtTextReport {
    ReceivedSms sms;
    int first_octet = 0;
    int dcs = 0;
    int length = 0;               // as the header states
    std::size_t text_length = 0;  // characters taken from the line after the header
    std::size_t end = 0;          // just after the text
};

// Pure parse of a text-mode "+CMT:" report starting at text.
CmtParse CMT_parse_text_report(std::string_view text, int text_charset_set, int text_charset_wanted,
                               CmtTextReport& out);

// The encoding mark of a text-mode header's DCS.
int text_mode_encoding(int dcs, int text_charset_wanted);
// Every "+" replaced by the configured character ("mung_incoming_sms_plus").
void apply_plus_replacement(std::string& text);

void receive_new_sms();
void read_all_sms_from_buffer(const std::string& text);
// Returns where the report ended in text (for finding the next one).
std::size_t parse_CMT_message(const std::string& text);
int PDU_CMT_parse_msg(const std::string& text, std::size_t* end = nullptr);
void wait_for_any_CMT(int timeout);

// While a stored message is being read, the reports in the answers that
// pass the event check wait until it has been reported and deleted, so
// messages reach the server in the order the modem sent them. The
// outermost scope handles them when it ends.
class CmtDefer {
public:
    CmtDefer();
    ~CmtDefer();
    CmtDefer(const CmtDefer&) = delete;
    CmtDefer& operator=(const CmtDefer&) = delete;
};

}  // namespace gw::mdmlink
