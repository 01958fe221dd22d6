// The recipients' delivery outcomes kept on file, and the message status
// they add up to.
#include <gtest/gtest.h>

#include <vector>

#include "delivery_status.h"
#include "temp_dir.h"

namespace {

TEST(RecipientStatusFile, KeepsTheNewestLinesAndOneLinePerRecipient) {
    gw::test::TempDir dir;
    const std::string file = dir.file("api_recipient_stat");
    for (std::uint32_t id = 1; id <= 5; ++id)
        ASSERT_TRUE(gw::dlr::update_recipient_status(file, {id, gw::dlr::DLR_SENT, -1, 100, "111"}, 3));
    ASSERT_TRUE(gw::dlr::update_recipient_status(file, {4, gw::dlr::DLR_DELIVERED, 0, 200, "111"}, 3));
    EXPECT_TRUE(gw::dlr::read_recipient_status(file, 2).empty());
    const auto four = gw::dlr::read_recipient_status(file, 4);
    ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(four[0].state, gw::dlr::DLR_DELIVERED);
    EXPECT_EQ(four[0].updated, 200);
    EXPECT_FALSE(gw::dlr::update_recipient_status(file, {4, gw::dlr::DLR_SENT, -1, 1, "a b"}, 3));
    EXPECT_EQ(gw::dlr::read_recipient_status(file, 5).size(), 1u);
}

TEST(RecipientStatusFile, MessageStatusOfTheOutcomes) {
    using namespace gw::dlr;
    const struct {
        std::vector<int> states;
        int status;
    } cases[] = {
        {{DLR_DELIVERED, DLR_DELIVERED}, API_STATUS_DELIVERED},
        {{DLR_DELIVERED, DLR_NOT_DELIVERED, DLR_NO_REPORT}, API_STATUS_PARTLY_DELIVERED},
        {{DLR_DELIVERED, DLR_FAILED}, API_STATUS_PARTLY_DELIVERED},
        {{DLR_NOT_DELIVERED, DLR_NO_REPORT}, API_STATUS_NOT_DELIVERED},
        {{DLR_FAILED, DLR_NO_REPORT}, API_STATUS_NOT_DELIVERED},
        {{DLR_NO_REPORT}, API_STATUS_NO_REPORT},
    };
    for (const auto& c : cases) EXPECT_EQ(message_status(c.states), c.status);
}

}  // namespace
