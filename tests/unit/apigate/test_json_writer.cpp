#include <gtest/gtest.h>

#include "json_writer.h"

namespace gw::apigate {
namespace {

TEST(JsonWriter, EscapesWhatWouldBreakTheDocument) {
    struct Case { std::string in, out; };
    for (const Case& c : {Case{"plain", "\"plain\""}, Case{"a\"b\\c", "\"a\\\"b\\\\c\""},
                          Case{"\r\n\t\x01\x7f", "\"\\r\\n\\t\\u0001\\u007F\""},
                          Case{"</script>", "\"</script>\""}, Case{"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
                          Case{"\xe2\x80\xa8", "\"\\u2028\""}, Case{"bad\xff" "end", "\"bad\xef\xbf\xbd" "end\""},
                          Case{"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}}) {
        EXPECT_EQ(json_string(c.in), c.out) << c.in;
    }
    EXPECT_EQ(json_latin1_string("\xe9\x01"), "\"\xc3\xa9\\u0001\"");
}

TEST(JsonWriter, SeparatesMembersAndElements) {
    JsonWriter w;
    w.begin_object().key("id").value(17).key("list").begin_array().value("a").value(true).null().end_array()
        .key("empty").begin_object().end_object().key("n").value(-5LL).end_object();
    EXPECT_EQ(w.text(), R"({"id":17,"list":["a",true,null],"empty":{},"n":-5})");
}

}  // namespace
}  // namespace gw::apigate
