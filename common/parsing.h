// Field, settings-line and text-format helpers shared by every program.
// They work on NUL-terminated ISO-8859-1 text; the in-place ones modify
// the caller's buffer exactly as the peers' message formats require.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace gw {

inline constexpr const char* FIELD_DELIM = "^|^";
inline constexpr const char* LAST_FIELD_DELIM = "]|[";

inline constexpr std::size_t CONFIG_LINE_MAX = 254;
inline constexpr std::size_t CONFIG_VALUE_SIZE = CONFIG_LINE_MAX + 1;
inline constexpr std::size_t STATUS_LINE_MAX = 1023;
inline constexpr std::size_t SQL_ESCAPE_MAX = 5120;
inline constexpr std::size_t FIRMWARE_VERSION_MAX = 15;

// 1 and the value (cut to out_size - 1 characters) when a line "key=..."
// exists; -1 when the file cannot be opened or no line matches.
int read_config_value(const char* path, const char* key, std::string& out,
                      std::size_t out_size = CONFIG_VALUE_SIZE);

// 0 found; -1 an argument is missing or out_size is not positive;
// -2 the file cannot be opened; -3 the key is not found.
int read_status_value(const char* path, const char* key, std::string* out, int out_size);

// Splits on the exact delimiter text; every field, the last included, is
// followed by the delimiter. Writes a NUL over the delimiter.
char* token_split_r(char* string, const char* delimiter, char** cursor);
char* token_split(char* string, const char* delimiter);

char* trim_trailing_space(char* string);
char* chomp_newline(char* string);
char* lame_imitation_tr(char* string, char old_char, char new_char);

// Every "'" doubled; nullopt for null, empty or over-long input.
std::optional<std::string> sql_escape_quotes(const char* string);

// 1 done; 0 string or out missing or string empty; -1 out too small.
int xml_escape(const char* string, std::string* out, std::size_t out_size);
// 1 done, 0 if either is missing.
int xml_text_escape(const char* text, std::string* out);
// Appends text to out, percent-encoding reserved characters after the
// first prefix_length characters.
void url_encode_form(std::string_view text, std::string& out, std::size_t prefix_length);

int hex_to_int(const char* string);
off_t file_size(const char* path);
const char* firmware_version(const char* path = nullptr);

}  // namespace gw
