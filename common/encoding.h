// GSM 7-bit character conversion: ISO-8859-1 <-> 7-bit codes
// with the plain or the 3GPP TS 23.038 tables, septet packing to and from
// hexadecimal text, and the hexadecimal helpers the PDU code uses.
// Pure apart from reading the "sevenbit-charset" setting and a few
// standard-error trace lines that are printed whatever the log level.
#pragma once

#include <string>
#include <string_view>

namespace gw {

inline constexpr unsigned char GSM_ESCAPE = 0x1B;

enum class SevenBitTables { plain, gsm };

// The tables selected by "sevenbit-charset" of api.conf: exactly "3gpp"
// gives the GSM tables, anything else (or no file/key) the plain ones.
SevenBitTables sevenbit_tables();
// The settings file read for it (the appliance's api.conf unless a test
// points it elsewhere; nullptr restores the default).
void set_encoding_config_path(const char* path);

// Number of 7-bit codes written (out NUL-terminated; codes may contain
// 0x00, the at sign), or -1 when out is too small (at most out_size - 1
// codes fit).
int convert_ISO_to_7bit(const char* text, int length, char* out, int out_size);
int convert_ISO_to_7bit(const char* text, int length, char* out, int out_size, SevenBitTables tables);

// out receives at most length characters plus NUL (caller gives length + 1).
void convert_7bit_to_ISO(const char* codes, int length, char* out);
void convert_7bit_to_ISO(const char* codes, int length, char* out, SevenBitTables tables);

// 0, or -1 when out_size < 2 * count + 1. count 0: strlen(codes).
int pack_7bit_to_hex(const char* codes, int count, int fill_bits, char* out, int out_size);
// Number of septets written (== count), or -1.
int unpack_7bit_from_hex(const char* hex, int count, int fill_bits, char* out, int out_size);

int hex_digit_value(char c);
unsigned char hex_pair_to_byte(const char* text);
int hex_to_bytes(const char* hex, int length, unsigned char* out, int out_size);
int bytes_to_hex(const unsigned char* data, int length, char* out, int out_size);

// Conveniences over the buffer forms.
std::string iso_to_7bit(std::string_view text, SevenBitTables tables);
std::string sevenbit_to_iso(std::string_view codes, SevenBitTables tables);
std::string pack_7bit(std::string_view codes, int fill_bits);

}  // namespace gw
