// Send requests: request files to job files, recipient expansion, outbox
// records, API statuses, refused paths and broadcast trigger jobs.
#include <gtest/gtest.h>

#include "api_requests.h"
#include "api_status_file.h"
#include "byteorder.h"
#include "capture_sink.h"
#include "file_size_limit.h"
#include "groups.h"
#include "hub_fixture.h"
#include "send_request.h"
#include "statistics.h"

namespace gw::msghub {
namespace {

using test::read_file;
using test::receive;

struct Outbox {
    std::string list;
    std::int32_t status = -1, enctype = -1, id = -1;
    std::string text, user;
};

std::int32_t i32_at(const std::string& s, std::size_t at) {
    return get_i32(reinterpret_cast<const unsigned char*>(s.data()) + at);
}

Outbox decode_outbox(const std::string& r) {
    Outbox o;
    std::size_t at = 0;
    const auto n = static_cast<std::size_t>(i32_at(r, at));
    o.list = r.substr(4, n);
    at = 4 + n;
    o.status = i32_at(r, at);
    o.enctype = i32_at(r, at + 4);
    o.id = i32_at(r, at + 8);
    const auto tl = static_cast<std::size_t>(i32_at(r, at + 12));
    o.text = r.substr(at + 16, tl);
    at += 16 + tl;
    o.user = r.substr(at + 4, static_cast<std::size_t>(i32_at(r, at)));
    return o;
}

std::string text_request(const std::string& text, const std::string& numbers, const std::string& names = "",
                         const std::string& groups = "", int enctype = 0, const std::string& user = "webuser") {
    auto list = [](const char* tag, const std::string& l) {
        return std::string(tag) + (l.empty() ? "" : std::to_string(l.size())) + ":" + l;
    };
    return user + ")|(" + std::to_string(enctype) + ")|(" + std::to_string(text.size()) + ")|(" + text + ")|(" +
           list("NUMBER:", numbers) + ")|(" + list("NAME:", names) + ")|(" + list("GROUP:", groups);
}

class SendRequest : public test::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        sent_items = test::bound_unix(path(SQL_PEER_PATH));
        set_log_sink(&sink);
        hub->job_outstanding = 0;
        // Ids 1..20 in the status file.
        std::ofstream(path(API_STAT_FILE), std::ios::binary) << gw::test::api_status_file(1, 20);
    }
    void TearDown() override {
        set_log_sink(nullptr);
        HubFixture::TearDown();
    }

    void contacts(bool by_number) {
        AddressBook& book = hub->book;
        addressbook_set_sort_mode(book, by_number);
        const char* people[][2] = {{"Alice", "111"}, {"alice", "333"}, {"Bob", "222"}, {"Carol", "444"},
                                   {"Dave", "555"},  {"Erin", "666"}};
        for (auto& p : people) {
            if (by_number)
                addressbook_insert(book, p[1], p[0], "");
            else
                addressbook_insert(book, p[0], p[1], "");
        }
        group_add(book, "friends");
        group_add(book, "work");
        group_add_key(book, "friends", by_number ? "222" : "Bob");
        group_add_key(book, "friends", by_number ? "444" : "Carol");
        group_add_key(book, "work", by_number ? "555" : "Dave");
        group_add_key(book, "work", by_number ? "222" : "Bob");
    }

