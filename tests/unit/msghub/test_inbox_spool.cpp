// Received records the inbox refused: kept under /var/Jobs, handed over
// oldest first once it takes them again, across a server restart.
#include <chrono>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

#include "byteorder.h"
#include "hub_fixture.h"
#include "inbox_spool.h"

namespace gw::msghub {
namespace {

using ::testing::ElementsAreArray;

std::string received(int n) { return "SMSG0^|^+49" + std::to_string(n) + "^|^15/12/31^|^23:59:58^|^text " + std::to_string(n) + "^|^0^|^"; }

class InboxSpoolTest : public test::HubFixture {
protected:
    void TearDown() override {
        if (inbox >= 0) ::close(inbox);
        HubFixture::TearDown();
    }
    std::string inbox_path() const { return path(INBOXSQL_PEER_PATH); }
    void inbox_up() { inbox = test::bound_unix(inbox_path()); }
    // The inbox was killed: its socket file stays, nobody reads it.
    void inbox_killed() {
        ::close(inbox);
        inbox = -1;
    }
    // Every record the inbox got, each checked for its typed header.
    std::vector<std::string> inbox_records() {
        std::vector<std::string> out;
        while (true) {
            const std::string header = test::receive(inbox);
            if (header == "<none>") return out;
            EXPECT_EQ(header.size(), 8u);
            const std::string body = test::receive(inbox);
            EXPECT_EQ(get_i32(reinterpret_cast<const unsigned char*>(header.data())), 1);
            EXPECT_EQ(get_i32(reinterpret_cast<const unsigned char*>(header.data()) + 4),
                      static_cast<std::int32_t>(body.size()));
            EXPECT_EQ(body.back(), '\0');
            out.push_back(body.substr(0, body.size() - 1));
        }
    }
    std::size_t kept_files() const {
        std::size_t n = 0;
        if (!std::filesystem::exists(path(INBOX_SPOOL_DIR))) return 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path(INBOX_SPOOL_DIR))) ++n;
        return n;
    }
    // One loop pass that returns at once: the driver socket holds a
    // datagram ("P_JB", with nothing stored to hand out).
    void loop_pass() {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
        ASSERT_EQ(::send(pair[1], "P_JB", 4, 0), 4);
        hub->readfd = pair[0];
        EXPECT_EQ(select_pass(*hub), 0);
        hub->readfd = -1;
        ::close(pair[0]);
        ::close(pair[1]);
    }

    // The inbox reads what it got, goes on, and so has stored it.
    void inbox_settles() {
        loop_pass();
        clock.advance_seconds(INBOX_SETTLE_SECONDS);
        loop_pass();
        EXPECT_TRUE(hub->inbox_spool.unsettled.empty());
    }
    // Killed and started again: a new socket file.
    void inbox_restarted() {
        if (inbox >= 0) inbox_killed();
        ::unlink(inbox_path().c_str());
        inbox_up();
    }

    int inbox = -1;
};

TEST_F(InboxSpoolTest, RefusedRecordsAreKeptAndGoFirstOnceTheInboxIsBack) {
    // Never started (no socket file), and killed (a socket file nobody reads).
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "not started");
        if (killed) {
            inbox_up();
            inbox_killed();
        }
        for (int i = 1; i <= 3; ++i) handle_driver_message(*hub, received(i));
        EXPECT_EQ(kept_files(), 3u);
        EXPECT_EQ(hub->inbox_spool.records.size(), 3u);

        inbox_up();
        handle_driver_message(*hub, received(4));  // must not overtake the kept ones
        EXPECT_THAT(inbox_records(), ElementsAreArray({received(1), received(2), received(3), received(4)}));
        EXPECT_EQ(kept_files(), 0u);
        inbox_settles();
        inbox_killed();
        ::unlink(inbox_path().c_str());
    }
}

TEST_F(InboxSpoolTest, LoopPassHandsOverWhatWasKept) {
    handle_driver_message(*hub, received(1));
    handle_driver_message(*hub, received(2));
    loop_pass();  // still refused: nothing lost
    EXPECT_EQ(kept_files(), 2u);
    inbox_up();
    loop_pass();
    EXPECT_THAT(inbox_records(), ElementsAreArray({received(1), received(2)}));
    EXPECT_EQ(kept_files(), 0u);
}

