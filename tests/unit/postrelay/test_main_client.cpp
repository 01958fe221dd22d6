// The requests on the client's socket, its settings, the timer periods and
// the checks on the file paths that requests name.
#include <sys/stat.h>
#include <sys/wait.h>

#include "relay_fixture.h"
#include "sms_payload.h"

namespace gw::postrelay::test {
namespace {

class RelayRequest : public RelayFixture {};

TEST_F(RelayRequest, SocketIsOwnerOnly) {
    struct stat st {};
    ASSERT_EQ(::stat((root + SOCKET_PATH).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RelayRequest, TimerPeriods) {
    struct Case {
        const char* conf;
        int interval;
    } cases[] = {
        {"timeout=10\n", 30}, {"timeout=45\n", 45}, {"protocol=0\n", 0}, {"timeout=0\n", 30},
    };
    for (const auto& c : cases) {
        PostrelayState fresh;
        fresh.root = root;
        write_file("/var/config/http_server_conf", c.conf);
        EXPECT_TRUE(load_settings(fresh));
        EXPECT_EQ(fresh.interval, c.interval) << c.conf;
    }
    // "set-sms-timer" has no minimum; it stops a running timer first.
    request("set-sms-timer  10^|^");
    EXPECT_EQ(timer.started, std::vector<int>{10});
    EXPECT_EQ(to_inboxkeeper(), std::vector<std::string>{"req_sms_data 10"});
    request("set-sms-timer 0^|^");
    EXPECT_EQ(timer.stops, 1);
    EXPECT_FALSE(state.timer_running);
    EXPECT_EQ(to_inboxkeeper(), std::vector<std::string>{"req_sms_data 0"});
    EXPECT_EQ(timer.started.size(), 1u);
}

TEST_F(RelayRequest, StatusSetting) {
    PostrelayState fresh;
    fresh.root = root;
    write_file("/var/config/http_server_conf", "status=disable\nprotocol=0\n");
    EXPECT_FALSE(load_settings(fresh));
    write_file("/var/config/http_server_conf", "status=enable\r\n");
    EXPECT_FALSE(load_settings(fresh));  // a carriage return is not "enable"
    write_file("/var/config/http_server_conf", "protocol=0\nstatus=enable\n");
    EXPECT_TRUE(load_settings(fresh));
    EXPECT_TRUE(fresh.enabled);
    EXPECT_EQ(fresh.protocol, 0);
}

TEST_F(RelayRequest, TargetSettingsAndSetSms) {
    write_file("/var/config/http_server_conf_1",
               "hostname=example.org\nport=8080\ndefault-page=in/post\nsend-enc=1\nauthentication=1\nusername=u\npassword=p\n");
    load_target(state);
    EXPECT_EQ(build_url(state), "http://example.org:8080/in/post");
    EXPECT_EQ(state.target.send_enc, 1);
    EXPECT_EQ(state.target.authentication, 1);

    struct Case {
        const char* request;
        std::string Target::*field;
        const char* value;
    } cases[] = {
        {"set-sms 1 hostname 10.1.2.3^|^", &Target::hostname, "10.1.2.3"},
        {"set-sms 1 port 81^|^", &Target::port, "81"},
        {"set-sms 1 username alice^|^", &Target::username, "alice"},
        {"set-sms 1 password p w^|^", &Target::password, "p w"},
        {"set-sms 1 default_page ]NULL[^|^", &Target::page, ""},
        {"set-sms 2 hostname evil.example^|^", &Target::hostname, "10.1.2.3"},
        {"set-sms 1 hostname^|^", &Target::hostname, "10.1.2.3"},
        {"set-sms 1 hostname nodelimiter", &Target::hostname, "10.1.2.3"},
        {"set-sms 1 colour red^|^", &Target::hostname, "10.1.2.3"},
    };
    for (const auto& c : cases) {
        request(c.request);
        EXPECT_EQ(state.target.*(c.field), c.value) << c.request;
    }
    EXPECT_EQ(build_url(state), "http://10.1.2.3:81/");
    EXPECT_TRUE(logged("set-sms for target 2 ignored"));
    EXPECT_FALSE(logged("p w")) << all_logs();  // the password never reaches a trace line

    request("set-sms 1 authentication 0^|^");
    request("set-sms 1 send_enc 0^|^");
    request("set-sms 1 protocol 0^|^");
    EXPECT_EQ(state.target.authentication, 0);
    EXPECT_EQ(state.target.send_enc, 0);
    EXPECT_EQ(state.protocol, 0);

    // "status" "enable" stops the timer and leaves it stopped.
    request("set-sms-timer 5^|^");
    to_inboxkeeper();
    request("set-sms 1 status enable^|^");
    EXPECT_TRUE(state.enabled);
    EXPECT_FALSE(state.timer_running);
    EXPECT_EQ(timer.stops, 1);
}

TEST_F(RelayRequest, JunkIsIgnored) {
    for (const char* junk : {"", " ", "req_sms_data", "post-sms-modem", "post-sms-modem 3", "post-sms-modem 3 /var/run/x",
                             "set-sms-timer", "set-sms-timer 5", "\xff\xfe garbage ]|[ ^|^", "post-sms-modem 9 x]|["})
        request(junk);
    EXPECT_TRUE(to_inboxkeeper().empty());
    EXPECT_TRUE(timer.started.empty());
}

TEST_F(RelayRequest, PathChecks) {
    namespace fs = std::filesystem;
    write_file("/var/run/body", "x");
    write_file("/tmp/body", "x");
    write_file("/var/tmp/body", "x");
    write_file("/etc/secret", "x");
    fs::create_directories(root + "/tmp/sub");
    write_file("/tmp/sub/body", "x");
    fs::create_symlink(root + "/etc/secret", root + "/tmp/link");
    fs::create_directory_symlink(root + "/etc", root + "/tmp/dirlink");
    fs::create_directories(root + "/tmp/adir");
    struct Case {
        const char* path;
        bool allowed;
    } cases[] = {
        {"/var/run/body", true},        {"/tmp/body", true},           {"/var/tmp/body", true},
        {"/tmp/sub/body", true},        {"/tmp//body", true},          {"/etc/secret", false},
        {"/tmp/link", false},           {"/tmp/dirlink/secret", false}, {"/tmp/../etc/secret", false},
        {"/tmp/sub/../body", false},    {"/tmp/./body", false},        {"/tmp/adir", false},
        {"/tmp/missing", false},        {"/tmp", false},               {"/tmp/", false},
        {"tmp/body", false},            {"/tmpx/body", false},         {"", false},
        {"/var/runx/body", false},      {"/tmp/sub/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(posting_path_allowed(state, c.path), c.allowed) << c.path;
}

TEST_F(RelayRequest, RefusedPathFailsAndTouchesNothing) {
    write_file("/etc/secret", "XMLDATA=<?xml secret");
    std::filesystem::create_symlink(root + "/etc/secret", root + "/var/run/inbox_sms_post_1");
    request("post-sms-modem 3 /var/run/inbox_sms_post_1]|[");
    request("post-sms-modem 3 /var/run/../../etc/secret]|[");
    request("post-sms-modem 2 /etc/secret]|[");
    EXPECT_EQ(to_inboxkeeper(), (std::vector<std::string>{"np_delivery_failed", "np_delivery_failed"}));
    EXPECT_TRUE(std::filesystem::is_symlink(root + "/var/run/inbox_sms_post_1"));
    EXPECT_TRUE(exists("/etc/secret"));
}

TEST_F(RelayRequest, MissingBodyFile) {
    state.target.hostname = "127.0.0.1";
    send_nonpolling_to_server(state, "/var/run/inbox_sms_post_1");
    EXPECT_TRUE(logged("NON-POLLING RECEIVE API DELIVERY FAILED: Unable to open file."));
    EXPECT_EQ(to_inboxkeeper(), std::vector<std::string>{"np_delivery_failed"});
}

const std::string BODY =
    "XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<Response>\r\n</Response>";

TEST_F(RelayRequest, PreparedBodyOutcomes) {
    struct Case {
        int protocol;
        const char* reply;
        const char* result;
    } cases[] = {
        {1, "HTTP/1.1 200 OK\r\n\r\n", "np_delivery_success"},
        {1, "HTTP/1.1 403 Forbidden\r\n\r\n", "np_delivery_failed"},
        {1, "HTTP/1.1 500 Internal Server Error\r\n\r\n", "np_delivery_failed"},
        {1, "hello there\r\n", "np_delivery_failed"},
        {0, "OK", "np_delivery_success"},
        {0, "Connected", "np_delivery_success"},
        {0, "NOPE", "np_delivery_failed"},
        {0, "", "np_delivery_failed"},
    };
    for (const auto& c : cases) {
        LoopbackServer server({{c.reply}});
        point_at(server, c.protocol);
        write_file(BODY_FILE, BODY + std::string(1, '\0'));
        request("post-sms-modem 3 /var/run/inbox_sms_post_1]|[");
        EXPECT_EQ(to_inboxkeeper(), std::vector<std::string>{c.result}) << c.reply;
        EXPECT_FALSE(exists(BODY_FILE));
        const std::string req = server.requests().at(0);
        if (c.protocol == 1) {
            // The prefix stays, the rest is percent-encoded; the NUL is not sent.
            EXPECT_TRUE(req.ends_with("\r\n\r\nXMLDATA=%3C%3Fxml%20version%3D%221.0%22%20encoding%3D%22ISO-8859-1%22%3F%3E"
                                      "%0D%0A%3CResponse%3E%0D%0A%3C%2FResponse%3E\r\n"))
                << req;
        } else {
            EXPECT_TRUE(req.ends_with("\r\n\r\n" + BODY + "\r\n")) << req;
        }
    }
    EXPECT_EQ(g_send_in_progress, 0);
}

// While the server answers, the posted file's directory is swapped for a
// link to another directory holding a file of the same name, or the file
// itself is replaced: only the file that was posted may go.
TEST_F(RelayRequest, OnlyThePostedFileIsRemovedWhateverItsPathNamesByThen) {
    namespace fs = std::filesystem;
    struct Case {
        int kind;
        bool swap_directory;  // else the file is replaced in its directory
    } cases[] = {{3, true}, {2, true}, {3, false}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + (c.swap_directory ? " directory" : " file"));
        fs::create_directories(root + "/tmp/batch");
        fs::create_directories(root + "/outside");
        write_file("/tmp/batch/post",
                   c.kind == 3 ? BODY + std::string(1, '\0') : record_file_entry("1^|^+1^|^d^|^t^|^m^|^0^|^"));
        write_file("/outside/post", "not posted");
        const auto swap = [&] {
            if (c.swap_directory) {
                fs::rename(root + "/tmp/batch", root + "/tmp/batch.posted");
                fs::create_directory_symlink(root + "/outside", root + "/tmp/batch");
            } else {
                fs::rename(root + "/tmp/batch/post", root + "/tmp/batch/post.posted");
                fs::rename(root + "/outside/post", root + "/tmp/batch/post");
            }
        };
        LoopbackServer server({{"HTTP/1.1 200 OK\r\n\r\n", true, 0, swap}});
        point_at(server);
        capture.sink.clear();
        request("post-sms-modem " + std::to_string(c.kind) + " /tmp/batch/post]|[");
        EXPECT_EQ(server.requests().size(), 1u);
        if (c.swap_directory) {
            EXPECT_EQ(read_text("/outside/post"), "not posted");
            EXPECT_FALSE(exists("/tmp/batch.posted/post"));
            EXPECT_FALSE(logged("was replaced"));
        } else {
            EXPECT_EQ(read_text("/tmp/batch/post"), "not posted");
            EXPECT_TRUE(exists("/tmp/batch/post.posted"));
            EXPECT_TRUE(logged("posted file [/tmp/batch/post] was replaced; left in place")) << all_logs();
        }
        for (const char* d : {"/tmp/batch", "/tmp/batch.posted", "/outside"}) fs::remove_all(root + d);
        to_inboxkeeper();
    }
}

// A FIFO put where the checked file was is refused, not waited on: the
// client would otherwise hang in the open until some writer came.
TEST_F(RelayRequest, AFifoInPlaceOfThePostedFileIsRefusedAtOnce) {
    std::filesystem::create_directories(root + "/tmp/batch");
    ASSERT_EQ(::mkfifo((root + "/tmp/batch/post").c_str(), 0600), 0);
    ::alarm(20);  // a blocking open ends the test instead of the run
    PostingFile file;
    EXPECT_FALSE(file.open(state, "/tmp/batch/post"));
    ::alarm(0);
    std::filesystem::remove_all(root + "/tmp/batch");
}

// The termination handler removes the body file in the directory held
// since start-up, not whatever the path names by then.
TEST_F(RelayRequest, TerminationRemovesTheBodyFileOfTheHeldDirectory) {
    namespace fs = std::filesystem;
    hold_body_directory(state);
    write_file(BODY_FILE, "left over");
    fs::rename(root + "/var/run", root + "/var/run.held");
    fs::create_directories(root + "/outside");
    write_file("/outside/inbox_sms_post_1", "not ours");
    fs::create_directory_symlink(root + "/outside", root + "/var/run");
    const pid_t child = ::fork();
    if (child == 0) terminate_program();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(read_text("/outside/inbox_sms_post_1"), "not ours");
    EXPECT_FALSE(exists("/var/run.held/inbox_sms_post_1"));
}

// A kind-1 record while the timer runs waits in the record file.
TEST_F(RelayRequest, KindOneWithTimerIsAppended) {
    request("set-sms-timer 30^|^");
    request("post-sms-modem 1 1^|^+1^|^d^|^t^|^hello^|^]|[");
    request("post-sms-modem 1 1^|^+2^|^d^|^t^|^again^|^]|[");
    std::ifstream in(root + BODY_FILE, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, record_file_entry("1^|^+1^|^d^|^t^|^hello^|^") + record_file_entry("1^|^+2^|^d^|^t^|^again^|^"));
}

TEST_F(RelayRequest, TimerTicks) {
    state.interval = 7;
    g_alarm_fired = 1;
    g_request_due = 1;
    serve_pending_alarm(state);
    EXPECT_EQ(to_inboxkeeper(), std::vector<std::string>{"req_sms_data 7"});
    // A tick during a posting asks for nothing.
    g_alarm_fired = 1;
    g_request_due = 0;
    serve_pending_alarm(state);
    EXPECT_TRUE(to_inboxkeeper().empty());
    EXPECT_TRUE(logged("Non-Polling Interval Timer Fired."));
}

}  // namespace
}  // namespace gw::postrelay::test