    // Writes the request file and runs it as the GUI loop does; the job
    // line sent to the driver, or "<none>".
    std::string send(const std::string& name, const std::string& content, bool api = false) {
        const std::string p = path("/tmp/" + name);
        std::ofstream(p, std::ios::binary) << content;
        const std::string line = std::string(api ? "send-sms api " : "send-sms ") + p;
        const int sent = hub->jobs_sent;
        last_request = RequestContext{};
        if (prepare_send_job(*hub, line) > 0) last_request = dispatch_send_job(*hub, line);
        return hub->jobs_sent == sent ? "<none>" : receive(driver);
    }
    RequestContext last_request;  // the last sent request's
    static std::string job_path(const std::string& line) {
        std::string p = line.substr(0, line.find('\0'));
        for (const char* prefix : {"api ", "ISABROADCASTTRIGGER 0 "})
            if (p.rfind(prefix, 0) == 0) p = p.substr(std::strlen(prefix));
        return p;
    }
    JobFile job_of(const std::string& line) {
        JobFile job;
        EXPECT_TRUE(read_job_file(job_path(line).c_str(), job)) << line;
        return job;
    }
    Outbox next_outbox() {
        const std::string add = receive(sent_items);
        EXPECT_EQ(add.rfind("add ", 0), 0u) << add;
        if (add.rfind("add ", 0) != 0) return {};
        return decode_outbox(read_file(add.substr(4, add.size() - 5)));
    }
    int api_status(int id) { return gw::test::api_status_at(read_file(path(API_STAT_FILE)), id - 1); }
    bool traced(const std::string& part) {
        for (const auto& t : sink.texts())
            if (t.find(part) != std::string::npos) return true;
        return false;
    }

    gw::test::CaptureSink sink;
};

TEST_F(SendRequest, NumbersNamesAndGroupsBecomeOneSortedSet) {
    contacts(false);
    // 111 named twice, 222 by group twice, "ALICE" is the key of Alice and alice.
    const std::string line = send("r-0-0-2", text_request("Hello", "111^|^999^|^111^|^", "0^|^ALICE^|^777^|^Someone^|^",
                                                          "friends^|^work^|^nosuchgroup^|^"));
    ASSERT_EQ(line.size(), JOB_LINE_SIZE);
    const JobFile job = job_of(line);
    EXPECT_EQ(job.sms_text, "Hello");
    EXPECT_EQ(job.numbers, (std::vector<std::string>{"111", "222", "333", "444", "555", "777", "999"}));
    EXPECT_EQ(job.no_of_recp, 7);
    EXPECT_EQ(hub->job_outstanding, 1);
    EXPECT_FALSE(std::filesystem::exists(path("/tmp/r-0-0-2")));

    const Outbox o = next_outbox();
    EXPECT_EQ(o.list, ",111,999,111,ALICE,Someone,friends,work,nosuchgroup");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.text, "Hello");
    EXPECT_EQ(o.user, "webuser");
}

// A full disk cuts the number list short: the request is dropped rather
// than sent to the numbers that happened to be written.
TEST_F(SendRequest, NumberListThatCannotBeWrittenDropsTheRequest) {
    std::string numbers;
    for (int i = 0; i < 20; ++i) numbers += "1111111111^|^";
    numbers += "2222222222^|^";
    const std::string p = path("/tmp/full-0-0-2");
    std::ofstream(p, std::ios::binary) << text_request("x", numbers);
    const std::string line = "send-sms " + p;
    ASSERT_GT(prepare_send_job(*hub, line), 0);
    {
        const gw::test::FileSizeLimit full_disk(120);
        dispatch_send_job(*hub, line);
    }
    EXPECT_EQ(hub->jobs_sent, 0);
    EXPECT_EQ(hub->job_outstanding, 0);
    EXPECT_TRUE(traced("number file cannot be written"));
    EXPECT_FALSE(std::filesystem::exists(p));
}

TEST_F(SendRequest, NamesKeyedByNumberAreLookedUpByName) {
    contacts(true);
    const std::string line = send("r-0-0-2", text_request("x", "", "0^|^Carol^|^0^|^Bob^|^", "friends^|^"));
    EXPECT_EQ(job_of(line).numbers, (std::vector<std::string>{"222", "444"}));
    EXPECT_EQ(next_outbox().list, ",Carol,Bob,friends");

    // An unknown name in an API request: 606, nothing sent, no sent item.
    EXPECT_EQ(send("a-7-0-2", text_request("x", "", "0^|^Nobody^|^"), true), "<none>");
    EXPECT_EQ(api_status(7), API_STATUS_NO_RECIPIENT);
    EXPECT_EQ(receive(sent_items), "<none>");
}

