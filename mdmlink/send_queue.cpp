#include "send_queue.h"

#include "logging.h"

namespace gw::mdmlink {

// Sending comes with the send path; until then jobs are only traced.
void sendqueue_jobs_process_cmd(const std::string& text) { TRACE(3, "Job not queued: [%s]", text.c_str()); }
void sendqueue_send_next() {}
void sendqueue_jobs_add_all_unfinished_jobs_file() {}

}  // namespace gw::mdmlink
