#include "encoding.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "logging.h"
#include "parsing.h"
#include "settings.h"
#include "textutil.h"

namespace gw {
namespace {

constexpr unsigned char BLANK = 0x20;

// GSM default alphabet (3GPP TS 23.038) as ISO-8859-1; 0 marks a code
// with no ISO-8859-1 character (Greek capitals, the escape), shown blank.
constexpr std::array<unsigned char, 128> GSM_TO_ISO_BASE = {
    0x40, 0xA3, 0x24, 0xA5, 0xE8, 0xE9, 0xF9, 0xEC, 0xF2, 0xC7, 0x0A, 0xD8, 0xF8, 0x0D, 0xC5, 0xE5,  // 0x00
    0x00, 0x5F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC6, 0xE6, 0xDF, 0xC9,  // 0x10
    0x20, 0x21, 0x22, 0x23, 0xA4, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  // 0x20
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,  // 0x30
    0xA1, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,  // 0x40
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xC4, 0xD6, 0xD1, 0xDC, 0xA7,  // 0x50
    0xBF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,  // 0x60
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xE4, 0xF6, 0xF1, 0xFC, 0xE0,  // 0x70
};

// Extension table: code after an escape -> ISO character.
struct Extension {
    unsigned char code;
    unsigned char iso;
};
constexpr Extension EXTENSIONS[] = {
    {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'}, {0x3C, '['}, {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'},
};

struct Tables {
    std::array<unsigned char, 256> plain_to7{};
    std::array<unsigned char, 128> plain_from7{};
    std::array<unsigned char, 256> gsm_to7{};
    std::array<unsigned char, 256> gsm_to7_escaped{};
    std::array<unsigned char, 128> gsm_from7{};
    std::array<unsigned char, 128> gsm_from7_escaped{};
};

constexpr Tables make_tables() {
    Tables t{};
    for (int i = 0; i < 256; ++i) {
        const bool printable = (i >= 0x20 && i <= 0x7E) || i == 0x0A || i == 0x0D;
        t.plain_to7[i] = printable ? static_cast<unsigned char>(i) : BLANK;
        if (i < 128) t.plain_from7[i] = t.plain_to7[i];
        t.gsm_to7[i] = BLANK;
    }
    for (int code = 0; code < 128; ++code) {
        const unsigned char iso = GSM_TO_ISO_BASE[code];
        if (iso != 0) t.gsm_to7[iso] = static_cast<unsigned char>(code);
        t.gsm_from7[code] = iso != 0 ? iso : BLANK;
    }
    for (const auto& e : EXTENSIONS) {
        t.gsm_to7[e.iso] = GSM_ESCAPE;
        t.gsm_to7_escaped[e.iso] = e.code;
    }
    t.gsm_to7[0x60] = 0x27;  // grave accent -> apostrophe
    t.gsm_to7[0xE7] = 0x09;  // c cedilla -> capital C cedilla
    t.gsm_to7[0xA6] = GSM_ESCAPE;  // broken bar -> vertical bar
    t.gsm_to7_escaped[0xA6] = 0x40;
    t.gsm_to7[0x0C] = BLANK;  // form feed
    for (int code = 0; code < 128; ++code) t.gsm_from7_escaped[code] = t.gsm_from7[code];
    for (const auto& e : EXTENSIONS) t.gsm_from7_escaped[e.code] = e.iso;
    t.gsm_from7_escaped[0x0A] = 0x0A;  // page break -> line feed
    t.gsm_from7_escaped[0x65] = 'e';   // euro sign -> e
    return t;
}

constexpr Tables TABLES = make_tables();
static_assert(TABLES.gsm_to7['$'] == 0x02 && TABLES.gsm_to7[0xA4] == 0x24 && TABLES.gsm_to7['@'] == 0x00);
static_assert(TABLES.gsm_from7[0x1B] == BLANK && TABLES.gsm_from7[0x10] == BLANK);

std::string& config_path() {
    static std::string path = settings::API_CONF;
    return path;
}

}  // namespace

void set_encoding_config_path(const char* path) { config_path() = path ? path : settings::API_CONF; }

SevenBitTables sevenbit_tables() {
    std::string value;
    if (read_config_value(config_path().c_str(), settings::SEVENBIT_CHARSET.key, value) == 1 && value == "3gpp")
        return SevenBitTables::gsm;
    return SevenBitTables::plain;
}

int convert_ISO_to_7bit(const char* text, int length, char* out, int out_size) {
    TRACE_STDERR("converting ISO to 7 bit. sms text: [%.*s], iso size: %d, 7 bit buffer size: %d\n",
                 length < 0 ? 0 : length, text ? text : "", length, out_size);
    return convert_ISO_to_7bit(text, length, out, out_size, sevenbit_tables());
}

int convert_ISO_to_7bit(const char* text, int length, char* out, int out_size, SevenBitTables tables) {
    if (!out || out_size <= 0) return -1;
    int pos = 0;
    auto put = [&](unsigned char code) {
        if (pos >= out_size - 1) {
            TRACE_STDERR("Error! 7 bit buffer overflow. pcc_pos: %d, 7 bit buffer size: %d\n", pos, out_size);
            return false;
        }
        out[pos++] = static_cast<char>(code);
        return true;
    };
    for (int i = 0; i < length; ++i) {
        const auto iso = static_cast<unsigned char>(text[i]);
        if (tables == SevenBitTables::plain) {
            if (!put(TABLES.plain_to7[iso])) return -1;
            continue;
        }
        const unsigned char code = TABLES.gsm_to7[iso];
        if (!put(code)) return -1;
        if (code == GSM_ESCAPE) {
            const unsigned char ext = TABLES.gsm_to7_escaped[iso];
            TRACE_STDERR("Escaped special character iso[%d]:[%x] to 1B + pcc[%d]:[%x]\n", i, iso, pos, ext);
            if (!put(ext)) return -1;
        }
    }
    out[pos] = '\0';
    return pos;
}

void convert_7bit_to_ISO(const char* codes, int length, char* out) {
    convert_7bit_to_ISO(codes, length, out, sevenbit_tables());
}

void convert_7bit_to_ISO(const char* codes, int length, char* out, SevenBitTables tables) {
    int pos = 0;
    for (int i = 0; i < length; ++i) {
        const auto code = static_cast<unsigned char>(codes[i]);
        if (tables == SevenBitTables::plain) {
            out[pos++] = static_cast<char>(code < 0x80 ? TABLES.plain_from7[code] : BLANK);
            continue;
        }
        if (code == GSM_ESCAPE) {
            // An escape as the last code takes the terminating NUL as its partner.
            const auto next = i + 1 < length ? static_cast<unsigned char>(codes[i + 1]) : 0;
            const unsigned char iso = next < 0x80 ? TABLES.gsm_from7_escaped[next] : BLANK;
            TRACE_STDERR("Escaped pcc[%d]: 1b %x to ISO: %x\n", i, next, iso);
            out[pos++] = static_cast<char>(iso);
            ++i;
            continue;
        }
        out[pos++] = static_cast<char>(code < 0x80 ? TABLES.gsm_from7[code] : BLANK);
    }
    out[pos] = '\0';
}

int pack_7bit_to_hex(const char* codes, int count, int fill_bits, char* out, int out_size) {
    if (count == 0) count = static_cast<int>(std::strlen(codes));
    if (count < 0 || fill_bits < 0 || fill_bits > 7 || out_size < 2 * count + 1) return -1;
    std::memset(out, 0, static_cast<std::size_t>(out_size));
    static constexpr char DIGITS[] = "0123456789abcdef";
    unsigned int octet = 0;
    int used = fill_bits;
    int pos = 0;
    auto emit = [&](unsigned int value) {
        if (pos + 2 >= out_size) return;  // cannot happen: fill bits add at most one octet's worth below
        out[pos++] = DIGITS[(value >> 4) & 0xF];
        out[pos++] = DIGITS[value & 0xF];
    };
    for (int i = 0; i < count; ++i) {
        const unsigned int code = static_cast<unsigned char>(codes[i]) & 0x7F;
        octet |= (code << used) & 0xFF;
        const int free_bits = 8 - used;
        if (free_bits <= 7) {
            emit(octet);
            octet = code >> free_bits;
            used = 7 - free_bits;
        } else {
            used += 7;
        }
    }
    if (used > 0) emit(octet);
    return 0;
}

int unpack_7bit_from_hex(const char* hex, int count, int fill_bits, char* out, int out_size) {
    if (!hex || !out || count < 1 || fill_bits < 0 || fill_bits > 7 || out_size < count + 1) return -1;
    std::memset(out, 0, static_cast<std::size_t>(out_size));
    const std::size_t hex_length = std::strlen(hex);
    unsigned int bits = 0;
    int have = 0;
    int stored = 0;
    bool first = true;
    for (std::size_t at = 0; at + 1 < hex_length; at += 2) {
        unsigned int octet = hex_pair_to_byte(hex + at);
        int octet_bits = 8;
        if (first) {
            octet >>= fill_bits;
            octet_bits -= fill_bits;
            first = false;
        }
        bits |= octet << have;
        have += octet_bits;
        while (have >= 7) {
            if (stored >= out_size - 1) return -1;
            out[stored++] = static_cast<char>(bits & 0x7F);
            bits >>= 7;
            have -= 7;
            if (stored == count) return count;
        }
    }
    return -1;
}

int hex_digit_value(char c) { return std::max(hex_digit(c), 0); }

unsigned char hex_pair_to_byte(const char* text) {
    if (!text || text[0] == '\0' || text[1] == '\0') return 0;
    return static_cast<unsigned char>(hex_digit_value(text[0]) * 16 + hex_digit_value(text[1]));
}

int hex_to_bytes(const char* hex, int length, unsigned char* out, int out_size) {
    const int n = length / 2;
    if (n <= 0 || !hex || std::strlen(hex) < static_cast<std::size_t>(length) || n >= out_size) return -1;
    std::memset(out, 0, static_cast<std::size_t>(out_size));
    for (int i = 0; i < n; ++i) out[i] = hex_pair_to_byte(hex + 2 * i);
    return n;
}

int bytes_to_hex(const unsigned char* data, int length, char* out, int out_size) {
    if (length < 0 || out_size < 2 * length + 1) return -1;
    std::memset(out, 0, static_cast<std::size_t>(out_size));
    for (int i = 0; i < length; ++i) (void)std::snprintf(out + 2 * i, 3, "%02x", data[i]);
    return 0;
}

std::string iso_to_7bit(std::string_view text, SevenBitTables tables) {
    std::string out(2 * text.size() + 1, '\0');
    const int n = convert_ISO_to_7bit(text.data(), static_cast<int>(text.size()), out.data(),
                                      static_cast<int>(out.size()), tables);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

std::string sevenbit_to_iso(std::string_view codes, SevenBitTables tables) {
    std::string out(codes.size() + 1, '\0');
    convert_7bit_to_ISO(codes.data(), static_cast<int>(codes.size()), out.data(), tables);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string pack_7bit(std::string_view codes, int fill_bits) {
    if (codes.empty()) return {};
    std::string out(2 * codes.size() + 3, '\0');
    if (pack_7bit_to_hex(codes.data(), static_cast<int>(codes.size()), fill_bits, out.data(),
                         static_cast<int>(out.size())) != 0)
        return {};
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace gw