TEST_F(SendRequest, EverybodyListsEndTheListReading) {
    contacts(false);
    struct Case {
        const char* what;
        std::string numbers, names, groups;
        std::vector<std::string> expected;
        const char* outbox;
    } cases[] = {
        {"__ALL__ in NUMBER", "__ALL__", "777^|^X^|^", "", {"111", "222", "333", "444", "555", "666"}, ",__ALL__"},
        {"__GALL__ in NUMBER", "__GALL__^|^", "777^|^X^|^", "", {"222", "444", "555"}, ",__GALL__"},
        {"__GALL__ after numbers", "999^|^", "", "__GALL__", {"222", "444", "555", "999"}, ",999,__GALL__"},
    };
    int n = 0;
    for (const auto& c : cases) {
        hub->job_outstanding = 0;
        const std::string line = send("e" + std::to_string(++n) + "-0-0-2", text_request("t", c.numbers, c.names, c.groups));
        EXPECT_EQ(job_of(line).numbers, c.expected) << c.what;
        EXPECT_EQ(next_outbox().list, c.outbox) << c.what;
    }
}

TEST_F(SendRequest, ApiRequestsRecordTheirStatus) {
    contacts(false);
    const std::string line = send("a-3-0-2", text_request("api", "111^|^", "0^|^Bob^|^", "work^|^", 2), true);
    EXPECT_EQ(line.rfind("api ", 0), 0u);
    EXPECT_NE(line.find("-3-0-2"), std::string::npos);  // id, modem, priority
    EXPECT_EQ(api_status(3), API_STATUS_SENDING);
    EXPECT_EQ(job_of(line).enctype, 2);
    EXPECT_EQ(next_outbox().id, 3);

    hub->job_outstanding = 0;
    EXPECT_EQ(send("a-4-0-2", text_request("api", "111^|^", "", "nosuchgroup^|^"), true), "<none>");
    EXPECT_EQ(api_status(4), API_STATUS_NO_RECIPIENT);
    EXPECT_EQ(hub->job_outstanding, 0);
    EXPECT_FALSE(std::filesystem::exists(last_request.job_line));

    // The next plain request is not taken for an API one.
    const std::string plain = send("p-0-2", text_request("plain", "111^|^"));
    EXPECT_EQ(plain.rfind("api ", 0), std::string::npos);
    EXPECT_EQ(plain.size(), JOB_LINE_SIZE);
}

