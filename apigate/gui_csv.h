// The address book's CSV import as the GUI offers it: the uploaded text is
// read here (quotes, doubled quotes, CR LF or LF), every row checked, and
// the chosen columns written in the layout msghub's importer reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_types.h"

namespace gw::apigate {

inline constexpr const char* CSV_IMPORT_FILE = "/var/run/AddressBook.csv";
inline constexpr const char* CSV_FORMAT_FILE = "/var/run/csv_frmt.dat";
inline constexpr const char* CSV_EXPORT_FILE = "/var/run/KOVA_Address_Book.csv";
inline constexpr const char* CSV_EMPTY_MARKER = "/var/tmp/csv_empty_err";
inline constexpr const char* CSV_SPACE_MARKER = "/var/tmp/csv_lsp_err";
inline constexpr const char* CSV_IMPORT_COMMAND = "CSVFILE";
inline constexpr const char* CSV_EXPORT_COMMAND = "CSVEXPORT";
// First name in column 1, no last name, the number in 2, the description in 3.
inline constexpr const char* CSV_FORMAT_TEXT = "1\n0\n2\n3\n";
inline constexpr std::size_t CSV_MAX_COLUMN = 99;

struct CsvColumns {
    std::size_t name = 0, number = 1;
    std::optional<std::size_t> description;
};

struct CsvImportRequest {
    std::string csv;
    CsvColumns columns;
    bool header = false;
};

// The JSON body {"csv", "columns": {"name", "number", "description"}, "header"}.
std::variant<CsvImportRequest, ApiError> decode_csv_import(std::string_view body);

// Rows of a CSV text; false on an unclosed quote.
bool parse_csv_rows(std::string_view text, std::vector<std::vector<std::string>>& rows);

// The contacts of the request (header skipped, empty rows skipped), each
// checked as the API checks contacts; the error names the row (from 1).
std::variant<std::vector<Contact>, ApiError> csv_contacts(const CsvImportRequest& request);

// The import file for msghub, read with CSV_FORMAT_TEXT.
std::string import_file_text(const std::vector<Contact>& contacts);

}  // namespace gw::apigate
