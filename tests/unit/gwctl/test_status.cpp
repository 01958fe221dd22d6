/*
 * Checks the gateway status report: what gather_status collects, how the result is printed as JSON
 * and as text, and how logs and processes are read. StatusTest lays out a gateway's files under a
 * temporary root and hands gather_status a Probe made of lambdas. Those lambdas read the fixture's
 * members when called, so a test changes processes, ready_byte or stats and calls gather again to
 * see the effect. The tests at the end need no fixture: they compare parse_log with a stream-based
 * reader, print a hand-filled Status, and run the real system_probe against a forked child.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "byteorder.h"
#include "driver_records.h"
#include "status.h"
#include "temp_dir.h"

namespace gw::gwctl {
namespace {

// The pid record and the process table both have to name this pid before the driver counts as
// running.
constexpr pid_t DRIVER = 4242;
// Differs from the older file that whole_gateway writes, signal 23 against 10 and count 1 against
// 0, so a test can tell refreshed statistics from old ones.
constexpr const char* FRESH_STATS = "sigVal=23\nsmsCount=1\nsend_rate=2\nrecv_rate=1\nsim_status=Enabled\n";

// A gateway's files in a temporary tree, and a system that runs what the
// test says: the driver answers SIGUSR1 by writing its statistics file.
class StatusTest : public ::testing::Test {
public:  // the case tables change the fixture through a reference
    void SetUp() override {
        options.root = dir.file("");
        options.root.pop_back();
        options.default_logs = {"/var/log/syslog"};
        // With no candidates listed, the journal of the machine that runs the test is not
        // consulted.
        options.journalctl.clear();
        options.stats_wait_ms = 200;
        for (const char* d : {"var/run", "var/config", "var/Jobs", "var/Inbox", "var/log"})
            std::filesystem::create_directories(dir.file(d));
        processes = {{"msghub", {100}}, {"mdmlink", {DRIVER}}, {"inboxkeeper", {200}}};
        // A name that is not in the map gives an empty list, which stands for no running process.
        probe.processes = [this](const std::string& name) {
            const auto it = processes.find(name);
            return it == processes.end() ? std::vector<pid_t>{} : it->second;
        };
        probe.signal = [this](pid_t pid, int sig) {
            signals.emplace_back(pid, sig);
            // The file is written before the call returns, so an answering driver has already done
            // its part when gather_status looks. The signal is recorded either way, also when
            // driver_answers is false.
            if (sig == SIGUSR1 && driver_answers) write("/var/run/sms_stats_modem0", stats);
            return 0;
        };
        probe.modem_ready_byte = [this] { return ready_byte; };
        probe.sleep_ms = [](int) {};
        // No value means that the program failed or could not be started, as with the real probe;
        // the log test puts its own function here.
        probe.run = [](const std::vector<std::string>&) { return std::nullopt; };
    }

    void write(const std::string& inside, const std::string& text) {
        std::ofstream(options.root + inside, std::ios::binary) << text;
    }
    void record(std::uint16_t pid, std::uint16_t dialout = 0, const char* device = "/dev/ttyS0") {
        // The file is recreated at its full size in zero bytes before the one record goes in, so a
        // second call replaces what an earlier one left. A pid of 0 stands for a stopped driver,
        // and dialout 1 along with it for a line that was lent out.
        std::ofstream(options.root + MDMLINK_PID_FILE, std::ios::binary) << std::string(PID_FILE_SIZE, '\0');
        write_pid_record((options.root + MDMLINK_PID_FILE).c_str(), PidRecord{device, pid, dialout});
    }
    void sql(const std::string& db_path, const std::string& statements) {
        sqlite3* db = nullptr;
        // Opening creates the database if it is missing. A failing ASSERT leaves just this helper,
        // and the calling test goes on.
        ASSERT_EQ(sqlite3_open((options.root + db_path).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statements;
        sqlite3_close(db);
    }
    // Everything a running gateway keeps.
    void whole_gateway() {
        record(DRIVER);
        write("/var/run/sms_stats_modem0", "sigVal=10\nsmsCount=0\nsend_rate=0\nrecv_rate=0\nsim_status=Enabled\n");
        // The first four numbers are out of step with the three rows inserted below, so a report
        // that took its waiting jobs from here would show 9. The last two do reach the report: 4
        // jobs to the LB peer and 7 to the driver.
        write("/var/run/job_stats_file", "9\n9\n9\n9\n4\n7");
        sql("/var/Jobs/PendingJobs.db",
            "create table job_table (job_header varchar(300), modem_index INTEGER, priority INTEGER,  dt_time "
            "datetime, job_data varchar(5120));"
            "insert into job_table values ('a',0,3,'',''),('b',0,3,'',''),('c',0,1,'','');");
        std::string counts;
        // The first counter holds 4 and agrees with the four inbox rows below; three of those rows
        // have status 0 and count as unread.
        for (int i = 0; i < 8; ++i) append_i32(counts, i == 0 ? 4 : 0);
        write("/var/run/inbox_count", counts);
        sql("/var/Inbox/Inbox.db",
            "create table inbox (modem_index INTEGER, number varchar(60), iDate datetime, iTime datetime, sms_txt "
            "varchar(281), status varchar(4), enc_type INTEGER);"
            "insert into inbox values (1,'1','','','x','0',0),(1,'2','','','y','1',0),(1,'3','','','z','0',0),"
            "(1,'4','','','w','0',0);");
        sql("/var/Inbox/Undelivered.db",
            "create table undelivered (msg_key INTEGER PRIMARY KEY, modem_index INTEGER, number varchar(60),iDate "
            "datetime, iTime datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER);"
            "insert into undelivered (modem_index) values (1),(1);");
        write("/var/config/http_server_conf", "protocol=1\nstatus=enable\n");
        processes["postrelay"] = {300};
        // Counting begins at the Starting MDMLINK line. The message of 23:00 comes before it, so
        // two of the three received lines count, along with one failure. The two lines of 10:00:02
        // report the same refusal under two tags, and the report quotes the later one.
        write("/var/log/syslog",
              "Feb 28 23:00:00 gw modem: recvlog: [RECV FROM] : 222 : [MSG] : before the start\n"
              "Feb 28 23:59:00 gw modem: debug: mdmlink: 416: mdmlink_main: tty[/dev/ttyS0]: Starting MDMLINK on "
              "/dev/ttyS0, argv[1]: [/dev/ttyS0]\n"
              "Mar  1 09:00:00 gw modem: faillog: [FAILED TO] : 333 : [MSG] : no\n"
              "Mar  1 09:30:00 gw modem: recvlog: [RECV FROM] : 222 : [MSG] : hi\n"
              "Mar  1 09:31:00 gw modem: recvlog: [RECV FROM] : 222 : [MSG] : again\n"
              "Mar  1 10:00:00 gw modem: sentlog: [SEND TO] : 111 : [MSG] : hello\n"
              "Mar  1 10:00:01 gw recvapi[12]: recvlivelog: Non-Polling Receive API Delivery was successful. \n"
              "Mar  1 10:00:02 gw boa: recvlivelog: HTTP NON-POLLING RECEIVE API DELIVERY FAILED: refused\n"
              "Mar  1 10:00:02 gw boa: recvfaillog: HTTP NON-POLLING RECEIVE API DELIVERY FAILED: refused\n"
              "Mar  1 10:00:03 gw sshd[7]: error: not ours\n");
    }
    Status gather() { return gather_status(options, probe); }

    test::TempDir dir;
    Options options;
    Probe probe;
    std::map<std::string, std::vector<pid_t>> processes;
    std::vector<std::pair<pid_t, int>> signals;
    std::optional<char> ready_byte = '1';
    bool driver_answers = true;
    std::string stats = FRESH_STATS;
};

TEST_F(StatusTest, ARunningGatewayIsShownWholeAndHealthy) {
    whole_gateway();
    const Status st = gather();
    EXPECT_EQ(signals, (std::vector<std::pair<pid_t, int>>{{DRIVER, SIGUSR1}}));
    EXPECT_EQ(st.exit_code, EXIT_HEALTHY);
    const std::string json = format_json(st);
    // Substring checks leave the order of the sections free, but fix the fields, their order and
    // the spacing inside a part.
    for (const char* part : {
             "\"healthy\": true", "\"exit_code\": 0", "\"problems\": []",
             "\"msghub\": {\"running\": true, \"pid\": 100}",
             "\"driver\": {\"running\": true, \"pid\": 4242, \"device\": \"/dev/ttyS0\", \"dialout\": false, "
             "\"modem_ready\": true}",
             // The statistics as the driver rewrote them on request.
             "\"modem\": {\"sim\": \"Enabled\", \"sim_ready\": true, \"signal_rssi\": 23, \"registration\": null, "
             "\"statistics_fresh\": true}",
             "\"messages\": {\"sent_total\": 1, \"failed_since_start\": 1, \"received_since_start\": 2, "
             "\"sent_per_minute\": 2, \"failed_per_minute\": null, \"received_per_minute\": 1, "
             "\"jobs_to_driver\": 7, \"jobs_to_lb\": 4}",
             // The job store counts, not the statistics file's copy.
             "\"jobs_waiting\": {\"total\": 3, \"priority_1\": 1, \"priority_2\": 0, \"priority_3\": 2}",
             "\"inbox\": {\"running\": true, \"stored\": 4, \"unread\": 3}",
             "\"delivery\": {\"enabled\": true, \"setting\": \"enable\", \"client_running\": true, \"undelivered\": 2, "
             "\"last_success\": \"Mar  1 10:00:01 recvlivelog: Non-Polling Receive API Delivery was successful. \", "
             "\"last_failure\": \"Mar  1 10:00:02 recvfaillog: HTTP NON-POLLING RECEIVE API DELIVERY FAILED: refused\"}",
         })
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    EXPECT_EQ(json.find("not ours"), std::string::npos) << "another program's line";

    const std::string text = format_text(st);
    // The dBm figure is worked out from the signal index: -113 + 2 * 23 = -67.
    for (const char* line : {
             "gateway:  healthy\n", "msghub:   running (pid 100)\n", "driver:   running (pid 4242) on /dev/ttyS0\n",
             "modem:    ready; SIM Enabled; signal 23 (-67 dBm); registration unknown\n",
             "sent:     1 since start, 2 per minute lately; jobs to the driver 7, to the LB peer 4\n",
             "failed:   1 since the driver's start\n", "received: 2 since the driver's start, 1 per minute lately\n",
             "jobs:     3 waiting (priority 1: 1, 2: 0, 3: 2)\n", "inbox:    inboxkeeper running; 4 stored, 3 unread\n",
             "delivery: on (status=enable); postrelay running; 2 undelivered\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 24) << "one screen";
}

TEST_F(StatusTest, TheFirstFailingCheckGivesTheExitStatus) {
    // A case takes a healthy gateway, applies its change and names the expected exit code. Where
    // the record says 4242 but the driver's name runs as 99, no signal may go out: 4242 could by
    // then belong to another program, and SIGUSR1 ends a process that does not handle it.
    const struct {
        const char* what;
        std::function<void(StatusTest&)> change;
        int code;
        const char* problem;
        bool signalled;
    } cases[] = {
        {"healthy", [](StatusTest&) {}, EXIT_HEALTHY, nullptr, true},
        {"no msghub", [](StatusTest& t) { t.processes.erase("msghub"); }, EXIT_NO_MSGHUB, "msghub not running", true},
        {"no driver in the record", [](StatusTest& t) { t.record(0); }, EXIT_NO_DRIVER, "driver not running", false},
        {"record names a pid that is no driver", [](StatusTest& t) { t.processes["mdmlink"] = {99}; }, EXIT_NO_DRIVER,
         "driver not running", false},
        {"lent out for dial-out", [](StatusTest& t) { t.record(0, 1); }, EXIT_NO_DRIVER,
         "driver stopped: line lent out for dial-out", false},
        {"modem not ready", [](StatusTest& t) { t.ready_byte = '0'; }, EXIT_MODEM_NOT_READY, "modem not ready", true},
        {"no SIM", [](StatusTest& t) { t.stats = "sigVal=0\nsmsCount=0\nsend_rate=0\nrecv_rate=0\nsim_status=Disabled - No SIM\n"; },
         EXIT_SIM_NOT_READY, "SIM not ready: Disabled - No SIM", true},
        {"no msghub and no modem",
         [](StatusTest& t) {
             // Two faults at once: the exit code is the one for msghub, but the modem's problem
             // must still be in the list, so the checks do not stop at the first failure.
             t.processes.erase("msghub");
             t.ready_byte = '0';
         },
         EXIT_NO_MSGHUB, "modem not ready", true},
        {"a driver of another name from the settings",
         [](StatusTest& t) {
             // The process is looked up by the last part of the configured path, modemd. With
             // mdmlink taken out of the table, a lookup by the default name would find no driver.
             t.write("/var/config/general_conf", "driver-program=/usr/lib/smsgw/modemd\n");
             t.processes["modemd"] = {DRIVER};
             t.processes.erase("mdmlink");
         },
         EXIT_HEALTHY, nullptr, true},
        {"the default name when the settings name none",
         [](StatusTest& t) { t.write("/var/config/general_conf", "log_level=3\n"); }, EXIT_HEALTHY, nullptr, true},
    };
    for (const auto& c : cases) {
        // The cases share one fixture, so the tree and the tables are rebuilt for each; a
        // general_conf left behind by one case could otherwise rename the driver for the next. The
        // good pid record goes in before the change, so that a case can overwrite it.
        std::filesystem::remove_all(dir.file("var"));
        for (const char* d : {"var/run", "var/config", "var/Jobs", "var/Inbox", "var/log"})
            std::filesystem::create_directories(dir.file(d));
        processes = {{"msghub", {100}}, {"mdmlink", {DRIVER}}, {"inboxkeeper", {200}}};
        ready_byte = '1';
        stats = FRESH_STATS;
        signals.clear();
        record(DRIVER);
        c.change(*this);
        const Status st = gather();
        EXPECT_EQ(st.exit_code, c.code) << c.what;
        if (c.problem) {
            EXPECT_NE(std::find(st.problems.begin(), st.problems.end(), c.problem), st.problems.end()) << c.what;
            EXPECT_NE(format_text(st).find("NOT HEALTHY (exit " + std::to_string(c.code) + "): "), std::string::npos);
        } else {
            // The message is evaluated when the check fails, so front is not called on an empty
            // list.
            EXPECT_TRUE(st.problems.empty()) << c.what << ": " << st.problems.front();
        }
        // Only a running driver is asked for its statistics.
        EXPECT_EQ(!signals.empty(), c.signalled) << c.what;
    }
}

TEST_F(StatusTest, WhatNothingKeepsIsUnknown) {
    // The directories from SetUp are there but empty. A value without a source must come out as
    // null in JSON and as unknown in text, not as 0, which would read as a real count. Whether
    // something runs or is enabled is a plain yes or no here and becomes false.
    processes.clear();
    ready_byte.reset();
    const Status st = gather();
    EXPECT_EQ(st.exit_code, EXIT_NO_MSGHUB);
    const std::string json = format_json(st);
    for (const char* part : {"\"driver\": {\"running\": false, \"pid\": null, \"device\": null, \"dialout\": null, "
                             "\"modem_ready\": null}",
                             "\"modem\": {\"sim\": null, \"sim_ready\": null, \"signal_rssi\": null",
                             "\"sent_total\": null, \"failed_since_start\": null, \"received_since_start\": null", "\"jobs_waiting\": {\"total\": null",
                             "\"inbox\": {\"running\": false, \"stored\": null, \"unread\": null}",
                             "\"delivery\": {\"enabled\": false, \"setting\": null, \"client_running\": false, "
                             "\"undelivered\": null, \"last_success\": null, \"last_failure\": null}",
                             "\"log\": {\"source\": null, \"last_errors\": []}"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    const std::string text = format_text(st);
    EXPECT_NE(text.find("log:      not available\n"), std::string::npos) << text;
    EXPECT_NE(text.find("jobs:     unknown waiting"), std::string::npos) << text;
    // Nothing was created by looking.
    EXPECT_FALSE(std::filesystem::exists(dir.file("var/Inbox/Inbox.db")));
    // A plain sqlite3_open creates a missing database, so a report that opened its stores that way
    // would leave files here.
    EXPECT_FALSE(std::filesystem::exists(dir.file("var/Jobs/PendingJobs.db")));
    // A driver that does not answer leaves the statistics as they were.
    record(DRIVER);
    processes = {{"msghub", {100}}, {"mdmlink", {DRIVER}}};
    write("/var/run/sms_stats_modem0", "sigVal=99\nsmsCount=5\nsend_rate=0\nrecv_rate=0\nsim_status=Enabled\n");
    // The signal still goes out but no new file follows. The old figures are shown, 5 sent, with a
    // note that they are stale, and signal 99 is not turned into dBm.
    driver_answers = false;
    const Status stale = gather();
    EXPECT_FALSE(stale.statistics_fresh);
    EXPECT_EQ(stale.sent_total, 5);
    EXPECT_NE(format_text(stale).find("signal 99 (not known to the modem)"), std::string::npos);
    EXPECT_NE(format_text(stale).find("(statistics not refreshed)"), std::string::npos);
}

TEST_F(StatusTest, LogsOfEveryFormatGiveTheLastDeliveriesAndErrors) {
    // The bench's capture: JSON lines with escapes and Latin-1 bytes.
    std::string capture;
    for (int i = 1; i <= 7; ++i)
        capture += "{\"ident\": \"modem\", \"facility\": 16, \"priority\": 6, \"text\": \"faillog: [SEND TO] : " +
                   std::to_string(i) + " : [MSG] : \\\"caf\\u00e9\\\"\"}\n";
    capture += "{\"ident\": \"recvapi\", \"facility\": 1, \"priority\": 6, \"text\": \"recvlivelog: Non-polling sent\"}\n";
    capture += "{\"ident\": \"boa\", \"facility\": 16, \"priority\": 6, \"text\": \"recvfaillog: Non-polling delivery time out.\"}\n";
    capture += "{\"ident\": \"boa\", \"facility\": 16, \"priority\": 6, \"text\": \"recvlivelog: Non-Polling delivery TCP send was successful\"}\n";
    capture += "{\"ident\": \"sshd\", \"facility\": 4, \"priority\": 3, \"text\": \"error: not ours\"}\n";
    capture += "{broken\n";
    options.log_file = dir.write("capture.jsonl", capture);
    Status st = gather();
    ASSERT_EQ(st.log_source, options.log_file);
    ASSERT_EQ(st.last_errors.size(), LAST_ERRORS);
    // Eight lines count as errors: the modem's 1 to 7 and boa's time out. The last five are kept,
    // oldest first, so 4 leads and the time out closes. Neither sshd's error nor the broken line
    // takes a place. The JSON escape has become the single byte e9.
    EXPECT_EQ(st.last_errors.front().text, "faillog: [SEND TO] : 4 : [MSG] : \"caf\xe9\"");
    EXPECT_EQ(st.last_errors.back().text, "recvfaillog: Non-polling delivery time out.");
    ASSERT_TRUE(st.last_delivery_success);
    EXPECT_EQ(st.last_delivery_success->text, "recvlivelog: Non-Polling delivery TCP send was successful");
    ASSERT_TRUE(st.last_delivery_failure);
    EXPECT_EQ(st.last_delivery_failure->ident, "boa");
    // On the way out the byte e9 is escaped again, since a lone Latin-1 byte is not valid UTF-8
    // and would spoil the JSON.
    EXPECT_NE(format_json(st).find("\"faillog: [SEND TO] : 7 : [MSG] : \\\"caf\\u00e9\\\"\""), std::string::npos);

    // Syslog text, traditional and ISO times, and the journal's form.
    const auto entries = parse_log(
        "Mar  1 10:00:00 gw modem: recvlog: [RECV FROM] : 123 : [MSG] : hi: there\n"
        "2024-03-01T10:00:01.123456+01:00 gw recvapi[77]: recvfaillog: x\n"
        "Mar  1 10:00:02 gw kernel: [ 1.0] usb: something\n"
        "Mar  1 10:00:03 gw no colon here\n");
    // The line without a colon is kept too, with an empty ident. The split is at the first colon
    // followed by a blank, so "hi: there" stays whole in the text, and a pid in brackets is cut
    // from the ident.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].time, "Mar  1 10:00:00");
    EXPECT_EQ(entries[0].ident, "modem");
    EXPECT_EQ(entries[0].text, "recvlog: [RECV FROM] : 123 : [MSG] : hi: there");
    EXPECT_EQ(entries[1].time, "2024-03-01T10:00:01.123456+01:00");
    EXPECT_EQ(entries[1].ident, "recvapi");
    EXPECT_EQ(entries[1].text, "recvfaillog: x");
    EXPECT_EQ(entries[2].ident, "kernel");
    EXPECT_EQ(entries[3].ident, "");

    // Without --log: the first default log that exists, else the journal.
    options.log_file.reset();
    // The first path does not exist and is passed over. Default logs are looked up below
    // options.root, which therefore shows in log_source.
    options.default_logs = {"/var/log/missing", "/var/log/syslog"};
    write("/var/log/syslog", "Mar  1 10:00:00 gw modem: faillog: one\n");
    st = gather();
    EXPECT_EQ(st.log_source, options.root + "/var/log/syslog");
    EXPECT_EQ(st.last_errors.size(), 1u);
    // The journal comes after the files, so this one has to go before the journal is tried.
    std::filesystem::remove(options.root + "/var/log/syslog");
    // An empty executable file is enough to be chosen, because probe.run is replaced below and
    // does not start it.
    const std::string journalctl = dir.write("journalctl", "");
    std::filesystem::permissions(journalctl, std::filesystem::perms::owner_all);
    options.journalctl = {dir.file("absent"), journalctl};
    std::vector<std::string> ran;
    // Keeps the argument list for the checks below and answers with one line whose ISO time
    // parse_log reads like that of a syslog file.
    probe.run = [&](const std::vector<std::string>& argv) -> std::optional<std::string> {
        ran = argv;
        return "2024-03-01T10:00:01+0100 gw boa[5]: recvfaillog: from the journal\n";
    };
    st = gather();
    EXPECT_EQ(st.log_source, "journal");
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran[0], journalctl);
    EXPECT_NE(std::find(ran.begin(), ran.end(), "--identifier=modem"), ran.end());
    ASSERT_TRUE(st.last_delivery_failure);
    EXPECT_EQ(st.last_delivery_failure->text, "recvfaillog: from the journal");
    probe.run = [](const std::vector<std::string>&) { return std::nullopt; };
    // A journal that cannot be run leaves no source at all, which is not the same as a source
    // without entries.
    EXPECT_FALSE(gather().log_source);
}

// The words of a syslog line are read as a stream reads them: the reading
// itself is the reference for lines with odd blanks.
std::optional<LogEntry> read_by_stream(const std::string& line) {
    LogEntry e;
    std::istringstream in;
    // A leading digit marks an ISO time, which is one word up to the next blank; otherwise the
    // time is the first 15 characters, as in "Mar  1 10:00:00". The cast keeps bytes above 127
    // from reaching isdigit as negative numbers, which is undefined.
    if (std::isdigit(static_cast<unsigned char>(line[0]))) {
        in.str(line);
        if (!(in >> e.time)) return std::nullopt;
    } else {
        if (line.size() <= 15) return std::nullopt;
        e.time = line.substr(0, 15);
        in.str(line.substr(15));
    }
    std::string host;
    // A line without a host gives no entry, but one that ends right after the host does, with an
    // empty text.
    if (!(in >> host)) return std::nullopt;
    in >> std::ws;
    std::string rest;
    // Reads on to the end of the line, so blanks at the end and a carriage return stay in the
    // text.
    std::getline(in, rest);
    const auto colon = rest.find(": ");
    std::string ident = colon == std::string::npos ? "" : rest.substr(0, colon);
    // A blank before the colon means that the colon belongs to the message: "a b: ident with a
    // blank" stays whole as the text, with no ident.
    if (colon == std::string::npos || ident.find(' ') != std::string::npos) {
        e.text = rest;
        return e;
    }
    if (const auto bracket = ident.find('['); bracket != std::string::npos) ident.resize(bracket);
    e.ident = ident;
    e.text = rest.substr(colon + 2);
    return e;
}

TEST(SyslogLines, WordsAreSplitAsAStreamSplitsThem) {
    // Vertical tab and form feed are blanks to a stream, while the Latin-1 no-break space a0 is
    // not. A traditional time may run straight into the host, because it is cut by length. A lone
    // 1 is taken for a time without a host and gives nothing.
    const char* lines[] = {
        "2024-03-01T10:00:01\tgw\t\trecvapi[1]: tabs",
        "2024-03-01T10:00:01   gw    modem:  spaced  text  ",
        "2024-03-01T10:00:01 gw \v\f modem: x\r",
        "2024-03-01T10:00:01",
        "2024-03-01T10:00:01 gw",
        "2024-03-01T10:00:01 gw   ",
        "1",
        "Mar  1 10:00:00 gw",
        "Mar  1 10:00:00  \t ",
        "Mar  1 10:00:00gw modem: no blank after the time",
        "Mar  1 10:00:00 h\xe9te\xa0x modem: Latin-1 bytes are no blanks",
        "Mar  1 10:00:00 gw a b: ident with a blank",
    };
    for (const std::string line : lines) {
        const auto entries = parse_log(line + "\n");
        const auto want = read_by_stream(line);
        ASSERT_EQ(entries.size(), want ? 1u : 0u) << line;
        if (!want) continue;
        EXPECT_EQ(entries[0].time, want->time) << line;
        EXPECT_EQ(entries[0].ident, want->ident) << line;
        EXPECT_EQ(entries[0].text, want->text) << line;
    }
}

TEST(StatusText, TheLogPartAndADriverLentOut) {
    // Filled by hand, so the formatter is seen alone: it prints the exit code and the problems as
    // given and does not work them out. Fields left unset have to appear as unknown, none or not
    // running.
    Status st;
    st.exit_code = EXIT_NO_DRIVER;
    st.problems = {"driver stopped: line lent out for dial-out", "SIM not ready: x"};
    st.dialout = true;
    st.device = "/dev/ttyS1";
    st.modem_ready = false;
    st.signal_rssi = -1;
    st.log_source = "/var/log/syslog";
    st.last_delivery_failure = LogEntry{"Mar  1 10:00:02", "boa", "recvfaillog: refused"};
    // The first entry has no time and is printed without a blank in its place. The second is cut
    // to 200 characters including its time: 16 for the time and its blank, then 184 of the 250
    // letters.
    st.last_errors = {LogEntry{"", "modem", "faillog: one"},
                      LogEntry{"Mar  1 10:00:03", "modem", std::string(250, 'e')}};
    EXPECT_EQ(format_text(st),
              "gateway:  NOT HEALTHY (exit 3): driver stopped: line lent out for dial-out; SIM not ready: x\n"
              "msghub:   not running\n"
              "driver:   stopped, line lent out for dial-out on /dev/ttyS1\n"
              "modem:    not ready; SIM unknown; signal -1 (not known to the modem); registration unknown\n"
              "sent:     unknown since start, unknown per minute lately; jobs to the driver unknown, to the LB peer "
              "unknown\n"
              "failed:   unknown since the driver's start\n"
              "received: unknown since the driver's start, unknown per minute lately\n"
              "jobs:     unknown waiting (priority 1: unknown, 2: unknown, 3: unknown)\n"
              "inbox:    inboxkeeper not running; unknown stored, unknown unread\n"
              "delivery: off (status not set); postrelay not running; unknown undelivered\n"
              "          last success: none\n"
              "          last failure: Mar  1 10:00:02 recvfaillog: refused\n"
              "log:      /var/log/syslog\n"
              "errors:   faillog: one\n"
              "          Mar  1 10:00:03 " + std::string(184, 'e') + "\n");
}

// The real system's probe, on a child of this test that names itself
// (its own /proc entry is not what an emulator shows of it).
TEST(SystemProbe, ProcessesByNameAndProgramsRun) {
    const Probe p = system_probe();
    // Thirteen characters, within the 15 that Linux keeps of a process name; prctl would cut a
    // longer one and the search would miss it.
    constexpr const char* NAME = "gwctl-probe-t";
    // The child writes to this pipe after renaming itself, and the parent reads from it before
    // searching; without that the search could come before the new name is set.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    // The child leaves through _exit, so it does not run the test program's exit handlers or flush
    // its copied buffers.
    if (child == 0) {
        ::alarm(30);  // gone in any case, should the test stop early
        ::prctl(PR_SET_NAME, NAME);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    const auto found = p.processes(NAME);
    EXPECT_EQ(found, std::vector<pid_t>{child});
    EXPECT_EQ(p.signal(child, SIGKILL), 0);
    // A zombie of the name is no running process.
    siginfo_t info{};
    // WNOWAIT waits for the death but leaves the child unreaped, so it is still a zombie while the
    // next line looks for it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(p.processes(NAME).empty());
    ::waitpid(child, nullptr, 0);
    // Reaping has to come first, because a zombie's pid still accepts signals. Afterwards the
    // probe returns the error number itself, ESRCH. Signal 0 tests for existence without
    // delivering anything.
    EXPECT_EQ(p.signal(child, 0), ESRCH);
    EXPECT_TRUE(p.processes("no such name").empty());
    EXPECT_EQ(p.signal(::getpid(), 0), 0);

    EXPECT_EQ(p.run({"/bin/echo", "one", "two"}), "one two\n");
    // Without arguments cat reads until its input ends, so with an open terminal as its input this
    // call would hang.
    EXPECT_EQ(p.run({"/bin/cat"}), "") << "standard input is /dev/null";
    EXPECT_EQ(p.run({"/bin/sh", "-c", "echo out; echo err >&2"}), "out\n") << "standard error is not kept";
    // A failing exit status and a program that cannot be started both give no value, which callers
    // can tell from the empty string of a program that succeeded without output.
    EXPECT_EQ(p.run({"/bin/false"}), std::nullopt);
    EXPECT_EQ(p.run({"/no/such/program"}), std::nullopt);
}

}  // namespace
}  // namespace gw::gwctl
