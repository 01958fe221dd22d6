// Batches: their size, what starts the next one, the time-out and the
// states in which nothing may be handed over.
#include "nonpolling_fixture.h"

namespace gw::inboxkeeper::test {
namespace {

using Batches = NonpollingFixture;

std::string first_message(const std::string& body) {
    const auto at = body.find("<Message>");
    if (at == std::string::npos) return {};
    return body.substr(at + 9, body.find("</Message>", at) - at - 9);
}

TEST_F(Batches, OneHundredTwentyEntriesGoAsFiftyFiftyTwentyEachStartedByTheLastSuccess) {
    add(120);
    nonpolling_deliver_unread(np);

    const std::vector<std::size_t> sizes = {50, 50, 20};
    const std::vector<std::string> firsts = {"message 1", "message 51", "message 101"};
    long long first_key = 1;
    for (std::size_t batch = 0; batch < sizes.size(); ++batch) {
        SCOPED_TRACE(batch);
        ASSERT_EQ(received(), hand_over_request());
        EXPECT_FALSE(received());  // one batch out at a time
        EXPECT_TRUE(np.awaiting_result);
        const std::string text = body();
        EXPECT_EQ(count_of(text, "<MessageNotification>"), sizes[batch]);
        EXPECT_EQ(first_message(text), firsts[batch]);
        const long long last_key = first_key + static_cast<long long>(sizes[batch]) - 1;
        EXPECT_EQ(read_root(DELIVERY_UQUERY_FILE),
                  "delete from  undelivered where msg_key>='" + std::to_string(first_key) + "' AND msg_key<='" +
                      std::to_string(last_key) + "' " + std::string(1, '\0'));
        // A trigger while the batch is out adds nothing.
        nonpolling_deliver_unread(np);
        EXPECT_FALSE(received());
        validate_req_from_postrelay(np, std::string("np_delivery_success") + '\0');
        first_key = last_key + 1;
    }
    EXPECT_TRUE(keys().empty());
    EXPECT_FALSE(received());
    EXPECT_FALSE(np.awaiting_result);
    EXPECT_FALSE(read_root(DELIVERY_UQUERY_FILE));
}

TEST_F(Batches, WithoutMaxMsgsEachBatchCarriesOneEntry) {
    configure("status=enable\n", "hostname=example\n");
    add(3);
    nonpolling_deliver_unread(np);
    EXPECT_TRUE(logged("Error Reading Max Messages Per Post, setting value to 1 for backwards compatibility."));
    for (int batch = 1; batch <= 3; ++batch) {
        SCOPED_TRACE(batch);
        ASSERT_EQ(received(), hand_over_request());
        EXPECT_EQ(count_of(body(), "<MessageNotification>"), 1u);
        EXPECT_EQ(first_message(body()), "message " + std::to_string(batch));
        set_messages_read(np);
    }
    EXPECT_TRUE(keys().empty());
    EXPECT_FALSE(received());
}

TEST_F(Batches, ExactlyMaxMsgsThenSuccessRunsOneEmptyCycle) {
    add(50);
    nonpolling_deliver_unread(np);
    ASSERT_EQ(received(), hand_over_request());
    EXPECT_TRUE(np.more_deliveries);
    clear_log();
    set_messages_read(np);
    EXPECT_TRUE(logged("More deliveries to do..."));
    EXPECT_TRUE(logged("Query done. Entry count: 0"));
    EXPECT_FALSE(received());
    EXPECT_FALSE(read_root(DELIVERY_BODY_FILE));
    EXPECT_FALSE(read_root(DELIVERY_UQUERY_FILE));
    EXPECT_FALSE(np.awaiting_result);
    EXPECT_FALSE(np.more_deliveries);
    EXPECT_TRUE(keys().empty());
}

TEST_F(Batches, OverflowAtEntryFortySendsThirtyNineAndTheNextBatchStartsAtTheFortieth) {
    configure("status=enable\n", "max_msgs=0\nsend_msgindex=1\n");
    // 1200-character texts: by the estimate the 40th entry no longer fits in 56000 bytes.
    for (int i = 1; i <= 45; ++i) {
        char head[8];
        std::snprintf(head, sizeof head, "%04d", i);
        ASSERT_TRUE(undelivered_table_insert(np, 1, "+49151123456", "26/12/21", "10:00:00",
                                             head + std::string(1196, 'x'), 0));
    }
    nonpolling_deliver_unread(np);
    ASSERT_EQ(received(), hand_over_request());
    std::string text = body();
    EXPECT_LE(text.size(), 56000u + 300u);
    EXPECT_EQ(count_of(text, "<MessageNotification>"), 39u);
    EXPECT_NE(text.find("<Msg_Count>39</Msg_Count>\r\n"), std::string::npos);
    EXPECT_NE(text.find("<Message_Index>39</Message_Index>"), std::string::npos);
    EXPECT_EQ(text.find("<Message_Index>40</Message_Index>"), std::string::npos);
    EXPECT_TRUE(logged("Entries string overflow. Entry count: 40"));
    EXPECT_TRUE(logged("Overflow reached. overflow_at_entry: 40"));
    EXPECT_FALSE(logged("Non-polling message [index: 40]"));
    EXPECT_EQ(read_root(DELIVERY_UQUERY_FILE),
              "delete from  undelivered where msg_key>='1' AND msg_key<='39' " + std::string(1, '\0'));
    EXPECT_TRUE(np.more_deliveries);

    set_messages_read(np);
    ASSERT_EQ(received(), hand_over_request());
    text = body();
    EXPECT_EQ(count_of(text, "<MessageNotification>"), 6u);
    EXPECT_NE(text.find("<Msg_Count>6</Msg_Count>"), std::string::npos);
    EXPECT_EQ(first_message(text).substr(0, 4), "0040");
    EXPECT_EQ(keys(), (std::vector<long long>{40, 41, 42, 43, 44, 45}));
    set_messages_read(np);
    EXPECT_TRUE(keys().empty());
}

TEST_F(Batches, StillBeingSentAtOneHundredSecondsFailedAndResentAfterThreeHundredOne) {
    add(2);
    nonpolling_deliver_unread(np);
    ASSERT_EQ(received(), hand_over_request());
    np.more_deliveries = false;

    clock_after_hand_over(100);
    nonpolling_deliver_unread(np);
    EXPECT_TRUE(logged("Non-Polling Message Delivery still being sent by Postrelay."));
    EXPECT_TRUE(np.more_deliveries);
    EXPECT_TRUE(np.awaiting_result);
    EXPECT_FALSE(received());
    EXPECT_FALSE(logged("Non-polling delivery time out."));

    // Exactly 300 seconds is still fresh.
    clock_after_hand_over(300);
    nonpolling_deliver_unread(np);
    EXPECT_FALSE(received());

    clear_log();
    clock_after_hand_over(301);
    nonpolling_deliver_unread(np);
    EXPECT_TRUE(logged("recvlivelog: Non-polling delivery time out."));
    EXPECT_TRUE(logged("recvfaillog: Non-polling delivery time out."));
    EXPECT_TRUE(logged("recvfaillog: Failed to send non-polling message. Will attempt to resend later."));
    ASSERT_EQ(received(), hand_over_request());
    EXPECT_EQ(count_of(body(), "<MessageNotification>"), 2u);
    EXPECT_EQ(first_message(body()), "message 1");
    EXPECT_EQ(keys().size(), 2u);
    EXPECT_TRUE(np.awaiting_result);
}

TEST_F(Batches, PostrelayWithBothFilesGoneIsAFailureAtTheNextTrigger) {
    add(1);
    nonpolling_deliver_unread(np);
    ASSERT_EQ(received(), hand_over_request());
    ::unlink(np.at(DELIVERY_BODY_FILE).c_str());
    ::unlink(np.at(DELIVERY_UQUERY_FILE).c_str());
    nonpolling_deliver_unread(np);
    EXPECT_TRUE(logged("Non-polling delivery failed. Unable to open file."));
    EXPECT_EQ(received(), hand_over_request());
}

TEST_F(Batches, StatusOtherThanEnableAccumulatesAndHandsNothingOver) {
    for (const std::string conf : {"protocol=1\n", "status=disable\n", "status=enable\r\n", "status=enabled\n"}) {
        SCOPED_TRACE(conf);
        configure(conf);
        add(2);
        nonpolling_deliver_unread(np);
        EXPECT_FALSE(received());
        EXPECT_FALSE(read_root(DELIVERY_BODY_FILE));
        EXPECT_FALSE(np.awaiting_result);
    }
    EXPECT_EQ(keys().size(), 8u);
    configure();
    nonpolling_deliver_unread(np);
    EXPECT_EQ(received(), hand_over_request());
    EXPECT_EQ(count_of(body(), "<MessageNotification>"), 8u);
}

TEST_F(Batches, UnreachablePostrelayIsLoggedAndTheEntriesWait) {
    ::close(peer_fd_);
    peer_fd_ = -1;
    ::unlink(np.at(POSTRELAY_PEER_PATH).c_str());
    add(2);
    nonpolling_deliver_unread(np);
    const std::string text = "Failed to send non-polling message to Postrelay. Will attempt to resend later.";
    EXPECT_TRUE(logged("recvlivelog: " + text));
    EXPECT_TRUE(logged("recvfaillog: " + text));
    EXPECT_FALSE(np.awaiting_result);
    EXPECT_EQ(keys().size(), 2u);

    peer_fd_ = bound_datagram_socket(np.at(POSTRELAY_PEER_PATH));
    nonpolling_deliver_unread(np);
    EXPECT_EQ(received(), hand_over_request());
    EXPECT_TRUE(np.awaiting_result);
}

TEST_F(Batches, RequestsFromPostrelay) {
    add(2);
    // The interval postrelay appends is ignored.
    validate_req_from_postrelay(np, std::string("req_sms_data 30") + '\0');
    ASSERT_EQ(received(), hand_over_request());

    validate_req_from_postrelay(np, std::string("np_delivery_failed") + '\0');
    EXPECT_TRUE(logged("debug: nonpolling_recv_api: validate_req_from_postrelay: Received NP_DELIVERY_FAILED"));
    EXPECT_TRUE(logged("recvfaillog: Failed to send non-polling message. Will attempt to resend later."));
    EXPECT_FALSE(np.awaiting_result);
    EXPECT_EQ(keys().size(), 2u);

    for (const char* junk : {"", "req_sms", "np_delivery", "post-sms-modem 3 /etc/passwd]|[", "\xff\xfe"})
        validate_req_from_postrelay(np, junk);
    EXPECT_FALSE(received());
    EXPECT_FALSE(np.awaiting_result);

    validate_req_from_postrelay(np, "req_sms_data");
    ASSERT_EQ(received(), hand_over_request());
    validate_req_from_postrelay(np, "np_delivery_success");
    EXPECT_TRUE(logged("debug: nonpolling_recv_api: validate_req_from_postrelay: Received NP_DELIVERY_SUCCESS"));
    EXPECT_TRUE(keys().empty());
}

TEST_F(Batches, EveryEntryTakenIsLoggedInTheLiveLog) {
    add(2);
    nonpolling_deliver_unread(np);
    std::vector<std::string> live;
    for (const auto& e : sink().entries)
        if (e.text.find("Non-polling message") != std::string::npos) {
            EXPECT_EQ(e.ident, "boa");
            live.push_back(e.text);
        }
    EXPECT_EQ(live, (std::vector<std::string>{
                        "recvlivelog: Non-polling message [index: 1]: 10:00:00, 26/12/21, +49151123456, message 1",
                        "recvlivelog: Non-polling message [index: 2]: 10:00:01, 26/12/21, +49151123456, message 2"}));
}

TEST_F(Batches, ATriggerWhileABatchIsBuiltOnlyAsksForMore) {
    add(1);
    np.in_process = true;
    nonpolling_deliver_unread(np);
    EXPECT_TRUE(logged("Non-Polling Message Delivery already inprocess."));
    EXPECT_TRUE(np.more_deliveries);
    EXPECT_FALSE(received());
}

}  // namespace
}  // namespace gw::inboxkeeper::test