// The refusal names the first unknown recipient, under the function that
// reads the lists, whichever list it is in.
TEST_F(SendRequest, UnknownApiRecipientsAreRefusedAndTracedOnce) {
    contacts(false);
    const struct {
        const char* name;
        std::string request;
        const char* trace;
    } cases[] = {
        {"a-5-0-2", text_request("api", "", "0^|^Nobody^|^0^|^Noone^|^"),
         ": expand: no address-book entry [Nobody] for API message 5"},
        {"a-6-0-2", text_request("api", "111^|^", "0^|^Bob^|^", "nosuchgroup^|^othergroup^|^"),
         ": expand: no group [nosuchgroup] for API message 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.entries.clear();
        EXPECT_EQ(send(c.name, c.request, true), "<none>");
        EXPECT_EQ(api_status(c.name[2] - '0'), API_STATUS_NO_RECIPIENT);
        int unknown = 0;
        for (const auto& t : sink.texts())
            if (t.find(" for API message ") != std::string::npos) {
                ++unknown;
                EXPECT_NE(t.find("] debug: send_request: "), std::string::npos) << t;
                EXPECT_NE(t.find(c.trace), std::string::npos) << t;
            }
        EXPECT_EQ(unknown, 1);
    }
}

// Every request handed to the LB peer is checked on its own: an unknown
// name in one does not hide the unknown name of the next.
TEST_F(SendRequest, EachApiRequestForTheLbPeerTracesItsUnknownRecipient) {
    contacts(false);
    hub->job_outstanding = 1;
    for (int id : {11, 12}) {
        const std::string p = path("/tmp/lb-" + std::to_string(id) + "-0-2");
        std::ofstream(p, std::ios::binary) << text_request("x", "111^|^", "0^|^Nobody^|^");
        ASSERT_TRUE(store_pending_job(*hub, "send-sms api " + p));
    }
    for (int id : {11, 12}) {
        SCOPED_TRACE(id);
        sink.clear();
        handle_lb_message(*hub, "LB_OK request");
        const std::string line = receive(lb_peer);
        EXPECT_NE(line.find("-" + std::to_string(id) + "-0-2"), std::string::npos) << line;
        EXPECT_TRUE(traced(": expand: no address-book entry [Nobody] for API message " + std::to_string(id)));
    }
}

TEST_F(SendRequest, MalformedRequestsAreDroppedWithTheirFiles) {
    std::string binary;
    for (int i = 1; i < 256; ++i) binary.push_back(static_cast<char>(i));
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"NUL first", std::string("\0user)|(0)|(1)|(x)|(NUMBER:4:111^|^", 34)},
        {"no fields", "just some text"},
        {"no text field", "user)|(0)|(3"},
        {"negative length", "user)|(0)|(-1)|(abc)|(NUMBER:6:111^|^"},
        {"huge length", "user)|(0)|(99999999999)|(abc)|(NUMBER:6:111^|^"},
        {"length beyond the text", "user)|(0)|(10)|(abc)|(NUMBER:6:111^|^"},
        {"length not a number", "user)|(0)|(x3)|(abc)|(NUMBER:6:111^|^"},
        {"count beyond the list", "user)|(0)|(3)|(abc)|(NUMBER:60:111^|^"},
        {"count short of the list", "user)|(0)|(3)|(abc)|(NUMBER:2:111^|^"},
        {"negative count", "user)|(0)|(3)|(abc)|(NUMBER:-6:111^|^"},
        {"count without its colon", "user)|(0)|(3)|(abc)|(NUMBER:6"},
        {"binary", binary},
        {"binary fields", "us\xff\x01)|(\x80)|(2)|(\xfe\xfd)|(NUMBER:\x01\x02:"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        const std::string name = "bad" + std::to_string(n) + "-" + std::to_string(n) + "-0-2";
        EXPECT_EQ(send(name, c.content, true), "<none>") << c.what;
        EXPECT_FALSE(std::filesystem::exists(path("/tmp/" + name))) << c.what;
        EXPECT_EQ(api_status(n), API_STATUS_BAD_REQUEST) << c.what;
        EXPECT_EQ(hub->job_outstanding, 0) << c.what;
    }
    // A line end after the last list is not part of it; the next request works.
    const std::string line = send("good-0-2", text_request("fine", "111^|^") + "\r\n");
    EXPECT_EQ(job_of(line).numbers, std::vector<std::string>{"111"});
}

