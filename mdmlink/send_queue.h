// The driver's prioritised queue of jobs from the server.
#pragma once

#include <string>

namespace gw::mdmlink {

void sendqueue_jobs_process_cmd(const std::string& text);
void sendqueue_send_next();
void sendqueue_jobs_add_all_unfinished_jobs_file();

}  // namespace gw::mdmlink
