// Handing a send request to msghub as the send API does: a status record,
// the request file, "send-sms api <path>", and what msghub made of it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "api_status.h"
#include "api_types.h"
#include "hub_link.h"

namespace gw::apigate {

// Request files go where msghub takes them from; the name carries the
// message id, modem index 0 and the priority after "-".
inline constexpr const char* REQUEST_FILE_TEMPLATE = "/var/tmp/apiXXXXXX";
inline constexpr const char* SEND_API_COMMAND = "send-sms api ";

struct SendOutcome {
    enum class Kind {
        queued,       // msghub stored it in its job store
        dispatched,   // msghub handed it to the modem driver (or it is already done)
        refused,      // msghub recorded why it will not send it (606, 608, 4, ...)
        dropped,      // msghub took nothing and recorded nothing; the id is marked failed
        unavailable,  // msghub did not answer
    };
    Kind kind = Kind::dropped;
    std::uint32_t id = 0;  // 0 when no status record was made
    int status = 0;        // the record's status after the exchange
    ApiError error;        // for refused, dropped and unavailable
};

class Sender {
public:
    Sender(HubLink& hub, ApiStatusFile& status, std::string root);

    // request_file_text: the whole request file (at most MAX_REQUEST_FILE
    // bytes, no NUL); priority 1 to 3.
    SendOutcome submit(std::string_view request_file_text, int priority, std::time_t now);

private:
    HubLink& hub_;
    ApiStatusFile& status_;
    std::string root_;
};

}  // namespace gw::apigate