TEST_F(SendRequest, RequestPathsOutsideTheRequestDirectoriesAreRefused) {
    std::filesystem::create_directories(path("/tmpx"));
    const std::string precious = path("/var/config/precious-0-0-2");
    const std::string content = text_request("secret", "111^|^");
    std::ofstream(precious) << content;
    std::filesystem::create_symlink(precious, path("/tmp/link-0-0-2"));
    std::filesystem::create_directory_symlink(path("/var/config"), path("/tmp/dir"));
    std::filesystem::create_directories(path("/tmp/adir-0-0-2"));
    std::ofstream(path("/tmpx/r-0-0-2")) << content;
    const std::string refused[] = {
        precious,
        path("/tmp/../var/config/precious-0-0-2"),
        path("/tmp/./link-0-0-2"),
        path("/tmp/link-0-0-2"),
        path("/tmp/dir/precious-0-0-2"),
        path("/tmp/adir-0-0-2"),
        path("/tmp/missing-0-0-2"),
        path("/tmpx/r-0-0-2"),
        path("/tmp/"),
    };
    for (const auto& p : refused) {
        sink.clear();
        for (const char* form : {"send-sms ", "send-sms api "}) {
            EXPECT_EQ(prepare_send_job(*hub, form + p), 0) << p;
            store_pending_job(*hub, form + p);
        }
        EXPECT_TRUE(traced("refused")) << p;
    }
    EXPECT_EQ(read_file(precious), content);
    EXPECT_EQ(read_file(path("/tmpx/r-0-0-2")), content);
    EXPECT_TRUE(std::filesystem::is_symlink(path("/tmp/link-0-0-2")));
    EXPECT_TRUE(std::filesystem::is_directory(path("/tmp/adir-0-0-2")));
    EXPECT_EQ(rows(), 0);

    // Each of the front ends' directories is accepted.
    for (const char* folder : {"/tmp/", "/var/tmp/", "/var/run/"}) {
        hub->job_outstanding = 0;
        const std::string p = path(std::string(folder) + "ok-0-2");
        std::ofstream(p) << content;
        ASSERT_EQ(prepare_send_job(*hub, "send-sms " + p), 1) << folder;
        dispatch_send_job(*hub, "send-sms " + p);
        EXPECT_EQ(job_of(receive(driver)).sms_text, "secret") << folder;
    }
}

// ---- broadcast trigger jobs --------------------------------------------

class TriggerJob : public SendRequest {
protected:
    void SetUp() override {
        SendRequest::SetUp();
        contacts(false);
    }
    void broadcast(std::uint32_t id, const std::string& sender, const std::string& text, const std::string& groups,
                   int priority = 2) {
        BroadcastJob b;
        b.message_id = id;
        b.encoding = 0;
        b.priority = priority;
        b.text = text;
        b.text_length = static_cast<std::int32_t>(text.size());
        b.sender = sender;
        b.recipient_list = groups;
        hub->broadcast = b;
    }
};

TEST_F(TriggerJob, BuiltAtOnceWithTheSenderFirst) {
    // The sender 222 is also in the group: it gets the message twice.
    broadcast(0, "222", "line one\r\nline two)|(", "friends]|[");
    BuiltJob built = build_trigger_job(*hub, 0);
    std::string job_line = built.job_line;
    EXPECT_FALSE(hub->broadcast);
    EXPECT_FALSE(built.parked);
    EXPECT_FALSE(built.nothing_built);
    EXPECT_EQ(hub->job_outstanding, 1);
    EXPECT_NE(job_line.find("-0-0-2"), std::string::npos);
    const JobFile job = job_of(job_line);
    EXPECT_EQ(job.sms_text, "line one\nline two)|(");
    EXPECT_EQ(job.numbers, (std::vector<std::string>{"222", "222", "444"}));
    EXPECT_EQ(job.no_of_recp, 3);
    const Outbox o = next_outbox();
    EXPECT_EQ(o.list, ",222,friends");
    EXPECT_EQ(o.text, "line one\nline two)|(");
    EXPECT_EQ(o.user, "admin");

    // A group nobody is in: no job, no record.
    hub->job_outstanding = 0;
    broadcast(0, "0", "nobody", "nosuchgroup]|[");
    built = build_trigger_job(*hub, 0);
    job_line = built.job_line;
    EXPECT_TRUE(built.nothing_built);
    EXPECT_FALSE(std::filesystem::exists(job_line));
    EXPECT_EQ(receive(sent_items), "<none>");

    built = build_trigger_job(*hub, 0);  // no object
    EXPECT_FALSE(built.parked);
}

