// "np_delivery_success": the batch leaves the table only through the two
// keys of a statement in exactly the form we wrote; the file's SQL is never run.
#include "nonpolling_fixture.h"

namespace gw::inboxkeeper::test {
namespace {

using Results = NonpollingFixture;

const std::string NUL(1, '\0');

TEST_F(Results, OnlyTheExactStatementFormDeletesTheBatch) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: the file is missing
        bool deleted;
    };
    const std::string exact = "delete from  undelivered where msg_key>='1' AND msg_key<='3' ";
    const Case cases[] = {
        {"as written", exact + NUL, true},
        {"without its terminator", exact, true},
        {"missing", std::nullopt, false},
        {"empty", std::string(), false},
        {"other keys, same form", "delete from  undelivered where msg_key>='2' AND msg_key<='2' " + NUL, true},
        {"whole table", "delete from undelivered" + NUL, false},
        {"one blank after from", "delete from undelivered where msg_key>='1' AND msg_key<='3' " + NUL, false},
        {"no trailing blank", "delete from  undelivered where msg_key>='1' AND msg_key<='3'" + NUL, false},
        {"upper case", "DELETE FROM  undelivered where msg_key>='1' AND msg_key<='3' " + NUL, false},
        {"condition appended", exact + "OR 1=1" + NUL, false},
        {"second statement", exact + "; drop table undelivered;" + NUL, false},
        {"quote in a key", "delete from  undelivered where msg_key>='1' OR '1'='1' AND msg_key<='3' " + NUL, false},
        {"leading zero", "delete from  undelivered where msg_key>='01' AND msg_key<='3' " + NUL, false},
        {"plus sign", "delete from  undelivered where msg_key>='+1' AND msg_key<='3' " + NUL, false},
        {"negative key", "delete from  undelivered where msg_key>='-1' AND msg_key<='3' " + NUL, false},
        {"reversed range", "delete from  undelivered where msg_key>='3' AND msg_key<='1' " + NUL, false},
        {"other table", "delete from  inbox where msg_key>='1' AND msg_key<='3' " + NUL, false},
        {"bytes after the terminator", exact + NUL + "junk", false},
        {"huge key", "delete from  undelivered where msg_key>='1' AND msg_key<='99999999999999999999' " + NUL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add(3);
        ASSERT_EQ(keys().front(), 1);  // the table is empty after every round
        nonpolling_deliver_unread(np);
        ASSERT_EQ(received(), hand_over_request());
        ASSERT_TRUE(np.awaiting_result);
        if (!c.content)
            ::unlink(np.at(DELIVERY_UQUERY_FILE).c_str());
        else
            write_root(DELIVERY_UQUERY_FILE, *c.content);
        clear_log();
        set_messages_read(np);
        EXPECT_FALSE(np.awaiting_result);
        const auto left = keys();
        if (c.deleted) {
            EXPECT_LT(left.size(), 3u);
            EXPECT_FALSE(read_root(DELIVERY_UQUERY_FILE));
            EXPECT_TRUE(logged("Non-polling is ready for next delivery."));
        } else {
            EXPECT_EQ(left.size(), 3u);
            EXPECT_TRUE(logged(c.content ? "Error reading UQuery file." : "Error opening UQuery file."));
            EXPECT_FALSE(logged("Non-polling is ready for next delivery."));
        }
        // Whatever is left goes again at the next trigger.
        if (!left.empty()) {
            nonpolling_deliver_unread(np);
            ASSERT_EQ(received(), hand_over_request());
            EXPECT_EQ(count_of(body(), "<MessageNotification>"), left.size());
            set_messages_read(np);
        }
        ASSERT_TRUE(keys().empty());
    }
}

TEST_F(Results, ASuccessDeletesOnlyTheKeysOfItsBatch) {
    add(2);
    nonpolling_deliver_unread(np);
    ASSERT_EQ(received(), hand_over_request());
    add(3);  // arrive while the batch is out, each a trigger
    nonpolling_deliver_unread(np);
    EXPECT_TRUE(logged("Non-Polling Message Delivery still being sent by Postrelay."));
    EXPECT_FALSE(received());
    set_messages_read(np);
    EXPECT_EQ(keys(), (std::vector<long long>{3, 4, 5}));
    // The arrivals asked for more, so the success starts their batch.
    ASSERT_EQ(received(), hand_over_request());
    EXPECT_EQ(count_of(body(), "<MessageNotification>"), 3u);
}

TEST_F(Results, AFailureKeepsTheEntriesForTheNextTrigger) {
    add(2);
    nonpolling_deliver_unread(np);
    ASSERT_EQ(received(), hand_over_request());
    nonpolling_message_failure(np);
    EXPECT_TRUE(logged("recvlivelog: Failed to send non-polling message. Will attempt to resend later."));
    EXPECT_FALSE(np.awaiting_result);
    EXPECT_FALSE(received());  // nothing retried at once
    EXPECT_EQ(keys().size(), 2u);
    nonpolling_deliver_unread(np);
    ASSERT_EQ(received(), hand_over_request());
    EXPECT_EQ(count_of(body(), "<MessageNotification>"), 2u);
}

TEST_F(Results, ALateResultAfterTheTimeOutSettlesNotTheBatchNowOut) {
    configure("status=enable\nprotocol=1\n", "max_msgs=0\n");
    add(1);
    nonpolling_deliver_unread(np);  // batch A: key 1
    ASSERT_EQ(received(), hand_over_request());
    add(2);
    clock_after_hand_over(301);
    nonpolling_deliver_unread(np);  // A given up; batch B: keys 1 to 3
    ASSERT_EQ(received(), hand_over_request());
    ASSERT_EQ(count_of(body(), "<MessageNotification>"), 3u);

    // A's posting carried key 1 only; B's uquery file names keys 1 to 3.
    validate_req_from_postrelay(np, std::string(NP_DELIVERY_SUCCESS) + '\0');
    EXPECT_EQ(keys(), (std::vector<long long>{1, 2, 3}));
    EXPECT_TRUE(np.awaiting_result);
    EXPECT_TRUE(logged("Result of a timed-out delivery ignored: [np_delivery_success]"));
    // B's own result settles B.
    validate_req_from_postrelay(np, std::string(NP_DELIVERY_SUCCESS) + '\0');
    EXPECT_TRUE(keys().empty());
    EXPECT_FALSE(np.awaiting_result);

    // The same for a late failure: B is still out, then its success counts.
    add(1);
    nonpolling_deliver_unread(np);
    ASSERT_EQ(received(), hand_over_request());
    clock_after_hand_over(301);
    nonpolling_deliver_unread(np);
    ASSERT_EQ(received(), hand_over_request());
    validate_req_from_postrelay(np, std::string(NP_DELIVERY_FAILED) + '\0');
    EXPECT_TRUE(np.awaiting_result);
    validate_req_from_postrelay(np, std::string(NP_DELIVERY_SUCCESS) + '\0');
    EXPECT_TRUE(keys().empty());
}

}  // namespace
}  // namespace gw::inboxkeeper::test
