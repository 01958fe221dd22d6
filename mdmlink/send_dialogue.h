// The send dialogue shared by PDU and text mode: the command line, the
// prompt, the bytes after it and the result, with every retry rule.
#pragma once

#include <string>

namespace gw::mdmlink {

// `logged` is what the event logs show. 1 sent, -1 failed.
int send_dialogue(int ttyfd, const std::string& command, const std::string& payload, bool payload_as_command,
                  const std::string& number, const std::string& logged);

}  // namespace gw::mdmlink