TEST_F(TriggerJob, ParkedWhileAJobIsOutAndSentAfterTheNextRequestForWork) {
    hub->job_outstanding = 1;
    broadcast(0, "+4917000", "first\r)|(", "work]|[friends]|[", 3);
    EXPECT_TRUE(build_trigger_job(*hub, 0).parked);
    EXPECT_FALSE(hub->broadcast);
    broadcast(9, "0", "api one", "work]|[", 1);  // an API broadcast: no sender to copy
    build_trigger_job(*hub, 0);
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(hub->pending[3], 1);
    EXPECT_EQ(receive(driver), "<none>");

    // Restarted in between: the rows wait in the store.
    make_hub();
    contacts(false);
    hub->job_outstanding = 0;
    handle_driver_message(*hub, "P_JB");
    const std::string line = receive(driver);
    ASSERT_EQ(line.size(), TRIGGER_LINE_SIZE);
    EXPECT_EQ(line.rfind("ISABROADCASTTRIGGER 0 ", 0), 0u) << line;
    const JobFile job = job_of(line);
    EXPECT_EQ(job.sms_text, "first)|(");
    EXPECT_EQ(job.numbers, (std::vector<std::string>{"+4917000", "222", "444", "555"}));
    EXPECT_EQ(next_outbox().list, ",+4917000,work,friends");
    EXPECT_EQ(hub->job_outstanding, 1);

    hub->job_outstanding = 0;
    handle_driver_message(*hub, "P_JB");
    const std::string api = receive(driver);
    EXPECT_EQ(api.rfind("api ", 0), 0u) << api;
    EXPECT_NE(api.find("-9-0-1"), std::string::npos) << api;
    EXPECT_EQ(job_of(api).numbers, (std::vector<std::string>{"222", "555"}));
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(read_file(path("/var/run/job_stats_file")), "0\n0\n0\n0\n0\n2");
}

TEST_F(TriggerJob, StoredBroadcastForTheLbPeerLeavesACopyForTheSender) {
    hub->job_outstanding = 1;
    broadcast(0, "+4917000", "to the peer", "work]|[");
    build_trigger_job(*hub, 0);
    handle_lb_message(*hub, "LB_OK request");
    const std::string line = receive(lb_peer);
    ASSERT_EQ(line.size(), JOB_LINE_SIZE);
    EXPECT_EQ(job_of(line).numbers, (std::vector<std::string>{"222", "555"}));
    EXPECT_FALSE(hub->lb.outbox_path.empty());
    EXPECT_EQ(decode_outbox(read_file(hub->lb.outbox_path)).status, 1);
    // The sender's copy waits in the store at priority 3.
    EXPECT_EQ(hub->pending[3], 1);
    hub->job_outstanding = 0;
    handle_driver_message(*hub, "P_JB");
    const JobFile copy = job_of(receive(driver));
    EXPECT_EQ(copy.sms_text, "to the peer");
    EXPECT_EQ(copy.numbers, std::vector<std::string>{"+4917000"});
}

