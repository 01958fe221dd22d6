// The delivery client's process: its socket, the requests it takes from
// inboxkeeper and local clients, the settings of delivery target 1 and the
// interval timer that makes inboxkeeper retry undelivered messages.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

namespace gw::postrelay {

inline constexpr const char* SOCKET_PATH = "/var/run/UNIXSOCKETHTTP";
inline constexpr const char* INBOXKEEPER_PATH = "/var/run/TEMP_UNIXSOCKETHTTP";
inline constexpr const char* BODY_FILE = "/var/run/inbox_sms_post_1";
inline constexpr const char* MDMLINK_BODY_FILE = "/var/run/mdmlink_sms_post_1";
inline constexpr const char* PRODUCT_TOKEN = "Kestrune";
inline constexpr std::size_t REQUEST_READ_MAX = 512;  // a request holds at most 511 characters
inline constexpr std::size_t SETTING_MAX = 99;        // 100-byte settings fields
inline constexpr int START_DELAY_SECONDS = 5;
inline constexpr int MODEM_NUMBER = 1;

// Directories a "post-sms-modem" request may name a file in.
inline constexpr const char* POSTING_DIRS[] = {"/var/run", "/tmp", "/var/tmp"};

struct Target {
    std::string hostname;
    std::string port = "80";
    std::string page;
    int send_enc = 0;
    int authentication = 0;
    std::string username;
    std::string password;
    bool tls = false;
    bool tls_verify = true;
    std::string tls_ca_file;
};

// One message record of a kind-1 request or a kind-2 record file.
struct ParsedRecord {
    int total_length = 0;
    std::string sender;  // up to 53 characters
    std::string modem;   // up to 99
    std::string date;    // up to 19
    std::string time;    // up to 19
    int enc_type = 0;
    std::string text;    // up to 805, XML-escaped for HTTP
};

// The real-time interval timer; tests put a recorder in its place.
class IntervalTimer {
public:
    virtual ~IntervalTimer() = default;
    virtual void start(int seconds) = 0;
    virtual void stop() = 0;
};

class RealTimer final : public IntervalTimer {
public:
    void start(int seconds) override;
    void stop() override;
};

struct PostrelayState {
    std::string root;  // prefix of every fixed path (tests)
    Target target;     // delivery target 1
    int protocol = 1;
    int interval = 0;
    bool enabled = false;
    bool timer_running = false;
    int sock = -1;
    IntervalTimer* timer = nullptr;
    ParsedRecord record;         // reused by every record posting
    std::string fail_summary;    // the record-file batch, for faillog entries

    std::string at(const char* path) const { return root + path; }
};

// Flags the signal handlers set; the loop does the work.
extern volatile std::sig_atomic_t g_send_in_progress;
extern volatile std::sig_atomic_t g_alarm_fired;
extern volatile std::sig_atomic_t g_request_due;

int postrelay_main(int argc, char** argv);

// false when the program must end: "status" is there and not "enable".
bool load_settings(PostrelayState& state);
void load_target(PostrelayState& state);
int open_unix_domain_http(PostrelayState& state, const char* path);
void start_waiting_on_socket(PostrelayState& state);
// What a timer tick asks for, done in the loop rather than the handler.
void serve_pending_alarm(PostrelayState& state);
void process_buffer(PostrelayState& state, char* text);
int sendmessagetoinboxkeeper(PostrelayState& state, const std::string& text);
void startRealtimer(PostrelayState& state, int interval);
void stop_timer(PostrelayState& state);
void send_nonpolling_to_server(PostrelayState& state, const std::string& path);
std::string build_url(const PostrelayState& state);
// Body paths from requests are outside input: only regular files in the
// posting directories, reached without "..", "." or symbolic links.
bool posting_path_allowed(const PostrelayState& state, std::string_view path);

// A posted file held as it was checked: its directory reached again without
// symbolic links and kept open, the file opened in it. What is read and
// what is removed afterwards is that file, whatever the path names by then.
class PostingFile {
public:
    PostingFile() = default;
    ~PostingFile() { close(); }
    PostingFile(const PostingFile&) = delete;
    PostingFile& operator=(const PostingFile&) = delete;

    // For a path posting_path_allowed took; false when its directory or a
    // regular file in it cannot be opened that way.
    bool open(const PostrelayState& state, std::string_view path);
    int fd() const { return fd_; }
    // The open file as a stream; it owns the descriptor from then on.
    std::FILE* stream();
    // Removes the file's name only while it still names the open file.
    void remove();
    void close();

private:
    int dir_ = -1;
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    std::string name_;
    std::string path_;
};

// Keeps the body file's directory open for the termination handler, which
// removes the body file there.
void hold_body_directory(const PostrelayState& state);
[[noreturn]] void terminate_program();

}  // namespace gw::postrelay
