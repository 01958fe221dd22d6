// The job store: send requests and broadcasts that wait while a job is out
// at the driver, kept in SQLite and handed out by priority (3 first), then
// in arrival order, to the modem driver or to the LB peer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "msghub.h"
#include "state_files.h"

namespace gw::msghub {

inline constexpr const char* JOB_TABLE = "job_table";
inline constexpr const char* JOB_FULL_MARKER = "/var/Jobs/jobfull";
// The last job line sent to the driver, with the driver's pid, until that
// driver asks for the next job.
inline constexpr const char* JOB_AT_DRIVER = "/var/Jobs/job_at_driver";
// The driver's list of the file jobs it has queued and not finished.
inline constexpr const char* DRIVER_UNFINISHED_JOBS = "/var/run/unfinished_jobs";
inline constexpr const char* QUERY_FILE = "/var/run/query";
inline constexpr const char* BROADCAST_FILE_DIR = "/var/tmp/";
inline constexpr const char* REQUEST_DIR = "/tmp/";  // where the server makes its own request files
// Where the front ends write request files (and where jobs are rebuilt).
inline constexpr const char* REQUEST_DIRS[] = {"/tmp", "/var/tmp", "/var/run"};
inline constexpr off_t JOB_DB_FULL_SIZE = 4194303;
inline constexpr std::size_t JOB_DATA_MAX = 5120;
inline constexpr std::size_t JOB_HEADER_KEPT = 86;
inline constexpr std::size_t JOB_READ_PIECE = 2038;
inline constexpr const char* SEND_SMS = "send-sms";
inline constexpr const char* SEND_SMS_API = "send-sms api ";
inline constexpr const char* BROADCAST_TRIGGER_WORD = "ISABROADCASTTRIGGER";
inline constexpr const char* API_BROADCAST_WORD = "SENDAPIBRD";
inline constexpr int BROADCAST_KIND_TRIGGER = 1;

// Message id, modem index and priority carried in a file name after "-".
struct JobName {
    std::uint32_t message_id = 0;
    std::uint8_t modem_index = 0;
    int priority = 2;
};
JobName read_job_name(std::string_view path);

// Request paths come from an unauthenticated datagram and the server moves,
// truncates and deletes what they name. A location is allowed inside one
// of the request directories, with no "." or ".." component and no
// symbolic link on the way; a request path must also name a regular file
// that is not a symbolic link.
bool request_location_allowed(const HubState& hub, std::string_view path);
bool request_path_allowed(const HubState& hub, std::string_view path);

// 1 when the database is open; 0 when it cannot be opened.
int init_sqlite(HubState& hub);
// Counts the rows left from an earlier run into the pending counters.
void count_pending_jobs(HubState& hub);
// Sets the high-priority flags from the table (segment attached by the caller).
void init_hp_jobexist(HubState& hub);

// False when the request's file was refused (not a regular file in a
// request directory) or the row could not be written; a stored or dropped
// request is true.
bool store_pending_job(HubState& hub, std::string_view request_line);
void store_broadcast_job(HubState& hub, const std::string& path, long length, int kind);
// 1 stored, 0 dropped (unreadable or bad text), -1 the database refused the row.
int insert_job_row(HubState& hub, const std::string& path, long length, std::string_view header);
void create_job_from_pending_jobs(HubState& hub, int for_lb);
// Code 2 sends "NOJOBS"; any other sends the request's job line.
void answer_lb_request(HubState& hub, int code, const RequestContext& request = {});
void write_job_stats(HubState& hub);
// Jobs-sent counter +1 (a negative count restarts at 0) and the statistics.
void count_job_sent(HubState& hub);

}  // namespace gw::msghub
