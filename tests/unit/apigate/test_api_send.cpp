/*
 * Runs Sender against a fake msghub on a loopback port and checks what a submit returns and leaves
 * behind. submit makes a record in the status file, writes the request file under var/tmp and
 * sends its path to the hub. The outcome then depends on the reply, on the status the hub recorded
 * and on what became of the file. The path in the payload lacks the root prefix, so the fake hub
 * has to add it before touching the file.
 */
#include "api_send.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <sys/stat.h>

#include "fake_hub.h"
#include "file_text.h"
#include "loopback_udp.h"
#include "temp_dir.h"

namespace gw::apigate {
namespace {

namespace fs = std::filesystem;
using Kind = SendOutcome::Kind;
using test::FakeHub;
using test::HubAnswer;

constexpr std::time_t NOW = 1800000000;
constexpr int SHORT_TIMEOUT_MS = 300;
// The number list is 8 bytes long: 5 for +4912 and 3 for its separator.
const std::string TEXT = "api)|(0)|(5)|(hello)|(NUMBER:8:+4912^|^)|(NAME::)|(GROUP::";

// The temporary directory as a root prefix (no trailing slash).
std::string root_of(const test::TempDir& dir) {
    std::string r = dir.file("");
    r.pop_back();
    return r;
}

using gw::test::read_file;

// What the fake msghub does with the request file named in the payload.
enum class File { keep, take, replace };

// One scenario: the first fields say what the hub does, the rest what must be seen afterwards.
// With records unset the hub writes no status, so the expected one is Sender's own.
struct Row {
    const char* name;
    std::optional<std::string> reply;  // nullopt: no answer
    File file;
    std::optional<int> records;  // the status msghub records
    Kind kind;
    int status;  // in the status file afterwards
    int http;    // 0 for an accepted request
    const char* code;
    bool file_left;  // a file is still at the request path afterwards
    const char* says = "";
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class SendOutcomes : public ::testing::TestWithParam<Row> {};

// With no answer and no recorded status, the file decides. Still in place, it was not taken:
// status 4 and "was not sent". Gone, it may be in work: the status stays 1000 and the message says
// it may still be sent. In the replace row something does exist at the path, but it is the hub's
// new file, so Sender must not take it for its own or delete it. A recorded status counts even
// without an answer, as the last row shows.
TEST_P(SendOutcomes, FollowWhatMsghubDidAndRecorded) {
    const Row& row = GetParam();
    test::TempDir root;
    fs::create_directories(root.file("var/tmp"));
    fs::create_directories(root.file("var/config"));
    ApiStatusFile status(root.file("var/config/api_stat.st"));
    FakeHub hub(root_of(root));
    const std::string prefix = SEND_API_COMMAND;
    hub.script([&](const std::string& payload) {
        if (payload.rfind(prefix, 0) != 0) return test::answer("ERROR");
        const std::string path = root_of(root) + payload.substr(prefix.size());
        HubAnswer a = test::answer(row.reply);
        // path is a local of the script callback, so the action takes a copy that stays valid
        // after the callback returns.
        a.action = [&status, path, row] {
            if (row.file == File::take) fs::remove(path);
            if (row.file == File::replace) {  // moved away, its path reused for the job request
                fs::rename(path, path + ".moved");
                std::ofstream(path) << "job";
            }
            // The status file is new in each run, so the record to mark has id 1.
            if (row.records) status.mark(1, *row.records, NOW);
        };
        return a;
    });
    HubLink link(hub.port(), SHORT_TIMEOUT_MS);
    Sender sender(link, status, root_of(root));

    const SendOutcome o = sender.submit(TEXT, 3, NOW);
    EXPECT_EQ(o.kind, row.kind);
    EXPECT_EQ(o.id, 1u);
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(status.read(1)->status, row.status);
    EXPECT_EQ(o.error.http_status, row.http ? row.http : 400);  // untouched when accepted
    EXPECT_EQ(o.error.code, row.code);
    // An empty says is found in any string, so this check bites just in the rows that set one.
    EXPECT_NE(o.error.message.find(row.says), std::string::npos) << o.error.message;

    // Exactly one datagram is expected even when no answer comes, so a timeout must not lead to a
    // second send. The assertion also guards the index below.
    ASSERT_EQ(hub.payloads().size(), 1u);
    const std::string seen_path = hub.payloads()[0].substr(prefix.size());
    EXPECT_EQ(seen_path.rfind("/var/tmp/api", 0), 0u) << seen_path;
    // The name ends in the id first and the priority last, here 1 and 3.
    EXPECT_EQ(seen_path.substr(seen_path.size() - 6), "-1-0-3");
    EXPECT_EQ(fs::exists(root_of(root) + seen_path), row.file_left);
    if (row.file == File::replace) {
        EXPECT_EQ(read_file(root_of(root) + seen_path), "job");
    }
    // Nothing of ours is left beside it.
    for (const auto& e : fs::directory_iterator(root.file("var/tmp")))
        EXPECT_TRUE(e.path().string().ends_with("-1-0-3") || e.path().string().ends_with(".moved")) << e.path();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SendOutcomes,
    ::testing::Values(
        Row{"stored", "OK", File::take, std::nullopt, Kind::queued, 1000, 0, "", false},
        Row{"store_full", "OK", File::take, 608, Kind::refused, 608, 503, "unavailable", false, "job store is full"},
        Row{"store_refused_file", "OK", File::take, 4, Kind::refused, 4, 500, "not_accepted", false},
        Row{"stored_then_dispatched", "OK", File::take, 2, Kind::dispatched, 2, 0, "", false},
        Row{"dispatched", "", File::take, 2, Kind::dispatched, 2, 0, "", false},
        Row{"dispatched_and_sent", "", File::take, 0, Kind::dispatched, 0, 0, "", false},
        Row{"unknown_recipient", "", File::take, 606, Kind::refused, 606, 422, "unknown_recipient", false},
        Row{"malformed_file", "", File::take, 4, Kind::refused, 4, 500, "not_accepted", false},
        Row{"path_refused", "", File::keep, std::nullopt, Kind::dropped, 4, 500, "not_accepted", false},
        Row{"odd_reply", "ERROR", File::keep, std::nullopt, Kind::dropped, 4, 500, "not_accepted", false},
        Row{"no_answer_untouched", std::nullopt, File::keep, std::nullopt, Kind::unavailable, 4, 503, "unavailable",
            false, "was not sent"},
        Row{"no_answer_taken", std::nullopt, File::take, std::nullopt, Kind::unavailable, 1000, 503, "unavailable",
            false, "may still be sent"},
        Row{"no_answer_in_work", std::nullopt, File::replace, std::nullopt, Kind::unavailable, 1000, 503,
            "unavailable", true, "may still be sent"},
        Row{"no_answer_but_dispatched", std::nullopt, File::take, 2, Kind::dispatched, 2, 0, "", false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Sender, WritesTheRequestFileForMsghubOnly) {
    test::TempDir root;
    fs::create_directories(root.file("var/tmp"));
    ApiStatusFile status(root.file("api_stat.st"));
    FakeHub hub;
    std::mutex seen;  // written by the hub's thread
    std::string content;
    mode_t mode = 0;
    hub.script([&](const std::string& payload) {
        std::lock_guard lock(seen);
        const std::string path = root_of(root) + payload.substr(std::string(SEND_API_COMMAND).size());
        content = read_file(path);
        struct stat st{};
        ::stat(path.c_str(), &st);
        // The mask drops the file type bits that st_mode also holds.
        mode = st.st_mode & 0777;
        fs::remove(path);
        return test::answer("OK");
    });
    HubLink link(hub.port());
    Sender sender(link, status, root_of(root));
    EXPECT_EQ(sender.submit(TEXT, 2, NOW).kind, Kind::queued);
    EXPECT_EQ(sender.submit(TEXT, 1, NOW).id, 2u);
    // The lock is taken after both submits have returned. Held during a submit, it would block the
    // hub's thread, which needs it to answer. content and mode are those of the second request,
    // which overwrote the first.
    std::lock_guard lock(seen);
    EXPECT_EQ(content, TEXT);
    EXPECT_EQ(mode, 0600u);
    EXPECT_EQ(hub.payloads()[1].substr(hub.payloads()[1].size() - 6), "-2-0-1");
}

TEST(Sender, NobodyListeningLeavesNothingBehind) {
    test::TempDir root;
    fs::create_directories(root.file("var/tmp"));
    ApiStatusFile status(root.file("api_stat.st"));
    // Binding a port and closing the socket at once gives a port number with no listener behind
    // it.
    int port = 0;
    ::close(test::bound_udp(port));
    HubLink link(port, 20000);
    Sender sender(link, status, root_of(root));
    const SendOutcome o = sender.submit(TEXT, 2, NOW);
    EXPECT_EQ(o.kind, Kind::unavailable);
    EXPECT_EQ(o.error.http_status, 503);
    // The record outlives the failed send and ends at 4, the same status as a file left untouched.
    EXPECT_EQ(status.read(o.id)->status, 4);
    EXPECT_TRUE(fs::is_empty(root.file("var/tmp")));
}

TEST(Sender, RefusesWhatMsghubWouldDropBeforeMakingARecord) {
    test::TempDir root;
    ApiStatusFile status(root.file("api_stat.st"));
    // No hub runs here and var/tmp does not exist, since both requests must be refused before a
    // file is written or a datagram sent.
    HubLink link(1, SHORT_TIMEOUT_MS);
    Sender sender(link, status, root_of(root));
    EXPECT_EQ(sender.submit(std::string(MAX_REQUEST_FILE + 1, 'x'), 2, NOW).error.code, "text_too_long");
    EXPECT_EQ(sender.submit(TEXT, 4, NOW).kind, Kind::refused);
    // The status file was not even created, so a request refused this early uses up no id.
    EXPECT_FALSE(fs::exists(status.path()));
}

}  // namespace
}  // namespace gw::apigate
