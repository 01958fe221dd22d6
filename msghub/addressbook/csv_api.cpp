#include "csv_api.h"

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "logging.h"
#include "parsing.h"
#include "textutil.h"

namespace gw::msghub {

namespace {

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

FilePtr open_read(const std::string& path) { return FilePtr(std::fopen(path.c_str(), "r"), &std::fclose); }

int column_field(const CsvImport& csv, int column) {
    return (column >= 0 && static_cast<std::size_t>(column) < CSV_MAPPED_COLUMNS)
               ? csv.csv_file_column_id[static_cast<std::size_t>(column)]
               : CSV_COLUMN_NOT_USED;
}

void remove_first_and_last(std::string& field) {
    if (field.empty()) return;
    field.erase(0, 1);
    if (!field.empty()) field.pop_back();
}

// The marker tells the GUI why the import was refused; the upload is
// emptied so it is not offered again. Done with system calls rather than
// "touch" and a shell redirection.
void refuse_import(const std::string& marker, const std::string& path) {
    const int m = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0644);
    if (m >= 0) {
        ::futimens(m, nullptr);
        ::close(m);
    }
    const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f >= 0) ::close(f);
}

bool has_digit(std::string_view s) {
    for (char c : s)
        if (c >= '0' && c <= '9') return true;
    return false;
}

void clean_field(std::string& s) {
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '"') c = ' ';
    trim_trailing_space(s.data());
    s.resize(std::char_traits<char>::length(s.c_str()));
}

}  // namespace

int fill_column_locations(CsvImport& csv) try {
    FilePtr f = open_read(csv.paths.format_file);
    if (!f) return 1;
    csv.csv_file_column_id.fill(CSV_COLUMN_NOT_USED);
    std::string line;
    for (int field = 1; field <= static_cast<int>(CSV_MAPPED_COLUMNS) &&
                        read_text_line(f.get(), line, CSV_FORMAT_LINE_MAX);
         ++field) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        TRACE(4, "Parsing line: [%s]", line.c_str());
        const int column = leading_int(line);
        // A column beyond the four that can be mapped is ignored.
        if (column > 0 && static_cast<std::size_t>(column) <= CSV_MAPPED_COLUMNS)
            csv.csv_file_column_id[static_cast<std::size_t>(column - 1)] = field;
    }
    TRACE(4, "Parsed csv_file_column_id: [%d][%d][%d][%d]", csv.csv_file_column_id[0], csv.csv_file_column_id[1],
          csv.csv_file_column_id[2], csv.csv_file_column_id[3]);
    return 0;
} catch (const std::bad_alloc&) {
    return 1;
}

namespace {

// Where a column's characters go, and how many it keeps.
struct CsvTarget {
    std::string* text;
    std::size_t max;
};

// The columns of one line into the import's fields; a column that maps to
// none of them fills the scratch field.
struct CsvColumns {
    explicit CsvColumns(CsvImport& import) : csv(import) {}

    CsvImport& csv;
    std::string scratch;
    int column = 0;
    int col_count = 0;
    CsvTarget field = target_of(0);

    CsvTarget target_of(int at) {
        switch (column_field(csv, at)) {
            case CSV_FIRST_NAME: return {&csv.first_name, CSV_NAME_MAX};
            case CSV_LAST_NAME: return {&csv.last_name, CSV_NAME_MAX};
            case CSV_MOBILE_NUMBER: return {&csv.mobile_number, CSV_NUMBER_MAX};
            case CSV_DESCRIPTION: return {&csv.description, CSV_DESCRIPTION_MAX};
            default: return {&scratch, CSV_LINE_MAX};
        }
    }

    void store(char c) {
        if (field.text->size() < field.max) field.text->push_back(c);
    }

    // A comma outside quotes ends the column; false when the line has more
    // columns than are read.
    bool next_column() {
        ++col_count;
        TRACE_FROM("parse_required_fields", 5, "Increment col_count. col_count: %d, csv_file_column_id[%d]: %d ",
                   col_count, col_count, column_field(csv, col_count));
        if (col_count > max_csv_cols) {
            TRACE_FROM("parse_required_fields", 5, "max_csv_cols < col_count");
            return false;
        }
        if (!field.text->empty() && field.text->front() == '"') {
            TRACE_FROM("parse_required_fields", 5, "remove quote");
            remove_first_and_last(*field.text);
        }
        field = target_of(++column);
        if (column_field(csv, column) == CSV_COLUMN_NOT_USED)
            TRACE_FROM("parse_required_fields", 5, "Column %d not used.", column);
        else
            TRACE_FROM("parse_required_fields", 5,
                       "Column %d has matching address book field. Address Book Field ID(1-4): %d", column,
                       column_field(csv, column));
        return true;
    }
};

}  // namespace

