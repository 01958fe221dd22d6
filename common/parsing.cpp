#include "parsing.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "file_handle.h"
#include "logging.h"
#include "settings.h"

namespace gw {

namespace {

// Reads one whole line (without limit) into line; false at end of file.
bool read_line(FILE* file, std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') return true;
    }
    return !line.empty();
}

}  // namespace

int read_config_value(const char* path, const char* key, std::string& out, std::size_t out_size) {
    if (!path || !key) return -1;
    FilePtr file(std::fopen(path, "r"));
    if (!file) return -1;
    const std::size_t key_len = std::strlen(key);
    std::string line;
    while (read_line(file.get(), line)) {
        if (line.compare(0, key_len, key) != 0 || line.size() <= key_len || line[key_len] != '=') continue;
        const auto newline = line.find('\n');
        if (newline != std::string::npos) line.erase(newline, 1);
        out = line.substr(key_len + 1);
        if (out_size == 0)
            out.clear();
        else if (out.size() > out_size - 1)
            out.resize(out_size - 1);
        return 1;
    }
    return -1;
}

int read_status_value(const char* path, const char* key, std::string* out, int out_size) {
    if (!path || !key || !out || out_size <= 0) return -1;
    FilePtr file(std::fopen(path, "r"));
    if (!file) return -2;
    std::string line;
    while (read_line(file.get(), line)) {
        const auto last_newline = line.rfind('\n');
        if (last_newline != std::string::npos) line.resize(last_newline);
        std::size_t start = 0;
        while (start < line.size() && (line[start] == ' ' || line[start] == '=')) ++start;
        std::size_t end = start;
        while (end < line.size() && line[end] != ' ' && line[end] != '=') ++end;
        if (end == start || line.compare(start, end - start, key) != 0) continue;
        if (end + 1 >= line.size()) continue;  // nothing after the separator
        *out = line.substr(end + 1, static_cast<std::size_t>(out_size - 1));
        return 0;
    }
    return -3;
}

char* token_split_r(char* string, const char* delimiter, char** cursor) {
    if (!cursor || !delimiter) return nullptr;
    if (!string) {
        string = *cursor;
        if (!string || *string == '\0') return nullptr;
    }
    char* found = std::strstr(string, delimiter);
    if (!found || *delimiter == '\0') {
        // Point at the text searched, so a later continuation never
        // resumes inside an earlier, possibly freed, string.
        *cursor = string;
        return nullptr;
    }
    *found = '\0';
    *cursor = found + std::strlen(delimiter);
    return string;
}

char* token_split(char* string, const char* delimiter) {
    static char* cursor = nullptr;
    return token_split_r(string, delimiter, &cursor);
}

char* trim_trailing_space(char* string) {
    if (!string) return nullptr;
    for (std::size_t n = std::strlen(string); n > 0 && std::isspace(static_cast<unsigned char>(string[n - 1])); --n)
        string[n - 1] = '\0';
    return string;
}

char* chomp_newline(char* string) {
    if (!string) return nullptr;
    if (char* last = std::strrchr(string, '\n')) *last = '\0';
    return string;
}

char* lame_imitation_tr(char* string, char old_char, char new_char) {
    if (!string) return nullptr;
    log_stderr("debug: %s: entering %s(str:[%s], oldc:[%c], newc:[%c]\n", "parsing", "lame_imitation_tr", string,
               old_char, new_char);
    if (old_char != '\0' && old_char != new_char) {
        for (char* p = std::strchr(string, old_char); p; p = std::strchr(string, old_char)) *p = new_char;
    }
    log_stderr("debug: %s: exiting  %s(str:[%s], oldc:[%c], newc:[%c]\n", "parsing", "lame_imitation_tr", string,
               old_char, new_char);
    return string;
}

std::optional<std::string> sql_escape_quotes(const char* string) {
    if (!string) return std::nullopt;
    const std::size_t len = std::strlen(string);
    if (len == 0 || len > SQL_ESCAPE_MAX) return std::nullopt;
    std::string out;
    out.reserve(2 * len);
    for (const char* p = string; *p; ++p) {
        out.push_back(*p);
        if (*p == '\'') out.push_back('\'');
    }
    return out;
}

int xml_escape(const char* string, std::string* out, std::size_t out_size) {
    if (!string || !out || *string == '\0') return 0;
    if (out_size < std::strlen(string)) return -1;
    out->clear();
    // Room for the longest replacement (six characters) and the NUL.
    const long limit = static_cast<long>(out_size) - 7;
    for (const char* p = string; *p; ++p) {
        switch (*p) {
            case '"': *out += "&quot;"; break;
            case '&': *out += "&amp;"; break;
            case '\'': *out += "&apos;"; break;
            case '<': *out += "&lt;"; break;
            case '>': *out += "&gt;"; break;
            default: out->push_back(*p);
        }
        if (static_cast<long>(out->size()) > limit) return -1;
    }
    return 1;
}

int xml_text_escape(const char* text, std::string* out) {
    if (!text || !out) return 0;
    out->clear();
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '%': *out += "&#37;"; break;
            case '&': *out += "&amp;"; break;
            case '<': *out += "&lt;"; break;
            case '>': *out += "&gt;"; break;
            default: out->push_back(*p);
        }
    }
    return 1;
}

void url_encode_form(std::string_view text, std::string& out, std::size_t prefix_length) {
    static constexpr std::string_view reserved = "\"$&+,/:;=?@ <>#%{}|[]\\^~`";
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool encode = i >= prefix_length && c < 0x80 && (std::isspace(c) || reserved.find(static_cast<char>(c)) != std::string_view::npos);
        if (!encode) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('%');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
}

int hex_to_int(const char* string) {
    std::uint32_t value = 0;  // wraps like the appliance's 32-bit int
    for (const char* p = string; p && std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
        const int c = std::tolower(static_cast<unsigned char>(*p));
        value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return static_cast<int>(value);
}

off_t file_size(const char* path) {
    struct stat st{};
    if (!path || stat(path, &st) != 0) return 0;
    return st.st_size;
}

const char* firmware_version(const char* path) {
    static char version[FIRMWARE_VERSION_MAX + 1];
    std::memset(version, 0, sizeof version);
    FilePtr file(std::fopen(path ? path : settings::VERSION_FILE, "r"));
    if (file) {
        const std::size_t mark_len = std::strlen(settings::VERSION_LINE);
        char line[100];
        while (std::fgets(line, sizeof line, file.get())) {
            if (std::strncmp(line, settings::VERSION_LINE, mark_len) != 0) continue;
            if (std::strlen(line) > mark_len) (void)std::sscanf(line + mark_len + 1, "%15s", version);
            break;
        }
    }
    if (version[0] == '\0') std::strcpy(version, "0.0");
    return version;
}

}  // namespace gw
