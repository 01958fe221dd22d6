#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "driver_fixture.h"
#include "pacing.h"

using namespace gw::mdmlink;

namespace {

class PacingPolicy : public gw::test::DriverTest {};

}  // namespace

// The setting alone paces nothing: only exchanges inside a scope go by the
// answers, and those wait on the port instead of the stated pause.
TEST_F(PacingPolicy, PaceWaitAndRuleBySettingAndScope) {
    struct Case {
        const char* conf;
        bool scope;
        Pace pace;
        std::int64_t slept;
        Completion rule;
        Completion prompt_rule;
    } cases[] = {
        {"", false, Pace::stated, 3, Completion::substring_ok, Completion::substring_ok},
        {"", true, Pace::stated, 3, Completion::substring_ok, Completion::substring_ok},
        {"send-pace=answers\n", false, Pace::stated, 3, Completion::substring_ok, Completion::substring_ok},
        {"send-pace=answers\n", true, Pace::answers, 0, Completion::answer, Completion::answer_or_prompt},
        {"send-pace=stated\n", true, Pace::stated, 3, Completion::substring_ok, Completion::substring_ok},
    };
    for (const auto& c : cases) {
        dir.write("api.conf", c.conf);
        read_send_pace();
        std::optional<PacedExchanges> scope;
        if (c.scope) scope.emplace();
        const std::int64_t before = clock.now_seconds();
        const Pacing pacing;
        pacing.wait_before_read(3);
        EXPECT_EQ(current_pace(), c.pace) << c.conf << c.scope;
        EXPECT_EQ(pacing.by_answers(), c.pace == Pace::answers) << c.conf << c.scope;
        EXPECT_EQ(clock.now_seconds() - before, c.slept) << c.conf << c.scope;
        EXPECT_EQ(pacing.answer_rule(), c.rule) << c.conf << c.scope;
        EXPECT_EQ(pacing.answer_rule(true), c.prompt_rule) << c.conf << c.scope;
    }
}

// A scope inside another keeps the outer one's pace when it closes, even
// after the setting changed meanwhile.
TEST_F(PacingPolicy, NestedScopesRestoreTheOuterPace) {
    dir.write("api.conf", "send-pace=answers\n");
    read_send_pace();
    {
        const PacedExchanges outer;
        dir.write("api.conf", "");
        read_send_pace();
        { const PacedExchanges inner; EXPECT_EQ(current_pace(), Pace::answers); }
        EXPECT_EQ(current_pace(), Pace::answers);
    }
    EXPECT_EQ(current_pace(), Pace::stated);
}