void parse_required_fields(CsvImport& csv, std::string_view line) try {
    TRACE(5, "Starting to parse. line: [%.*s]", static_cast<int>(line.size()), line.data());
    csv.first_name.clear();
    csv.last_name.clear();
    csv.mobile_number.clear();
    csv.description.clear();

    CsvColumns columns(csv);
    bool quoted = false;
    char previous = '\0';
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        std::string& text = *columns.field.text;
        if (c == ',' && !quoted) {
            if (!columns.next_column()) break;
        } else if (c == '"' && !quoted && previous == '"') {
            columns.store('"');  // a doubled quote
            quoted = true;
        } else if (c == '"' && !quoted) {
            quoted = true;
        } else if (c == '"') {
            quoted = false;
            if (i + 2 >= line.size() && !text.empty() && text.front() == '"') remove_first_and_last(text);
        } else {
            columns.store(c);
        }
        previous = c;
    }
    TRACE(5, "Finished parsing line. first_name: [%s], last_name: [%s], mobile_number: [%s], description: [%s]",
          csv.first_name.c_str(), csv.last_name.c_str(), csv.mobile_number.c_str(), csv.description.c_str());
} catch (const std::bad_alloc&) {
    // Whatever was parsed so far stays; the checks that follow judge it.
}

CsvResult parse_csv(CsvImport& csv, AddressBook& book, const std::string& path) try {
    if (fill_column_locations(csv) != 0) {
        TRACE(2, "Error while filling column locations.");
        return CsvResult::no_column_file;
    }
    std::string line;
    {
        FilePtr f = open_read(path);
        if (!f) {
            TRACE(2, "Error opening file: [%s]", path.c_str());
            return CsvResult::open_failed;
        }
        while (read_text_line(f.get(), line, CSV_LINE_MAX)) {
            if (line.size() < CSV_LINE_MIN) continue;
            parse_required_fields(csv, line);
            if (csv.first_name.empty() || csv.mobile_number.empty()) {
                TRACE(3, "Error! String length of firstname or mobile number is zero. first_name: [%s], mobile_number: [%s]",
                      csv.first_name.c_str(), csv.mobile_number.c_str());
                f.reset();
                refuse_import(csv.paths.empty_marker, path);
                return CsvResult::empty_field;
            }
            if (csv.first_name.front() == ' ' || csv.mobile_number.front() == ' ') {
                TRACE(3, "Error! Firstname or mobile number starts with a space. first_name: [%s], mobile_number: [%s]",
                      csv.first_name.c_str(), csv.mobile_number.c_str());
                f.reset();
                refuse_import(csv.paths.space_marker, path);
                return CsvResult::leading_space;
            }
        }
    }
    FilePtr f = open_read(path);
    if (!f) {
        TRACE(2, "Error re-opening file: [%s]", path.c_str());
        return CsvResult::open_failed;
    }
    while (read_text_line(f.get(), line, CSV_LINE_MAX)) {
        if (line.size() < CSV_LINE_MIN) continue;
        parse_required_fields(csv, line);
        if (!has_digit(csv.mobile_number)) {
            TRACE(2, "Error! Mobile number not valid, skipping entry. Mobile number: [%s]", csv.mobile_number.c_str());
            continue;
        }
        std::string name = csv.first_name + " " + csv.last_name;
        if (name.size() > CSV_NAME_MAX) name.resize(CSV_NAME_MAX);
        std::string number = csv.mobile_number;
        std::string description = csv.description;
        clean_field(name);
        clean_field(number);
        clean_field(description);
        TRACE(3, "Adding Addressbook entry: name: [%s], number: [%s], desc: [%s]", name.c_str(), number.c_str(),
              description.c_str());
        // Duplicates and a full book are the store's to refuse; the import
        // goes on.
        if (book.sort_by_number())
            addressbook_insert(book, number, name, description);
        else
            addressbook_insert(book, name, number, description);
    }
    return CsvResult::imported;
} catch (const std::bad_alloc&) {
    TRACE(2, "Out of memory while importing [%s]", path.c_str());
    return CsvResult::no_memory;
}

}  // namespace gw::msghub
