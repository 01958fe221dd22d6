// The driver's prioritised queue of send jobs: inline and file
// jobs, the unfinished-jobs file, span computation and job completion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

namespace gw::mdmlink {

inline constexpr std::size_t JOB_FILENAME_MAX = 51;
inline constexpr std::size_t SEND_NUMBER_MAX = 50;
inline constexpr int DEFAULT_PRIORITY = 2;
inline constexpr int ALLOW_SEND_SECONDS = 360;
inline constexpr int SPAN_LEN_7BIT = 160;
inline constexpr int SPAN_LEN_8BIT = 140;
inline constexpr int SPAN_LEN_UCS2 = 280;  // hexadecimal characters
inline constexpr int MAX_SPANS = 255;      // the header's one-octet count
inline constexpr const char* UNFINISHED_JOBS_FILE = "/var/run/unfinished_jobs";
inline constexpr const char* JOB_DIRECTORY = "/tmp";
inline constexpr std::size_t UNFINISHED_LINE_MAX = 99;

// One job (p_sendquenode). Owned by the queue.
struct p_sendquenode {
    std::string filename;  // job file path; empty for inline jobs
    int priority = DEFAULT_PRIORITY;
    int enctype = 0;        // 0 7-bit codes, 1 8-bit, 2 UCS2 as hexadecimal text
    int api_job_stat = -1;  // -1 none yet, 0 all sent, 4 all failed, 1 mixed
    int msg_id = 0;
    int no_of_recp = 1;
    int total_spans = 1;
    int max_span_len = 0;
    int span_pdu_ref = 0;
    int span = 1;
    int span_pos = 0;
    int last_span_len = 0;
    int pdu_mode_status = 0;
    int pdu_combine_send = 0;
    int filepos = 0;
    int try_count = 0;        // "try"
    std::string send_number;  // at most 50 characters
    int sms_len = 0;
    std::string sms_text;     // exactly sms_len units (codes may hold 0x00)
    bool has_text = false;    // sms_text allocated
};

// Process-wide state of the queue (part of the driver's state; a test
// makes a fresh one with sendqueue_reset).
struct SendQueueState {
    std::list<p_sendquenode> queue;  // front first
    int finished_recipients = 0;
    int span_ref_counter = 4;
    // Paced sending returns to the main loop between the messages of the
    // front job; until the job ends it stays the front.
    bool front_in_flight = false;
    std::string unfinished_jobs_path = UNFINISHED_JOBS_FILE;
    std::string job_directory = JOB_DIRECTORY;
};

SendQueueState& sendqueue_state();
void sendqueue_reset();
p_sendquenode* sendqueue_front();

void sendqueue_jobs_process_cmd(const std::string& text);
void sendqueue_jobs_add_all_unfinished_jobs_file();
// 1 the front job finished; -1 nothing sent, waiting, or the job failed;
// 0 (paced) one message went out and the job goes on at the next call.
int sendqueue_send_next();
// Paced and a message can go out now: the main loop should not wait.
bool sendqueue_send_due();
void sendqueue_node_clear(p_sendquenode& node);
int sendqueue_node_fill_from_message(const std::string& text, p_sendquenode& node);
int sendqueue_node_fill_from_file(const std::string& reference, p_sendquenode& node);
int sendqueue_node_calc_spans(p_sendquenode& node);
int sendqueue_node_get_next_number(p_sendquenode& node);
int sendqueue_queue_add_node(p_sendquenode&& node);
void sendqueue_jobs_add_file(const std::string& path);
void sendqueue_jobs_remove_file(const std::string& path);
void sendqueue_front_done(int status);
void sendqueue_node_display(int ttyfd, const p_sendquenode& node);

// A job path from outside is used only when it names a regular file (not a
// symbolic link) directly inside the job directory, with no ".." and at
// most JOB_FILENAME_MAX characters. 1 safe, 0 refused (traced).
int sendqueue_job_path_is_safe(const std::string& path);

// Where the text of a span lies and what goes in front of it.
struct SpanLayout {
    int length = 0;      // L: units of sms_text in this span
    std::string prefix;  // "(1of3)" (7-bit/8-bit characters) or its UCS2 hexadecimal form; empty if none
    bool header = false; // a concatenation header carries the span numbers
};
// The layout of span `span` of `total` starting at `span_pos`. The text
// prefix is built from the actual numbers, so its length counts against the
// span for totals of 10 or more; a 7-bit span never ends between an escape
// and its extension code.
SpanLayout sendqueue_span_layout(const p_sendquenode& node, int span, int span_pos, int total);
std::string sendqueue_span_prefix(int enctype, int span, int total);

}  // namespace gw::mdmlink
