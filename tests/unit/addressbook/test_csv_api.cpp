#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addressbook.h"
#include "book_fixture.h"
#include "csv_api.h"

using gw::test::BookFixture;
using gw::test::contacts;
using gw::test::file_exists;
using gw::test::read_file;
using testing::ElementsAre;
using testing::HasSubstr;

namespace gm = gw::msghub;

namespace {

struct CsvFixture : BookFixture {
    explicit CsvFixture(const std::string& assignment = "1\n2\n3\n4\n", bool by_number = false)
        : BookFixture(by_number) {
        csv.paths.format_file = dir.write("csv_frmt.dat", assignment);
        csv.paths.empty_marker = dir.file("csv_empty_err");
        csv.paths.space_marker = dir.file("csv_lsp_err");
    }
    gm::CsvResult import(const std::string& content) {
        path = dir.write("AddressBook.csv", content);
        return gm::parse_csv(csv, book, path);
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& r : book.records)
            out.push_back(gm::contact_name(book, r) + "/" + gm::contact_number(book, r) + "/" + r.description);
        return out;
    }
    bool logged(const std::string& text) const {
        for (const auto& line : capture.sink.texts())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    gm::CsvImport csv;
    std::string path;
};

TEST(CsvColumns, AssignmentLinesMapColumnsToFields) {
    const struct {
        const char* assignment;
        std::array<int, 4> ids;
    } cases[] = {
        {"1\n2\n3\n4\n", {1, 2, 3, 4}},
        {"1\n2\n4\n3\n", {1, 2, 4, 3}},
        {"2\n1\n", {2, 1, 0, 0}},
        {"0\nabc\n3\n9\n", {0, 0, 3, 0}},  // column 9 cannot be mapped
        {"1\n1\n", {2, 0, 0, 0}},          // the later field wins
        {"4\n3\n2\n1\n1\n", {4, 3, 2, 1}},  // a fifth line is not read
        {"", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        CsvFixture f(c.assignment);
        EXPECT_EQ(gm::fill_column_locations(f.csv), 0);
        EXPECT_EQ(f.csv.csv_file_column_id, c.ids) << c.assignment;
    }
    CsvFixture f;
    f.csv.paths.format_file = f.dir.file("missing");
    EXPECT_EQ(gm::fill_column_locations(f.csv), 1);
}

TEST(CsvParse, QuotesSeparatorsAndLimits) {
    const struct {
        const char* what;
        std::string line;
        const char* first;
        const char* last;
        const char* mobile;
        std::string description;
    } cases[] = {
        {"plain", "John,Smith,555,desc\n", "John", "Smith", "555", "desc\n"},
        {"quoted comma", "John,Smith,555,\"Sales, North\"\n", "John", "Smith", "555", "Sales, North\n"},
        {"doubled quotes", "\"say \"\"hi\"\" now\",x,1,d\n", "say \"hi\" now", "x", "1", "d\n"},
        {"field that is a quoted quote", "\"\"\"q\"\"\",l,1,d\n", "q", "l", "1", "d\n"},
        {"last field quoted quote", "a,b,1,\"\"\"d\"\"\"\n", "a", "b", "1", "d\n"},
        {"quotes inside a bare field", "ab\"\"c,b,1,d\n", "abc", "b", "1", "d\n"},
        {"unclosed quote runs on", "\"open,b,1,d\n", "open,b,1,d\n", "", "", ""},
        {"fifth separator ends the line", "a,b,1,d,e,f,g\n", "a", "b", "1", "d"},
        {"empty fields", ",,,\n", "", "", "", "\n"},
        {"overlong fields are cut", std::string(60, 'f') + "," + std::string(60, 'l') + ",1," + std::string(300, 'd'),
         "fffffffffffffffffffffffffffffffffffffffffffffffff", "lllllllllllllllllllllllllllllllllllllllllllllllll", "1",
         std::string(199, 'd')},
        {"lone quote", "\",b,1,d\n", ",b,1,d\n", "", "", ""},
        {"binary bytes", std::string("\x01\xff,\x7f,9\r,\x80\n"), "\x01\xff", "\x7f", "9\r", "\x80\n"},
    };
    for (const auto& c : cases) {
        CsvFixture f;
        gm::fill_column_locations(f.csv);
        gm::parse_required_fields(f.csv, c.line);
        EXPECT_EQ(f.csv.first_name, c.first) << c.what;
        EXPECT_EQ(f.csv.last_name, c.last) << c.what;
        EXPECT_EQ(f.csv.mobile_number, c.mobile) << c.what;
        EXPECT_EQ(f.csv.description, c.description) << c.what;
    }
}

TEST(CsvParse, ColumnsGoWhereTheAssignmentSays) {
    CsvFixture f("2\n0\n1\n3\n");  // first name in column 1, number in 0, description in 2
    gm::fill_column_locations(f.csv);
    gm::parse_required_fields(f.csv, "555,Lee,desc,unused\n");
    EXPECT_EQ(f.csv.mobile_number, "555");
    EXPECT_EQ(f.csv.first_name, "Lee");
    EXPECT_EQ(f.csv.last_name, "");
    EXPECT_EQ(f.csv.description, "desc");
}

TEST(CsvImport, AddsEveryLineWithADigitInTheNumber) {
    CsvFixture f;
    EXPECT_EQ(f.import("First,Last,Mobile,Notes\r\n"
                       "John,Smith,555 123,\"Sales, North\"\r\n"
                       "Ann,,+44 (0)1,\"a \"\"quoted\"\" word\"\n"
                       "\n"
                       "x\n"  // too short: skipped
                       "Bo,B,no digits,x\n"
                       "John,Smith,555 123,duplicate\n"
                       "Cy,C,9,last line without newline"),
              gm::CsvResult::imported);
    EXPECT_THAT(f.entries(), ElementsAre("Ann/+44 (0)1/a  quoted  word", "Cy C/9/last line without newline",
                                         "John Smith/555 123/Sales, North"));
    EXPECT_TRUE(f.logged("debug: csv_api: "));
    EXPECT_TRUE(f.logged("parse_csv: Adding Addressbook entry: name: [John Smith], number: [555 123], desc: [Sales, North]"));
    EXPECT_TRUE(f.logged("Error! Mobile number not valid, skipping entry. Mobile number: [Mobile]"));
    EXPECT_FALSE(file_exists(f.csv.paths.empty_marker));
    EXPECT_EQ(read_file(f.path).substr(0, 5), "First");  // the caller empties it
}

TEST(CsvImport, OneBadLineImportsNothing) {
    const struct {
        const char* what;
        const char* bad_line;
        gm::CsvResult result;
        bool empty_marker;
    } cases[] = {
        {"empty number", "Bob,B,,x\n", gm::CsvResult::empty_field, true},
        {"empty first name", ",B,5,x\n", gm::CsvResult::empty_field, true},
        {"number starting with a blank", "Bob,B, 5,x\n", gm::CsvResult::leading_space, false},
        {"first name starting with a blank", " Bob,B,5,x\n", gm::CsvResult::leading_space, false},
    };
    for (const auto& c : cases) {
        CsvFixture f;
        EXPECT_EQ(f.import(std::string("Ann,A,1,x\n") + c.bad_line + "Cy,C,3,x\n"), c.result) << c.what;
        EXPECT_EQ(f.book.entry_count, 0) << c.what;
        EXPECT_EQ(file_exists(f.csv.paths.empty_marker), c.empty_marker) << c.what;
        EXPECT_EQ(file_exists(f.csv.paths.space_marker), !c.empty_marker) << c.what;
        EXPECT_EQ(read_file(f.path), "") << c.what;
    }
    CsvFixture f;
    f.import("Bob,B,,x\n");
    EXPECT_TRUE(f.logged("Error! String length of firstname or mobile number is zero. first_name: [Bob], mobile_number: []"));
}

TEST(CsvImport, MissingFiles) {
    CsvFixture f;
    EXPECT_EQ(gm::parse_csv(f.csv, f.book, f.dir.file("missing.csv")), gm::CsvResult::open_failed);
    EXPECT_TRUE(f.logged("Error opening file: ["));
    f.csv.paths.format_file = f.dir.file("missing");
    EXPECT_EQ(f.import("Ann,A,1,x\n"), gm::CsvResult::no_column_file);
    EXPECT_TRUE(f.logged("Error while filling column locations."));
    EXPECT_EQ(f.book.entry_count, 0);
}

TEST(CsvImport, ExportThenImportRestoresTheEntries) {
    for (bool by_number : {false, true}) {
        BookFixture source(by_number);
        source.add("Ann Lee", "555", "neighbour");
        source.add("Bob", "+44 1", "");
        source.add("Mary Ann Smith", "557", "two\nlines");
        source.add("zed", "100", "trailing  ");
        const std::string exported = source.dir.file("KOVA_Address_Book.csv");
        ASSERT_TRUE(gm::addressbook_export_csv(source.book, exported));

        CsvFixture f("1\n2\n4\n3\n", by_number);
        EXPECT_EQ(gm::parse_csv(f.csv, f.book, exported), gm::CsvResult::imported);
        EXPECT_THAT(f.entries(), ElementsAre(by_number ? "Bob/+44 1/" : "Ann Lee/555/neighbour",
                                             by_number ? "zed/100/trailing" : "Bob/+44 1/",
                                             by_number ? "Ann Lee/555/neighbour" : "Mary Ann Smith/557/two lines",
                                             by_number ? "Mary Ann Smith/557/two lines" : "zed/100/trailing"));
        EXPECT_EQ(contacts(f.book), contacts(source.book));
    }
}

TEST(CsvImport, HostileInputNeverCrashes) {
    CsvFixture f;
    std::string content;
    content += "Long,L,1," + std::string(3000, 'd') + "\n";      // the line is cut at 1999 characters
    content += "Q,R,2,\"\"\"\"odd\"\"\"x\"\n";                 // quotes in odd places
    content += "Nul,N,4" + std::string(1, '\0') + "5,d\n";         // the line ends at the NUL
    content += std::string("\xff\xfe,\x01,7,\x7f\n");
    content += "Big,B,8," + std::string(3001, '"') + "\n";
    content += "Commas,C,9,d,,,,,10\n";
    content += "Ok,O,10,\"unterminated\n";
    EXPECT_EQ(f.import(content), gm::CsvResult::imported);
    EXPECT_EQ(f.book.entry_count, 7);
    for (const auto& r : f.book.records) {
        EXPECT_LE(r.primary.size(), gm::CONTACT_NAME_MAX);
        EXPECT_LE(r.secondary.size(), gm::CONTACT_NUMBER_MAX);
        EXPECT_LE(r.description.size(), gm::CONTACT_DESCRIPTION_MAX);
        EXPECT_EQ(r.description.find_first_of("\"\r\n"), std::string::npos);
    }
    EXPECT_EQ(f.find("Long L", "1")->description, std::string(199, 'd'));
    EXPECT_NE(f.find("Q R", "2"), nullptr);
    EXPECT_NE(f.find("Nul N", "4"), nullptr);
    EXPECT_NE(f.find("\xff\xfe \x01", "7"), nullptr);
    EXPECT_NE(f.find("Big B", "8"), nullptr);
    EXPECT_EQ(f.find("Commas C", "9")->description, "d");
    EXPECT_EQ(f.find("Ok O", "10")->description, "unterminated");

    // Quotes or a first column that swallow the number refuse the file.
    for (const std::string& bad : {std::string(5000, 'x') + ",Long,1,d\n", std::string("Q\"x,L\"\",7,\"d\"\"\n")}) {
        CsvFixture g;
        EXPECT_EQ(g.import("Ann,A,1,x\n" + bad), gm::CsvResult::empty_field);
        EXPECT_EQ(g.book.entry_count, 0);
    }
    // Random bytes: validated or refused, never a crash.
    std::string junk;
    unsigned seed = 11;
    for (int i = 0; i < 100000; ++i) {
        seed = seed * 1103515245 + 12345;
        junk += static_cast<char>((seed >> 16) & 0xff);
    }
    CsvFixture g;
    g.import(junk);
    EXPECT_EQ(g.book.entry_count, static_cast<int>(g.book.records.size()));
}

}  // namespace
