/*
 * Checks how text and list fields of records are packed and read back. encode_record_texts picks
 * one encoding for the texts of a record, record_encoding reads that choice from its field, and
 * record_text decodes a stored text with it. list_field and list_elements convert lists both ways.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gui_records.h"

namespace gw::apigate {
namespace {

TEST(GuiRecordTexts, GsmTextsGoAsLatinOneAndAnyOtherAsReferencesForEveryText) {
    using Texts = std::vector<std::string>;
    struct Case { Texts in; std::string field; Texts out; };
    // The ampersand is escaped in the references form alone, where a bare one could start a
    // reference. The emoji is the surrogate pair D83D DE00, hence 55357 and 56832.
    for (const Case& c : {
             Case{{"Meet", "at six & seven"}, "enc=0", {"Meet", "at six & seven"}},
             // One text beyond the tables takes the other with it.
             Case{{"Caf\xc3\xa9 & co", "\xe2\x82\xac"}, "enc=4", {"Caf&#233; &#38; co", "&#8364;"}},
             // Beyond the BMP: one reference per UTF-16 unit.
             Case{{"\xf0\x9f\x98\x80!", ""}, "enc=4", {"&#55357;&#56832;!", ""}},
         }) {
        const EncodedTexts e = encode_record_texts(c.in);
        EXPECT_EQ(e.encoding_field, c.field) << c.in[0];
        EXPECT_EQ(e.texts, c.out) << c.in[0];
    }
}

TEST(GuiRecordTexts, FieldsAreReadByTheirEncoding) {
    struct Case { std::string field; int encoding; std::optional<std::string> text; };
    // Encodings 0 and 1 are read as Latin-1, 2 and 4 as hex with four digits per UTF-16 unit.
    // Three digits or letters beyond hex give nothing, an empty field an empty text.
    for (const Case& c : {Case{"Caf\xe9", 0, "Caf\xc3\xa9"}, Case{"Caf\xe9", 1, "Caf\xc3\xa9"},
                          Case{"0043006100660065", 4, "Cafe"}, Case{"20ac", 2, "\xe2\x82\xac"},
                          Case{"d83dde000021", 4, "\xf0\x9f\x98\x80!"}, Case{"20a", 4, std::nullopt},
                          Case{"zzzz", 4, std::nullopt}, Case{"", 4, ""}})
        EXPECT_EQ(record_text(c.field, c.encoding), c.text) << c.field << " enc " << c.encoding;
    struct Enc { std::string field; int encoding; };
    for (const Enc& c : {Enc{"enc=0", 0}, Enc{"enc=4", 4}, Enc{"enc=12", 12}, Enc{"4", 4}, Enc{"enc=", 0}})
        EXPECT_EQ(record_encoding(c.field), c.encoding) << c.field;
}

TEST(GuiRecordTexts, ListFieldsRoundTrip) {
    using List = std::vector<std::string>;
    for (const List& l : {List{}, List{"Friends"}, List{"Friends", "Work", "x y"}}) {
        EXPECT_EQ(list_elements(list_field(l)), l) << list_field(l);
    }
    // The empty list has its own marker, which reads back as no elements.
    EXPECT_EQ(list_field({}), "[null]]|[");
    EXPECT_EQ(list_field({"a", "b"}), "a]|[b]|[");
}

}  // namespace
}  // namespace gw::apigate
