// Files one program keeps and others only read: the status command and the
// web pages read them beside the program that writes them.
#pragma once

namespace gw {

// The driver's statistics, by modem index (rewritten on SIGUSR1).
inline constexpr const char* DRIVER_STATS_FILE_FORMAT = "/var/run/sms_stats_modem%d";
inline constexpr const char* DRIVER_STATS_FILE_0 = "/var/run/sms_stats_modem0";
// msghub's job statistics and job store.
inline constexpr const char* JOB_STATS_FILE = "/var/run/job_stats_file";
inline constexpr const char* PENDING_JOBS_DB = "/var/Jobs/PendingJobs.db";
// inboxkeeper's databases and its count of stored messages.
inline constexpr const char* INBOX_DB = "/var/Inbox/Inbox.db";
inline constexpr const char* INBOX_COUNT_FILE = "/var/run/inbox_count";
inline constexpr const char* UNDELIVERED_DB = "/var/Inbox/Undelivered.db";

}  // namespace gw
