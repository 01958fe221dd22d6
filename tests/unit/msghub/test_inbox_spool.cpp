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