// A record the inbox took but may not have stored (still queued, or read
// just before it died) goes again to the inbox started after it.
TEST_F(InboxSpoolTest, RecordsTheRestartedInboxMayNotHaveStoredGoAgain) {
    struct Case {
        const char* name;
        bool read;         // the inbox read the records before it died
        int alive_after;   // seconds it went on after that
        int away;          // seconds between its death and the new one
        bool again;        // the new inbox gets them again
    } cases[] = {
        {"queued, never read", false, 60, 0, true},
        {"read, killed at once", true, 0, 0, true},
        {"read, away long", true, 0, 120, true},
        {"read, then went on", true, static_cast<int>(INBOX_SETTLE_SECONDS), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inbox_restarted();
        handle_driver_message(*hub, received(1));
        handle_driver_message(*hub, received(2));
        if (c.read) {
            EXPECT_EQ(inbox_records().size(), 2u);
        }
        loop_pass();
        clock.advance_seconds(c.alive_after);
        loop_pass();
        inbox_killed();
        clock.advance_seconds(c.away);
        loop_pass();  // dead, same socket file: nothing settles, nothing goes
        inbox_restarted();
        handle_driver_message(*hub, received(3));  // queues behind what is owed
        const std::vector<std::string> again{received(1), received(2), received(3)};
        const std::vector<std::string> only{received(3)};
        EXPECT_THAT(inbox_records(), ElementsAreArray(c.again ? again : only));
        EXPECT_EQ(kept_files(), 0u);
        inbox_settles();
    }
}

// A restart found on a loop pass, with nothing new arriving, resends too;
// an inbox that refuses again keeps what is owed in order.
TEST_F(InboxSpoolTest, OwedRecordsWaitForTheNextInbox) {
    inbox_up();
    handle_driver_message(*hub, received(1));
    inbox_restarted();
    inbox_killed();  // restarted and killed before it read anything
    loop_pass();
    handle_driver_message(*hub, received(2));
    EXPECT_EQ(kept_files(), 1u);
    EXPECT_EQ(hub->inbox_spool.owed.size(), 1u);
    inbox_restarted();
    loop_pass();
    EXPECT_THAT(inbox_records(), ElementsAreArray({received(1), received(2)}));
    inbox_settles();
}

TEST_F(InboxSpoolTest, KeptRecordsOutliveARestart) {
    handle_driver_message(*hub, received(1));
    handle_driver_message(*hub, received(2));
    // A write the crash cut short never became a record.
    test::HubFixture::dir.write("var/Jobs/inbox_spool/tmp.Ab12Cd", "SMSG0^|^half");
    make_hub();
    inbox_up();
    loop_pass();
    EXPECT_THAT(inbox_records(), ElementsAreArray({received(1), received(2)}));
    EXPECT_EQ(kept_files(), 0u);
    // Numbering goes on from what the directory held.
    inbox_killed();
    handle_driver_message(*hub, received(3));
    EXPECT_EQ(kept_files(), 1u);
}

TEST_F(InboxSpoolTest, TheSpoolIsBounded) {
    for (std::size_t i = 0; i < INBOX_SPOOL_MAX; ++i)
        ASSERT_EQ(inbox_spool_deliver(*hub, received(static_cast<int>(i))), 0);
    EXPECT_EQ(inbox_spool_deliver(*hub, received(-1)), -1);
    EXPECT_EQ(kept_files(), INBOX_SPOOL_MAX);
    inbox_up();
    // More datagrams than the socket queues: the inbox reads as they come.
    std::vector<std::string> got;
    std::thread reader([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (got.size() < INBOX_SPOOL_MAX && std::chrono::steady_clock::now() < give_up) {
            const auto some = inbox_records();
            got.insert(got.end(), some.begin(), some.end());
        }
    });
    EXPECT_EQ(inbox_spool_flush(*hub), 0u);
    reader.join();
    ASSERT_EQ(got.size(), INBOX_SPOOL_MAX);
    EXPECT_EQ(got.front(), received(0));
    EXPECT_EQ(got.back(), received(static_cast<int>(INBOX_SPOOL_MAX) - 1));
}

}  // namespace
}  // namespace gw::msghub
