// Send requests: turning a request file into a job file for the driver
// (or the LB peer) with its recipients expanded from numbers, address-book
// names, groups and everybody; the outbox record for the sent-items
// program; broadcast trigger jobs, parked in the job store while a job is
// out. The "api2"/"api3" requests live with the message processor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "msghub.h"

namespace gw::msghub {

inline constexpr const char* REQUEST_FIELD_DELIM = ")|(";
inline constexpr std::size_t REQUEST_USER_SIZE = 50;
inline constexpr std::size_t REQUEST_TEXT_MAX = 5300;
inline constexpr const char* FILE_TO_MDMLINK = "/var/run/file_to_mdmlink";
inline constexpr const char* NUMBER_LINES_FILE = "/var/run/send_test_file";
inline constexpr const char* NAME_LOOKUP_FILE = "/var/run/tmpsmsfile";
inline constexpr const char* PENDING_BROADCAST_BASE = "/var/run/pending_jobs";
inline constexpr const char* TEMP_NAME_TEMPLATE = "/tmp/fileXXXXXX";
inline constexpr const char* OUTBOX_TEMPLATE = "/var/tmp/fileXXXXXX";
inline constexpr const char* ALL_CONTACTS = "__ALL__";
inline constexpr const char* ALL_GROUPS = "__GALL__";
inline constexpr const char* BROADCAST_LIST_DELIM = "]|[";
inline constexpr const char* SENDER_COPY_USER = "admin";
inline constexpr int SENDER_COPY_PRIORITY = 3;

// A fresh unique name "<dir>/fileXXXXXX" followed by suffix, created empty
// with O_EXCL so nobody else holds it; empty when none could be made.
std::string make_unique_file(const HubState& hub, const char* base_template, std::string_view suffix);

// Writes the job request file (binary: user, encoding, length, text, then
// the NUMBER/NAME/GROUP lists) from the text of a request file. False when
// the text is empty or malformed; the path is then removed.
bool write_job_request(const std::string& path, std::string_view text);

// Non-zero when the payload was an api2/api3 request and was consumed:
// 1 when it was taken, API_REQUEST_REFUSED when it was refused (a path
// outside the request directories, a file without its four fields).
inline constexpr int API_REQUEST_REFUSED = -1;
int api_ProcessTrigs(HubState& hub, std::string_view payload);
// 1 when a job request file was written, else 0.
int prepare_send_job(HubState& hub, std::string_view request_line);
// Expands the request and sends its job to the driver; the request as it
// went (its job line names the job file, removed again when refused).
RequestContext dispatch_send_job(HubState& hub, std::string_view request_line);
// Job lines go to the driver as datagrams, which a driver that ends (or a
// server that ends with it) loses unread. The last line is remembered
// until the driver that got it asks for the next job.
void remember_job_at_driver(HubState& hub, std::string_view line);
// On a job request: true when a job the previous driver got and never
// queued was sent again (its file is still there and the driver's list of
// unfinished jobs does not name it).
bool redispatch_job_at_driver(HubState& hub);
// Writes the job file named in request.job_line; an "api" request line
// makes it an API request.
void expand_recipients(HubState& hub, RequestContext& request, std::string_view request_line, int for_lb);
// Takes hub.broadcast and frees it.
BuiltJob build_trigger_job(HubState& hub, int for_lb);
// A stored broadcast whose file was rebuilt at path, for the driver (0) or
// the LB peer (1); request is its row's.
void handout_broadcast_job(HubState& hub, RequestContext& request, const std::string& path, int for_lb);

// The text a parked broadcast is stored as, and its reading back; false
// when the text is not one.
std::string pending_broadcast_text(const BroadcastJob& job);
bool parse_pending_broadcast(std::string_view text, BroadcastJob& job);

}  // namespace gw::msghub
