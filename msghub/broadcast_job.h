// The broadcast object: a stored text for groups, built by the message
// processor from a broadcast trigger (or rebuilt by the job store from a
// parked broadcast) and turned into a job by build_trigger_job.
#pragma once

#include <cstdint>
#include <string>

namespace gw::msghub {

inline constexpr std::size_t BROADCAST_SENDER_SIZE = 50;

struct BroadcastJob {
    std::uint32_t message_id = 0;  // 0 for triggers from the modem
    std::uint8_t modem_index = 0;
    std::int32_t encoding = 0;
    std::int32_t priority = 2;
    std::int32_t text_length = 0;
    std::string sender;          // the sender field; "0..." means no sender to copy
    std::string recipient_list;  // group names, each followed by "]|["
    std::string text;
};

// What a broadcast's job came to.
struct BuiltJob {
    std::string job_line;        // the job built; its file is removed again when nothing_built
    bool parked = false;         // a job was out: the broadcast waits in the job store
    bool nothing_built = false;  // nobody to send to, or no job file could be made
};

}  // namespace gw::msghub
