// The records other programs read: the API status of every send-API
// message, the LB peer's remote message ids and the counter files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "msghub.h"

namespace gw::msghub {

inline constexpr const char* API_STAT_FILE = "/var/config/api_stat.st";
inline constexpr const char* SLAVE_MSGID_FILE = "/var/config/api_slavemsgid_stat.st";
inline constexpr const char* SLAVE_MSGID_INPUT = "/var/run/slavemsgidinfo_file";
inline constexpr const char* SMS_STATS_FILE = "/var/config/sms_stats_file";
inline constexpr const char* TRIG_STAT_FILE = "/var/run/trig_stat";
inline constexpr std::size_t API_STAT_HEADER = 4;
inline constexpr std::size_t API_STAT_RECORD = 72;
inline constexpr std::size_t SLAVE_HEADER = 8;
inline constexpr std::size_t SLAVE_ENTRY = 12;
inline constexpr int SMS_STATS_COUNTERS = 6;
inline constexpr int TRIG_STAT_COUNTERS = 2;

// API status values the server writes.
inline constexpr int API_STATUS_DONE = 0;
inline constexpr int API_STATUS_SENDING = 2;
inline constexpr int API_STATUS_BAD_REQUEST = 4;
inline constexpr int API_STATUS_LB_DONE = 6;
inline constexpr int API_STATUS_LB_ERROR = 7;
inline constexpr int API_STATUS_LB_FAILED = 8;
inline constexpr int API_STATUS_NO_RECIPIENT = 606;
inline constexpr int API_STATUS_STORE_FULL = 608;
inline constexpr int API_STATUS_ACTION_REFUSED = 610;
inline constexpr int API_STATUS_BROADCAST_REFUSED = 611;

// A recipient's outcome from the driver ("SMSGdlr ...") into the
// recipient status file; false when the report is malformed or the file
// cannot be written.
bool record_recipient_status(HubState& hub, std::string_view report);

// 1 when the record of that id was written, else 0.
int update_api_stat(HubState& hub, std::uint32_t message_id, int status);
// Appends the LB peer's remote ids to the slave file and notes them in
// the 72-byte status record.
void add_slave_msgids(HubState& hub, unsigned char* record);
void bump_sms_stat(HubState& hub, int offset);
// Creates the counter files with zeros when they are missing.
void init_counter_files(HubState& hub);

}  // namespace gw::msghub
