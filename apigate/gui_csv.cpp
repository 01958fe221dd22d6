#include "gui_csv.h"

#include "api_requests.h"
#include "json_reader.h"

namespace gw::apigate {

namespace {

ApiError bad(std::string message) { return {400, "invalid_csv", std::move(message)}; }

std::optional<ApiError> column_of(const JsonValue& columns, const char* key, bool required, std::optional<std::size_t>& out) {
    const JsonValue* v = columns.find(key);
    if (!v || v->kind == JsonKind::null) {
        if (required) return bad(std::string("columns.") + key + " is needed");
        return std::nullopt;
    }
    if (v->kind != JsonKind::number || !v->is_integer || v->integer < 0 ||
        v->integer > static_cast<std::int64_t>(CSV_MAX_COLUMN))
        return bad(std::string("columns.") + key + " must be a column number from 0 to " + std::to_string(CSV_MAX_COLUMN));
    out = static_cast<std::size_t>(v->integer);
    return std::nullopt;
}

}  // namespace

std::variant<CsvImportRequest, ApiError> decode_csv_import(std::string_view body) {
    const auto parsed = parse_json(body);
    if (const auto* e = std::get_if<JsonError>(&parsed)) return ApiError{400, "invalid_json", e->message};
    const JsonValue& root = std::get<JsonValue>(parsed);
    if (root.kind != JsonKind::object) return ApiError{400, "invalid_json", "the body must be a JSON object"};
    for (const auto& m : root.members)
        if (m.key != "csv" && m.key != "columns" && m.key != "header")
            return ApiError{400, "unknown_field", "unknown field " + m.key};
    CsvImportRequest r;
    const JsonValue* csv = root.find("csv");
    if (!csv || csv->kind != JsonKind::string) return bad("csv must be the file's text");
    r.csv = csv->text;
    if (const JsonValue* h = root.find("header")) {
        if (h->kind != JsonKind::boolean) return bad("header must be true or false");
        r.header = h->boolean;
    }
    const JsonValue* columns = root.find("columns");
    if (!columns || columns->kind != JsonKind::object) return bad("columns must name the name and number columns");
    for (const auto& m : columns->members)
        if (m.key != "name" && m.key != "number" && m.key != "description")
            return ApiError{400, "unknown_field", "unknown field columns." + m.key};
    std::optional<std::size_t> name, number;
    if (auto e = column_of(*columns, "name", true, name)) return *e;
    if (auto e = column_of(*columns, "number", true, number)) return *e;
    if (auto e = column_of(*columns, "description", false, r.columns.description)) return *e;
    r.columns.name = *name;
    r.columns.number = *number;
    if (r.columns.name == r.columns.number ||
        (r.columns.description && (*r.columns.description == r.columns.name || *r.columns.description == r.columns.number)))
        return bad("each field needs a column of its own");
    return r;
}

namespace {

// Inside quotes a doubled quote is one quote and a single one ends the
// quoting; the index of the last character taken.
std::size_t take_quoted(std::string_view text, std::size_t i, std::string& field, bool& quoted) {
    if (text[i] != '"') {
        field.push_back(text[i]);
        return i;
    }
    if (i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        return i + 1;
    }
    quoted = false;
    return i;
}

}  // namespace

bool parse_csv_rows(std::string_view text, std::vector<std::vector<std::string>>& rows) {
    rows.clear();
    std::vector<std::string> row;
    std::string field;
    bool quoted = false, was_quoted = false, any = false;
    auto end_field = [&] {
        row.push_back(std::move(field));
        field.clear();
        was_quoted = false;
    };
    auto end_row = [&] {
        end_field();
        rows.push_back(std::move(row));
        row.clear();
        any = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            i = take_quoted(text, i, field, quoted);
            continue;
        }
        if (c == '"' && field.empty() && !was_quoted) {
            quoted = was_quoted = any = true;
        } else if (c == ',') {
            end_field();
            any = true;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_row();
        } else {
            field.push_back(c);
            any = true;
        }
    }
    if (quoted) return false;
    if (any || !field.empty() || !row.empty()) end_row();
    return true;
}

std::variant<std::vector<Contact>, ApiError> csv_contacts(const CsvImportRequest& request) {
    std::vector<std::vector<std::string>> rows;
    if (!parse_csv_rows(request.csv, rows)) return bad("the CSV text ends inside a quoted field");
    std::vector<Contact> out;
    for (std::size_t i = request.header ? 1 : 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (row.size() == 1 && row[0].empty()) continue;  // an empty line
        const std::string where = "row " + std::to_string(i + 1);
        auto cell = [&](std::size_t column) { return column < row.size() ? row[column] : std::string(); };
        Contact c{cell(request.columns.name), cell(request.columns.number),
                  request.columns.description ? cell(*request.columns.description) : std::string()};
        if (auto e = validate_name(c.name, where + " name")) return *e;
        if (auto e = validate_number(c.number, where + " number")) return *e;
        if (auto e = validate_description(c.description, where + " description")) return *e;
        // The importer turns quotes into blanks: refused rather than changed.
        if ((c.name + c.description).find('"') != std::string::npos)
            return bad(where + " holds a double quote, which the import does not keep");
        out.push_back(std::move(c));
    }
    return out;
}

std::string import_file_text(const std::vector<Contact>& contacts) {
    auto field = [](const std::string& s) {
        return s.find(',') == std::string::npos ? s : "\"" + s + "\"";
    };
    std::string out;
    for (const Contact& c : contacts) out += field(c.name) + "," + c.number + "," + field(c.description) + "\n";
    return out;
}

}  // namespace gw::apigate
