/*
 * Drives a request through the hub: a request file becomes a row in job_table, and a "P_JB" from
 * the driver or an "LB_OK" from the peer turns the next row into a job file whose path is sent
 * back. The tests watch the rows, the counters in the hub and in job_stats_file, and the datagrams
 * received. They cover order, restarts, a store that is full or cannot be written, and bad input.
 * Setting job_outstanding by hand opens or blocks the hand-out.
 */
#include <gtest/gtest.h>

#include "hub_fixture.h"
#include "send_request.h"
#include "statistics.h"

namespace gw::msghub {
namespace {

using test::HubFixture;
using test::read_file;
using test::receive;

// The numbers after the name are id, modem and priority; a missing one falls back to 0, 0 and 2.
// Of several threes the last counts, so f-1-0-1-9-0-3 has id 9. The id needs all 32 bits unsigned.
TEST(JobName, ReadsIdModemAndPriorityInThrees) {
    struct Case {
        const char* path;
        std::uint32_t id;
        int modem;
        int priority;
    } cases[] = {
        {"/tmp/fileAb-17-0-3", 17, 0, 3}, {"/tmp/fileAb", 0, 0, 2},         {"/tmp/fileAb-5-1", 5, 1, 2},
        {"/tmp/f-1-0-1-9-0-3", 9, 0, 3},  {"/tmp/f-4294967295-0-1", 4294967295u, 0, 1},
    };
    for (const auto& c : cases) {
        const JobName n = read_job_name(c.path);
        EXPECT_EQ(n.message_id, c.id) << c.path;
        EXPECT_EQ(n.modem_index, c.modem) << c.path;
        EXPECT_EQ(n.priority, c.priority) << c.path;
    }
}

TEST_F(HubFixture, HandsOutByPriorityThenArrival) {
    store("a-0-0-1", "low");
    store("b-0-0-2", "mid1");
    store("c-0-0-3", "high");
    store("d-0-0-2", "mid2");
    // The first line is the total waiting, the next three the count for each priority. The last
    // two count jobs handed to the LB peer and to the driver.
    EXPECT_EQ(read_file(path("/var/run/job_stats_file")), "4\n1\n2\n1\n0\n0");
    // Set while a priority 3 job waits for modem 0; it must fall back to 0 once "high" is served.
    EXPECT_EQ(hub->hp_jobexist[0], 1);
    hub->job_outstanding = 0;
    std::vector<std::string> served;
    // Asks once more than there are jobs, to see the empty store answer nothing.
    for (int i = 0; i < 5; ++i) served.push_back(next_job_text());
    EXPECT_EQ(served, (std::vector<std::string>{"high", "mid1", "mid2", "low", "<none>"}));
    EXPECT_EQ(hub->hp_jobexist[0], 0);
    EXPECT_EQ(read_file(path("/var/run/job_stats_file")), "0\n0\n0\n0\n0\n4");
    EXPECT_EQ(rows(), 0);
}

TEST_F(HubFixture, NoHandOutWhileAJobIsOut) {
    store("a-0-0-2", "x");
    EXPECT_EQ(hub->job_outstanding, 1);
    // Called directly, without the "P_JB" that would clear job_outstanding, so the waiting job
    // must stay where it is.
    create_job_from_pending_jobs(*hub, 0);
    EXPECT_EQ(receive(driver), "<none>");
    EXPECT_EQ(next_job_text(), "x");  // "P_JB" clears it
    EXPECT_EQ(hub->job_outstanding, 1);
}

TEST_F(HubFixture, RowsOfAnEarlierRunAreCountedAndServed) {
    store("a-0-0-3", "before restart");
    store("b-0-0-1", "older low");
    make_hub();  // a fresh server on the same database
    // The counters live in memory, so the new hub has to rebuild them from the rows before it can
    // serve by priority.
    EXPECT_EQ(hub->pending_total, 2);
    EXPECT_EQ(hub->hp_jobexist[0], 1);
    EXPECT_EQ(read_file(path("/var/run/job_stats_file")), "2\n1\n0\n1\n0\n0");
    EXPECT_EQ(next_job_text(), "before restart");
    EXPECT_EQ(next_job_text(), "older low");
}

// A full disk: SQLite answers "database or disk is full" on the insert
// (here the page limit stands in for it) and refuses every write (here
// query_only) on the delete.
void exec(sqlite3* db, const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

TEST_F(HubFixture, RequestTheFullStoreRefusesIsNotReportedAsTaken) {
    hub->job_outstanding = 1;
    // SQLite does not set this limit below the pages already in use, so asking for 1 stops the
    // file from growing at all.
    exec(hub->db.get(), "pragma max_page_count=1");
    const std::string text(4500, 'x');  // over a page: the limit allows no new one
    EXPECT_FALSE(store_pending_job(*hub, "send-sms " + request("a-0-0-2", text)));
    bool answer = false;
    // The sender still gets an answer, but an empty one: "OK" is kept for a request whose row was
    // written.
    EXPECT_EQ(handle_gui_payload(*hub, "send-sms " + request("b-0-0-2", text), answer), "");
    EXPECT_TRUE(answer);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(hub->pending_total, 0);

    exec(hub->db.get(), "pragma max_page_count=100000");  // space again
    EXPECT_EQ(handle_gui_payload(*hub, "send-sms " + request("c-0-0-2", text), answer), "OK");
    EXPECT_EQ(next_job_text(), text);
}

TEST_F(HubFixture, RowThatCannotBeDeletedIsNotHandedOutAgain) {
    store("a-0-0-2", "first");
    store("b-0-0-2", "second");
    // Reads still work, so the hub can find the job but cannot delete its row afterwards.
    exec(hub->db.get(), "pragma query_only=1");
    // Handed out before its row goes, so a crash repeats rather than loses it.
    EXPECT_EQ(next_job_text(), "first");
    EXPECT_EQ(rows(), 2);
    // While its row stays, nothing more is handed out: not it again, and
    // not the one behind it.
    EXPECT_EQ(next_job_text(), "<none>");
    EXPECT_EQ(next_job_text(), "<none>");

    exec(hub->db.get(), "pragma query_only=0");
    // With writes back, the leftover row of "first" is removed before the next job is picked, so
    // "first" does not come a second time.
    EXPECT_EQ(next_job_text(), "second");
    EXPECT_EQ(next_job_text(), "<none>");
    EXPECT_EQ(rows(), 0);
}

TEST_F(HubFixture, AJobTheDriverNeverTookGoesToTheNextDriverOnce) {
    // (who asks for the next job, whether the ended driver had queued the job, sent again)
    const struct {
        const char* name;
        int asking_pid;
        bool listed;
        bool again;
    } cases[] = {
        {"the same driver: it has the job", 100, false, false},
        {"a new driver; the old one never read it", 200, false, true},
        {"a new driver; the old one had queued it", 200, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The job is handed to driver 100; a different pid at the next request means that driver
        // has ended.
        hub->driver_pid = 100;
        store("r-0-0-2", "hello");
        ASSERT_EQ(next_job_text(), "hello");
        std::string job;
        // The first word goes into job and is then overwritten by the rest of the line, which is
        // the job as unfinished_jobs would list it.
        std::getline(std::ifstream(path("/var/Jobs/job_at_driver")) >> job >> std::ws, job);
        // The unlisted case still writes a line, so the job itself has to be looked up; a file
        // that merely has content proves nothing.
        std::ofstream(path("/var/run/unfinished_jobs")) << (c.listed ? job + "\n" : std::string("/tmp/other\n"));
        hub->driver_pid = c.asking_pid;
        EXPECT_EQ(next_job_text(), c.again ? "hello" : "<none>");
        // Only once: the new driver that has it now asks for more.
        EXPECT_EQ(next_job_text(), "<none>");
    }
}

TEST_F(HubFixture, QuotesAndSqlTextAreStoredAsText) {
    const std::string text = "it's '); drop table job_table; --";
    store("a-0-0-2", text);
    EXPECT_EQ(next_job_text(), text);
    EXPECT_EQ(rows(), 0);

    // A NUL ends the stored text, as it ended the request text.
    const std::string p = path("/tmp/n-0-0-2");
    // The stream writes the NUL and "tail" into the file itself. The line feed after the path in
    // the next call must not keep the file from being found.
    std::ofstream(p, std::ios::binary) << std::string("user)|(0)|(2)|(ab)|(NUMBER:6:111^|^") << '\0' << "tail";
    store_pending_job(*hub, "send-sms " + p + "\n");
    EXPECT_EQ(next_job_text(), "ab");
}

TEST_F(HubFixture, ARowThatCannotBeRebuiltIsDroppedAndTheNextServed) {
    // Rows an older server or another writer left behind.
    const char* bad[] = {"nonsense header", "send-sms /etc/passwd-0-0-3", "send-sms api /nowhere/x-42-0-3"};
    for (const char* header : bad) {
        sqlite3_stmt* s = nullptr;
        // Modem 0 and priority 3 put these rows level with "good" but earlier, so one request has
        // to get past all three.
        sqlite3_prepare_v2(hub->db.get(), "insert into job_table values(?, 0, 3, '26/01/01:00:00:00', 'data')", -1, &s,
                           nullptr);
        // SQLite keeps this pointer without copying, which holds because the literals outlive the
        // statement.
        sqlite3_bind_text(s, 1, header, -1, SQLITE_STATIC);
        sqlite3_step(s);
        sqlite3_finalize(s);
    }
    store("good-0-0-3", "good");
    // The rows were inserted behind the hub's back, so its counters must be taken again.
    count_pending_jobs(*hub);
    hub->job_outstanding = 0;
    EXPECT_EQ(next_job_text(), "good");
    EXPECT_EQ(rows(), 0);
    // A row's header is no licence to write outside the request directory.
    EXPECT_FALSE(std::filesystem::exists("/etc/passwd-0-0-3"));
}

TEST_F(HubFixture, RequestsOutsideTheRequestDirectoryAreNotTouched) {
    const std::string outside = dir.write("precious-0-0-2", "user)|(0)|(1)|(x)|(NUMBER:0:");
    store_pending_job(*hub, "send-sms " + outside);
    // Names the same file as before, but starts with the request directory and climbs out of it,
    // so comparing the prefix alone would let it through.
    store_pending_job(*hub, "send-sms " + path("/tmp/../precious-0-0-2"));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_EQ(rows(), 0);
}

TEST_F(HubFixture, BadRequestFilesAreDropped) {
    const std::string empty = path("/tmp/empty-0-0-2");
    // Creates the file empty. With parentheses instead of braces this would declare a variable
    // named empty.
    std::ofstream{empty};
    store_pending_job(*hub, "send-sms " + empty);
    const std::string big = path("/tmp/big-0-0-2");
    // One byte over the limit, the smallest size that must be refused.
    std::ofstream(big) << std::string(JOB_DATA_MAX + 1, 'x');
    store_pending_job(*hub, "send-sms " + big);
    // No path at all, with and without the blank after the command.
    store_pending_job(*hub, "send-sms ");
    store_pending_job(*hub, "send-sms");
    EXPECT_FALSE(std::filesystem::exists(empty));
    EXPECT_FALSE(std::filesystem::exists(big));
    EXPECT_EQ(rows(), 0);
}

TEST_F(HubFixture, FullStoreDropsRequestsUntilTheNextHandOut) {
    store("first-0-0-2", "first");
    {  // grow the file past the limit with rows nobody serves
        sqlite3_exec(hub->db.get(), "begin", nullptr, nullptr, nullptr);
        sqlite3_stmt* s = nullptr;
        // Modem 7 and priority 9 keep these rows out of every hand-out here.
        sqlite3_prepare_v2(hub->db.get(), "insert into job_table values('x', 7, 9, '', ?)", -1, &s, nullptr);
        const std::string blob(5000, 'z');
        // 900 rows of 5000 bytes make 4500000, above the 4194303 checked below. One transaction
        // spares a commit for each row.
        for (int i = 0; i < 900; ++i) {
            sqlite3_bind_text(s, 1, blob.c_str(), -1, SQLITE_STATIC);
            sqlite3_step(s);
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        sqlite3_exec(hub->db.get(), "commit", nullptr, nullptr, nullptr);
    }
    ASSERT_GT(std::filesystem::file_size(path("/var/Jobs/PendingJobs.db")), 4194303u);
    const std::string dropped = request("late-0-0-2", "late");
    store_pending_job(*hub, "send-sms " + dropped);
    EXPECT_TRUE(std::filesystem::exists(path("/var/Jobs/jobfull")));
    EXPECT_FALSE(std::filesystem::exists(dropped));
    // "first" was stored before the file grew, so it can still be served, and its hand-out takes
    // the jobfull mark away.
    EXPECT_EQ(next_job_text(), "first");
    EXPECT_FALSE(std::filesystem::exists(path("/var/Jobs/jobfull")));
}

TEST_F(HubFixture, ModemOneJobsAreCountedButNotServed) {
    // The name gives id 0, modem 1, priority 2.
    store("m1-0-1-2", "other modem");
    EXPECT_EQ(hub->pending_total, 1);
    hub->job_outstanding = 0;
    EXPECT_EQ(next_job_text(), "<none>");
    EXPECT_EQ(rows(), 1);
}

TEST_F(HubFixture, LbPeerGetsJobsOrNojobs) {
    handle_lb_message(*hub, "LB_OK request");
    // Seven bytes: the closing NUL is sent too.
    EXPECT_EQ(receive(lb_peer), std::string("NOJOBS", 7));
    EXPECT_EQ(hub->job_outstanding, 1);

    store("lb-0-0-2", "for the peer");
    handle_lb_message(*hub, "LB_OK");
    const std::string line = receive(lb_peer);
    // A plain job line has exactly this size. The path inside ends with a NUL, so c_str() can
    // serve as the file name.
    ASSERT_EQ(line.size(), JOB_LINE_SIZE);
    JobFile job;
    ASSERT_TRUE(read_job_file(line.c_str(), job));
    EXPECT_EQ(job.sms_text, "for the peer");
    EXPECT_EQ(job.numbers, std::vector<std::string>{"111"});
    EXPECT_FALSE(hub->lb.outbox_path.empty());
    // The fifth line counts this hand-out; the NOJOBS answer before it added nothing.
    EXPECT_EQ(read_file(path("/var/run/job_stats_file")), "0\n0\n0\n0\n1\n0");

    // The API form is answered with "api" after the job line.
    const std::string api = request("api-9-0-2", "api text");
    store_pending_job(*hub, "send-sms api " + api);
    handle_lb_message(*hub, "LB_OK request");
    const std::string api_line = receive(lb_peer);
    // The length of 4 takes in the NUL after "api".
    EXPECT_EQ(api_line.substr(api_line.size() - 4), std::string("api", 4));
}

}  // namespace
}  // namespace gw::msghub
