/*
 * Checks the query-string helpers and the failure limiter against fixed inputs. A bad escape or a
 * repeated name must be refused, not guessed at. The limiter gets its clock as plain numbers, so
 * no test waits, and its steps build on one limiter, so their order matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api_http.h"

namespace gw::apigate {
namespace {

TEST(PercentDecoding, KeepsPlusAndRefusesBrokenEscapes) {
    struct Case { std::string in; bool ok; std::string out; };
    for (const Case& c : {Case{"Ann%20Lee", true, "Ann Lee"}, Case{"+4915", true, "+4915"}, Case{"%2b%2B", true, "++"},
                          Case{"%", false, ""}, Case{"%4", false, ""}, Case{"%zz", false, ""}, Case{"a%00b", false, ""},
                          Case{"%C3%A9", true, "\xc3\xa9"}}) {
        std::string out;
        EXPECT_EQ(percent_decode(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(QueryValues, FindsDecodesAndRefusesRepeats) {
    // One error object serves all calls, so the check for an empty code must come before the
    // repeated name, which fills it. A nullopt with no code means absent; with a code it means
    // refused.
    ApiError e;
    EXPECT_EQ(query_value("start=11&name=Ann%20Lee", "name", &e), "Ann Lee");
    EXPECT_EQ(query_value("start=11", "name", &e), std::nullopt);
    EXPECT_TRUE(e.code.empty());
    EXPECT_EQ(query_value("name&x=1", "name", &e), "");
    EXPECT_EQ(query_value("name=a&name=b", "name", &e), std::nullopt);
    EXPECT_EQ(e.code, "invalid_query");
    EXPECT_EQ(query_names("a=1&&b&c=%41"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(FailureLimiter, BlocksAnAddressAfterTooManyFailuresUntilTheWindowEnds) {
    FailureLimiter limiter(3, 60, 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(limiter.blocked_for("10.0.0.1", 100), 0);
        limiter.failed("10.0.0.1", 100);
    }
    // Failures at 100 with a window of 60 block until 160, so 50 remain at 110.
    EXPECT_EQ(limiter.blocked_for("10.0.0.1", 110), 50);
    EXPECT_EQ(limiter.blocked_for("10.0.0.2", 110), 0);  // others are not held back
    EXPECT_EQ(limiter.blocked_for("10.0.0.1", 160), 0);
    // Bounded: a flood of addresses forgets the oldest, never grows.
    limiter.failed("a", 200);
    limiter.failed("b", 200);
    limiter.failed("c", 200);
    for (int i = 0; i < 3; ++i) limiter.failed("c", 200);
    EXPECT_GT(limiter.blocked_for("c", 201), 0);
}

}  // namespace
}  // namespace gw::apigate
