// Non-polling delivery: the undelivered table, the batches handed to
// postrelay, its results and the bodies the customer's server parses.
#include <algorithm>
#include <tuple>

#include "nonpolling_fixture.h"
#include "parsing.h"

namespace gw::inboxkeeper::test {
namespace {

// The undelivered table: bound values, the size limit and clearing.
using Table = NonpollingFixture;

struct Row {
    long long key;
    std::string date, time;
};

TEST_F(Table, OverTheLimitExactlyTheOldestTenthGoesAndTheFileShrinks) {
    // Dates and times out of insertion order, many rows sharing a time of
    // day and some sharing date and time: age is iDate, iTime, then msg_key.
    std::vector<Row> rows;
    const std::string db_path = np.at(UNDELIVERED_DB);
    const std::string text(300, 't');
    long long key = 0;
    while (file_size(db_path.c_str()) < UNDELIVERED_SIZE_LIMIT) {
        ASSERT_TRUE(exec(np.undelivered.get(), "begin"));
        for (int i = 0; i < 100; ++i, ++key) {
            char date[16], time[16];
            std::snprintf(date, sizeof date, "26/%02lld/%02lld", 12 - key % 5, 28 - (key * 7) % 27);
            std::snprintf(time, sizeof time, "10:%02lld:00", (key * 13) % 4);
            Statement insert(np.undelivered.get(),
                             "insert into undelivered (modem_index,number,iDate,iTime,sms_txt,status,enc_type) "
                             "values (1,'+4915112345',?,?,?,'1',0)");
            insert.bind(1, std::string_view(date)).bind(2, std::string_view(time)).bind(3, text);
            ASSERT_EQ(insert.step(), SQLITE_DONE);
            rows.push_back({key + 1, date, time});
        }
        ASSERT_TRUE(exec(np.undelivered.get(), "commit"));
    }
    const std::size_t k = rows.size() / 10;
    std::vector<Row> by_age = rows;
    std::sort(by_age.begin(), by_age.end(), [](const Row& a, const Row& b) {
        return std::tie(a.date, a.time, a.key) < std::tie(b.date, b.time, b.key);
    });
    std::vector<long long> expected;
    for (std::size_t i = k; i < by_age.size(); ++i) expected.push_back(by_age[i].key);
    std::sort(expected.begin(), expected.end());

    ASSERT_TRUE(undelivered_table_insert(np, 1, "+4915199999", "26/12/31", "23:59:59", "new", 0));
    EXPECT_TRUE(logged("Undelivered Table too large, deleting oldest entries."));
    // The new entry may take a freed key: compare the old entries by key.
    std::vector<long long> left;
    Statement old(np.undelivered.get(), "select msg_key from undelivered where sms_txt<>'new' order by msg_key");
    while (old.step() == SQLITE_ROW) left.push_back(old.column_int(0));
    EXPECT_EQ(left, expected);
    EXPECT_EQ(keys().size(), expected.size() + 1);
    EXPECT_LT(file_size(db_path.c_str()), UNDELIVERED_SIZE_LIMIT);

    // Below the limit again: the next insert deletes nothing.
    clear_log();
    ASSERT_TRUE(undelivered_table_insert(np, 1, "+4915199999", "26/12/31", "23:59:59", "newer", 0));
    EXPECT_FALSE(logged("Undelivered Table too large"));
    EXPECT_EQ(keys().size(), expected.size() + 2);
}

TEST_F(Table, ValuesAreStoredAsGivenAndSurviveARestart) {
    ASSERT_TRUE(undelivered_table_insert(np, 2, "+49'1\"5", "26/12/21", "10:00:00", "it's '); drop table undelivered; --", 2));
    undelivered_table_close(np);
    clear_log();
    ASSERT_EQ(undelivered_table_init(np), 1);
    EXPECT_TRUE(logged("Opening existing Undelivered Table file"));
    Statement s(np.undelivered.get(), "select modem_index, number, iDate, iTime, sms_txt, status, enc_type from undelivered");
    ASSERT_EQ(s.step(), SQLITE_ROW);
    EXPECT_EQ(s.column_int(0), 2);
    EXPECT_EQ(s.column_text(1), "+49'1\"5");
    EXPECT_EQ(s.column_text(2), "26/12/21");
    EXPECT_EQ(s.column_text(3), "10:00:00");
    EXPECT_EQ(s.column_text(4), "it's '); drop table undelivered; --");
    EXPECT_EQ(s.column_text(5), "1");
    EXPECT_EQ(s.column_int(6), 2);
    EXPECT_EQ(s.step(), SQLITE_DONE);
    EXPECT_FALSE(np.awaiting_result);
}

TEST_F(Table, ANewTableIsCreatedAndAnUnopenableOneFails) {
    NonpollingState fresh;
    fresh.root = dir_.file("fresh");
    std::filesystem::create_directories(fresh.root + "/var/Inbox");
    ASSERT_EQ(undelivered_table_init(fresh), 1);
    EXPECT_TRUE(logged("Creating Undelivered Table file"));
    EXPECT_EQ(undelivered_table_get_count(fresh), 0);

    NonpollingState nowhere;
    nowhere.root = dir_.file("missing");
    EXPECT_EQ(undelivered_table_init(nowhere), 0);
    EXPECT_TRUE(logged("Can't open database: "));
}

TEST_F(Table, ClearingRemovesOneModemsEntriesOnly) {
    for (int modem : {1, 2, 1, 2}) ASSERT_TRUE(undelivered_table_insert(np, modem, "+49", "26/12/21", "10:00:00", "x", 0));
    clear_unread_table(np, "1' OR '1'='1");
    EXPECT_EQ(keys().size(), 4u);
    clear_unread_table(np, std::string("2") + '\0');
    EXPECT_TRUE(logged("debug: nonpolling_recv_api: clear_unread_table: Clearing Undelivered Table."));
    EXPECT_EQ(keys(), (std::vector<long long>{1, 3}));
    clear_unread_table(np, "1");
    EXPECT_TRUE(keys().empty());
}

// Batches: their size, what starts the next one, the time-out and the
// states in which nothing may be handed over.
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

// "np_delivery_success": the batch leaves the table only through the two
// keys of a statement in exactly the form we wrote; the file's SQL is never run.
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

// The bodies postrelay sends unchanged (TCP) or form-encoded (HTTP): what
// the customer's server parses, byte for byte.
using Bodies = NonpollingFixture;

struct BodyCase {
    const char* name;
    const char* conf;
    const char* target;
    bool sim_number;
    const char* expected;
};

// Entries: +4915112345 "Hello" (enc 1), +4915154321 "Bye" (enc 2).
const BodyCase body_cases[] = {
    {"http_plain_one_entry", "status=enable\nprotocol=1\n", "max_msgs=1\n", false,
     "XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
     "<Response>\r\n"
     "<MessageNotification>\r\n"
     "<ModemNumber>1</ModemNumber>\r\n"
     "<SenderNumber>+4915112345</SenderNumber>\r\n"
     "<Date>26/12/21</Date>\r\n"
     "<Time>10:00:00</Time>\r\n"
     "<Message>Hello</Message>\r\n"
     "</MessageNotification>\r\n"
     "</Response>"},
    {"http_everything_on", "status=enable\nprotocol=1\n",
     "max_msgs=5\nauthentication=1\nusername=alice\npassword=s3cret\nsend-enc=1\nsend_msgindex=1\n", true,
     "username=alice&password=s3cret&XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
     "<Response>\r\n"
     "<Msg_Count>2</Msg_Count>\r\n"
     "<MessageNotification>\r\n"
     "<Message_Index>1</Message_Index>\r\n"
     "<ModemNumber>1:+4917099887766</ModemNumber>\r\n"
     "<SenderNumber>+4915112345</SenderNumber>\r\n"
     "<Date>26/12/21</Date>\r\n"
     "<Time>10:00:00</Time>\r\n"
     "<EncodingFlag>Extended%20ASCII</EncodingFlag>\r\n"
     "<Message>Hello</Message>\r\n"
     "</MessageNotification>\r\n"
     "<MessageNotification>\r\n"
     "<Message_Index>2</Message_Index>\r\n"
     "<ModemNumber>1:+4917099887766</ModemNumber>\r\n"
     "<SenderNumber>+4915154321</SenderNumber>\r\n"
     "<Date>26/12/21</Date>\r\n"
     "<Time>10:00:01</Time>\r\n"
     "<EncodingFlag>Unicode</EncodingFlag>\r\n"
     "<Message>Bye</Message>\r\n"
     "</MessageNotification>\r\n"
     "</Response>"},
    {"http_index_off_encoding_on", "status=enable\n", "max_msgs=5\nsend-enc=1\nsend_msgindex=0\nauthentication=0\n",
     false,
     "XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
     "<Response>\r\n"
     "<MessageNotification>\r\n"
     "<ModemNumber>1</ModemNumber>\r\n"
     "<SenderNumber>+4915112345</SenderNumber>\r\n"
     "<Date>26/12/21</Date>\r\n"
     "<Time>10:00:00</Time>\r\n"
     "<EncodingFlag>Extended%20ASCII</EncodingFlag>\r\n"
     "<Message>Hello</Message>\r\n"
     "</MessageNotification>\r\n"
     "<MessageNotification>\r\n"
     "<ModemNumber>1</ModemNumber>\r\n"
     "<SenderNumber>+4915154321</SenderNumber>\r\n"
     "<Date>26/12/21</Date>\r\n"
     "<Time>10:00:01</Time>\r\n"
     "<EncodingFlag>Unicode</EncodingFlag>\r\n"
     "<Message>Bye</Message>\r\n"
     "</MessageNotification>\r\n"
     "</Response>"},
    {"tcp_plain_one_entry", "status=enable\nprotocol=0\n", "max_msgs=1\n", false,
     "\r\n"
     "1\r\n+4915112345\r\n26/12/21\r\n10:00:00\r\nHello\r\n"},
    {"tcp_everything_on", "status=enable\nprotocol=0\n",
     "max_msgs=0\nauthentication=1\nusername=alice\npassword=s3cret\nsend-enc=1\nsend_msgindex=1\n", true,
     "alice\r\ns3cret\r\n"
     "Msg_Count: 2\r\n"
     "Msg_Index_1\r\n1:+4917099887766\r\n+4915112345\r\n26/12/21\r\n10:00:00\r\nExtended ASCII\r\nHello\r\n"
     "Msg_Index_2\r\n1:+4917099887766\r\n+4915154321\r\n26/12/21\r\n10:00:01\r\nUnicode\r\nBye\r\n"},
};

class BodyTable : public NonpollingFixture, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyTable, ByteForByteAsStated) {
    const BodyCase& c = GetParam();
    configure(c.conf, c.target);
    if (c.sim_number) write_root("/var/config/mdm0_initstrings", "initstring=ATE0\nsim_number=+4917099887766\n");
    ASSERT_TRUE(undelivered_table_insert(np, 1, "+4915112345", "26/12/21", "10:00:00", "Hello", 1));
    ASSERT_TRUE(undelivered_table_insert(np, 1, "+4915154321", "26/12/21", "10:00:01", "Bye", 2));
    nonpolling_deliver_unread(np);
    ASSERT_EQ(received(), hand_over_request());
    EXPECT_EQ(body(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Bodies, BodyTable, ::testing::ValuesIn(body_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Bodies, MarkupInATextIsEscapedForHttpOnly) {
    const std::string text = "a<b & \"c\" 'd' >e";
    for (const auto& [conf, expected] : {std::pair{"status=enable\nprotocol=1\n",
                                                   "<Message>a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt;e</Message>"},
                                         std::pair{"status=enable\nprotocol=0\n", "\r\na<b & \"c\" 'd' >e\r\n"}}) {
        SCOPED_TRACE(conf);
        configure(conf);
        ASSERT_TRUE(undelivered_table_insert(np, 1, "+4915112345", "26/12/21", "10:00:00", text, 0));
        nonpolling_deliver_unread(np);
        ASSERT_EQ(received(), hand_over_request());
        EXPECT_NE(body().find(expected), std::string::npos) << body();
        set_messages_read(np);
    }
    EXPECT_TRUE(keys().empty());
}

TEST_F(Bodies, FullModemNumber) {
    struct Case {
        const char* index;
        const char* file;  // nullptr: no settings file
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"1", "sim_number=+4917012345\n", "1:+4917012345"},
        {"1", "initstring=AT\nsim_number 0170123\n", "1:0170123"},
        {"1", "sim_number=123\n", "1"},  // three characters are not a number
        {"1", "sim_number=\n", "1"},
        {"1", nullptr, "1"},
        {"8", nullptr, "8"},
        {"0", nullptr, std::nullopt},
        {"9", nullptr, std::nullopt},
        {"x", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.index) + " " + (c.file ? c.file : "(none)"));
        ::unlink((root_ + "/var/config/mdm0_initstrings").c_str());
        if (c.file) write_root("/var/config/mdm0_initstrings", c.file);
        EXPECT_EQ(get_full_modem_number(np, c.index), c.expected);
    }
    EXPECT_TRUE(logged("Invalid modem_index: 9"));
}

TEST_F(Bodies, CredentialsAreCutToNinetyNineCharacters) {
    configure("status=enable\n", "authentication=1\nusername=" + std::string(120, 'u') + "\npassword=p\n");
    const NonpollingSettings s = read_nonpolling_settings(np);
    EXPECT_EQ(s.username, std::string(99, 'u'));
    EXPECT_EQ(s.password, "p");
    EXPECT_EQ(s.port, "80");
    EXPECT_EQ(s.protocol, 1);
    EXPECT_EQ(s.max_msgs, 1);
    EXPECT_TRUE(logged("Error Reading Send Encoding Type, setting value to disabled."));
    EXPECT_TRUE(logged("Error Reading Send Message Index, setting value to disabled."));
}

// An XML parser nobody here wrote reads the HTTP document back: well formed,
// the count right, every text as received.
TEST_F(Bodies, AnIndependentXmlParserReadsTheTextsBack) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    configure("status=enable\nprotocol=1\n", "max_msgs=3\nsend_msgindex=1\nsend-enc=1\n");
    const std::string text = "<b>&amp; \"q\" 'a' > \xe4\xf6\xfc";  // ISO-8859-1 umlauts
    for (int enc : {0, 1, 2}) ASSERT_TRUE(undelivered_table_insert(np, 1, "+4915112345", "26/12/21", "10:00:00", text, enc));
    nonpolling_deliver_unread(np);
    ASSERT_EQ(received(), hand_over_request());
    const std::string doc = body();
    ASSERT_EQ(doc.rfind("XMLDATA=", 0), 0u);
    write_root("/doc.xml", doc.substr(8));
    write_root("/expected.txt", text);
    const std::string script =
        "import sys, xml.etree.ElementTree as E\n"
        "r = E.parse(sys.argv[1]).getroot()\n"
        "want = open(sys.argv[2], encoding='iso-8859-1').read()\n"
        "texts = [m.text for m in r.iter('Message')]\n"
        "flags = [f.text for f in r.iter('EncodingFlag')]\n"
        "ok = r.tag == 'Response' and r.find('Msg_Count').text == '3' and texts == [want] * 3\n"
        "ok = ok and flags == ['ASCII', 'Extended%20ASCII', 'Unicode']\n"
        "sys.exit(0 if ok else 1)\n";
    write_root("/check.py", script);
    const std::string command = "/usr/bin/python3 " + root_ + "/check.py " + root_ + "/doc.xml " + root_ + "/expected.txt";
    EXPECT_EQ(std::system(command.c_str()), 0) << doc;
}

}  // namespace
}  // namespace gw::inboxkeeper::test