// The request files of the HTTP API front end, read by the code above:
// each recipient kind, each encoding, and the largest file the front end
// writes, which the job store still takes while a job is out.
TEST_F(SendRequest, ApiFrontEndRequestFilesExpandAsMeant) {
    contacts(false);
    struct Case {
        std::string body;
        std::vector<std::string> numbers;
        std::int32_t enctype;
        std::string text;
        const char* outbox;
    };
    const Case cases[] = {
        {R"({"to":["999","+4917","999"],"contacts":["Carol"],"groups":["work"],"text":"Hi \u00a3{"})",
         {"+4917", "222", "444", "555", "999"}, 0, "Hi \xa3{", ",999,+4917,999,Carol,work"},
        {R"({"everybody":true,"text":"\u20ac"})", {"111", "222", "333", "444", "555", "666"}, 2, "20AC", ",__ALL__"},
        {R"({"groups":["friends","work"],"encoding":"binary","data_hex":"0aff0d"})", {"222", "444", "555"}, 1,
         "\x0a\xff\x0d", ",friends,work"},
        {R"({"contacts":["Bob","Erin"],"text":"\ud83d\ude00","priority":3})", {"222", "666"}, 2, "D83DDE00", ",Bob,Erin"},
    };
    int id = 0;
    for (const Case& c : cases) {
        ++id;
        hub->job_outstanding = 0;
        auto decoded = apigate::decode_send(c.body, SevenBitTables::gsm);
        ASSERT_TRUE(std::holds_alternative<apigate::SendRequest>(decoded)) << c.body;
        const auto& req = std::get<apigate::SendRequest>(decoded);
        const std::string name = "api" + std::to_string(id) + "-" + std::to_string(id) + "-0-" + std::to_string(req.priority);
        const std::string line = send(name, apigate::request_file_text(req), true);
        ASSERT_EQ(line.rfind("api ", 0), 0u) << c.body << " " << line;
        const JobFile job = job_of(line);
        EXPECT_EQ(job.numbers, c.numbers) << c.body;
        EXPECT_EQ(job.enctype, c.enctype) << c.body;
        EXPECT_EQ(job.sms_text, c.text) << c.body;
        EXPECT_EQ(api_status(id), API_STATUS_SENDING) << c.body;
        EXPECT_EQ(next_outbox().list, c.outbox) << c.body;
    }

    // The largest request: stored while a job is out, then sent whole.
    const std::string body = R"({"to":["111"],"text":")" + std::string(apigate::MAX_REQUEST_FILE - 54, 'z') + "\"}";
    auto decoded = apigate::decode_send(body, SevenBitTables::gsm);
    ASSERT_TRUE(std::holds_alternative<apigate::SendRequest>(decoded));
    apigate::SendRequest req = std::get<apigate::SendRequest>(decoded);
    const std::string text = apigate::request_file_text(req);
    ASSERT_EQ(text.size(), apigate::MAX_REQUEST_FILE);
    hub->job_outstanding = 1;
    const std::string stored = path("/tmp/big-9-0-2");
    std::ofstream(stored, std::ios::binary) << text;
    EXPECT_TRUE(store_pending_job(*hub, "send-sms api " + stored));
    EXPECT_EQ(api_status(9), 0);
    // One byte more, and the store would refuse it.
    req.text += 'z';
    const std::string refused = path("/tmp/bigger-10-0-2");
    std::ofstream(refused, std::ios::binary) << apigate::request_file_text(req);
    store_pending_job(*hub, "send-sms api " + refused);
    EXPECT_EQ(api_status(10), API_STATUS_BAD_REQUEST);

    hub->job_outstanding = 0;
    handle_driver_message(*hub, "P_JB");
    const JobFile job = job_of(receive(driver));
    EXPECT_EQ(job.sms_text, std::string(apigate::MAX_REQUEST_FILE - 54, 'z'));
    EXPECT_EQ(job.numbers, std::vector<std::string>{"111"});
}

TEST(PendingBroadcast, TextRoundTripsAndBadTextsAreRefused) {
    BroadcastJob b;
    b.message_id = 12;
    b.modem_index = 0;
    b.encoding = 2;
    b.text = "00410042)|(x";
    b.text_length = static_cast<std::int32_t>(b.text.size());
    b.sender = "+4917000";
    b.recipient_list = "g1]|[g2]|[";
    const std::string text = pending_broadcast_text(b);
    EXPECT_EQ(text, "12)|(0)|(2)|(12)|(+4917000)|(00410042)|(x)|(g1]|[g2]|[");
    BroadcastJob back;
    ASSERT_TRUE(parse_pending_broadcast(text, back));
    EXPECT_EQ(back.message_id, 12u);
    EXPECT_EQ(back.encoding, 2);
    EXPECT_EQ(back.text, b.text);
    EXPECT_EQ(back.sender, b.sender);
    EXPECT_EQ(back.recipient_list, b.recipient_list);
    for (const char* bad : {"", "1)|(0)|(0", "x)|(0)|(0)|(1)|(s)|(t)|(g", "1)|(0)|(0)|(-1)|(s)|(t)|(g", "1)|(0)|(0)|(40)|(s)|(t"})
        EXPECT_FALSE(parse_pending_broadcast(bad, back)) << bad;
}

}  // namespace
}  // namespace gw::msghub
