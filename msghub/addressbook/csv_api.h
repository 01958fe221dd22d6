// CSV import of the address book: the GUI uploads a CSV file and a
// column-assignment file; the whole file is validated first and nothing is
// imported if any line is bad. (The export is addressbook_export_csv.)
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "addressbook.h"

namespace gw::msghub {

inline constexpr const char* CSV_IMPORT_FILE = "/var/run/AddressBook.csv";
inline constexpr const char* CSV_FORMAT_FILE = "/var/run/csv_frmt.dat";
inline constexpr const char* CSV_EXPORT_FILE = "/var/run/KOVA_Address_Book.csv";
inline constexpr const char* CSV_EMPTY_MARKER = "/var/tmp/csv_empty_err";
inline constexpr const char* CSV_SPACE_MARKER = "/var/tmp/csv_lsp_err";

inline constexpr std::size_t CSV_LINE_MAX = 1999;
inline constexpr std::size_t CSV_LINE_MIN = 3;          // shorter lines are skipped
inline constexpr std::size_t CSV_FORMAT_LINE_MAX = 9;
inline constexpr int max_csv_cols = 4;                  // separators looked at
inline constexpr std::size_t CSV_MAPPED_COLUMNS = 4;
inline constexpr std::size_t CSV_NAME_MAX = 49;         // first name, last name, whole name
inline constexpr std::size_t CSV_NUMBER_MAX = 49;
inline constexpr std::size_t CSV_DESCRIPTION_MAX = 199;

// Address-book fields a CSV column can carry.
inline constexpr int CSV_COLUMN_NOT_USED = 0;
inline constexpr int CSV_FIRST_NAME = 1;
inline constexpr int CSV_LAST_NAME = 2;
inline constexpr int CSV_MOBILE_NUMBER = 3;
inline constexpr int CSV_DESCRIPTION = 4;

struct CsvPaths {
    std::string format_file = CSV_FORMAT_FILE;
    std::string empty_marker = CSV_EMPTY_MARKER;
    std::string space_marker = CSV_SPACE_MARKER;
};

struct CsvImport {
    CsvPaths paths;
    // For each of the first four CSV columns, the field it carries.
    std::array<int, CSV_MAPPED_COLUMNS> csv_file_column_id{};
    std::string first_name;
    std::string last_name;
    std::string mobile_number;
    std::string description;
};

enum class CsvResult { imported, no_column_file, open_failed, empty_field, leading_space, no_memory };

// 0 on success, 1 when the column-assignment file cannot be opened.
int fill_column_locations(CsvImport& csv);
void parse_required_fields(CsvImport& csv, std::string_view line);
// The refused outcomes leave their marker file and empty the CSV file.
CsvResult parse_csv(CsvImport& csv, AddressBook& book, const std::string& path);

}  // namespace gw::msghub
