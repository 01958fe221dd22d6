/*
 * Checks the contact import in two stages: decode_csv_import turns a JSON body into a
 * CsvImportRequest or an ApiError, and csv_contacts turns that request into contacts or an
 * ApiError. Both return a variant, and std::get throws if the other alternative is held. The
 * contacts then go through import_file_text, which writes them as CSV text again.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "gui_csv.h"

namespace gw::apigate {
namespace {

TEST(GuiCsvImport, TheRequestNamesItsColumnsOrIsRefusedWithTheCode) {
    struct Case { std::string body; std::string code; };
    // An empty code means the body must decode. Column 99 is taken and 100 refused, as are
    // fractions, strings and two fields sharing a column. An unknown member gets its own code, at
    // the top level and inside columns.
    for (const Case& c : {
             Case{R"({"csv":"a,1","columns":{"name":0,"number":1}})", ""},
             Case{R"({"csv":"","columns":{"name":99,"number":0,"description":null},"header":false})", ""},
             Case{R"({"csv":"a","columns":{"name":100,"number":0}})", "invalid_csv"},
             Case{R"({"csv":"a","columns":{"name":0.5,"number":1}})", "invalid_csv"},
             Case{R"({"csv":"a","columns":{"name":"0","number":1}})", "invalid_csv"},
             Case{R"({"csv":"a","columns":{"name":0,"number":1,"description":0}})", "invalid_csv"},
             Case{R"({"csv":"a","columns":{"name":0,"number":1},"header":1})", "invalid_csv"},
             Case{R"({"csv":1,"columns":{"name":0,"number":1}})", "invalid_csv"},
             Case{R"({"csv":"a"})", "invalid_csv"},
             Case{R"({"csv":"a","columns":{"name":0,"number":1},"x":1})", "unknown_field"},
             Case{R"({"csv":"a","columns":{"name":0,"number":1,"phone":2}})", "unknown_field"},
             Case{R"(["csv"])", "invalid_json"},
             Case{R"({"csv":"a",)", "invalid_json"},
         }) {
        const auto r = decode_csv_import(c.body);
        if (c.code.empty()) {
            EXPECT_TRUE(std::holds_alternative<CsvImportRequest>(r)) << c.body;
        } else {
            ASSERT_TRUE(std::holds_alternative<ApiError>(r)) << c.body;
            EXPECT_EQ(std::get<ApiError>(r).code, c.code) << c.body;
            EXPECT_EQ(std::get<ApiError>(r).http_status, 400) << c.body;
        }
    }
    const auto r = std::get<CsvImportRequest>(decode_csv_import(
        R"({"csv":"x","columns":{"name":2,"number":0,"description":1},"header":true})"));
    EXPECT_EQ(r.columns.name, 2u);
    EXPECT_EQ(r.columns.number, 0u);
    EXPECT_EQ(r.columns.description, 1u);
    EXPECT_TRUE(r.header);
}

TEST(GuiCsvImport, ARefusalNamesTheRowOfTheFileCountingTheHeader) {
    CsvImportRequest request;
    request.csv = "Name,Number\nAnn,555\n\nBob,55x\n";
    request.header = true;
    const auto refused = csv_contacts(request);
    ASSERT_TRUE(std::holds_alternative<ApiError>(refused));
    EXPECT_NE(std::get<ApiError>(refused).message.find("row 4 number"), std::string::npos)
        << std::get<ApiError>(refused).message;

    // Missing cells are empty, a missing description too.
    request.csv = "Name,Number\nAnn,555\n\n\"Lee, Bob\",556,extra\n";
    // The last row has cells 0 to 2, so description column 3 finds nothing and becomes empty, and
    // the word extra is ignored.
    request.columns = {0, 1, 3};
    const auto contacts = std::get<std::vector<Contact>>(csv_contacts(request));
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[1].name, "Lee, Bob");
    EXPECT_EQ(contacts[1].description, "");
    // Quotes come back just around the name that holds a comma.
    EXPECT_EQ(import_file_text(contacts), "Ann,555,\n\"Lee, Bob\",556,\n");
}

}  // namespace
}  // namespace gw::apigate
