// Raw TCP delivery: a short header block, the body, one read of the answer.
#pragma once

#include <string>

#include "main_client.h"

namespace gw::postrelay {

inline constexpr int TCP_ANSWER_SECONDS = 20;
inline constexpr std::size_t TCP_ANSWER_MAX = 511;

struct TcpResult {
    std::string request;  // as sent
    std::string answer;
};

int tcp_send_request(PostrelayState& state, const std::string& host, const std::string& port, const std::string& data,
                     TcpResult& result, int authentication);
int TCPRequest(PostrelayState& state, std::string& body, std::string* answer_out, int index);
// The header block and data as they go on the wire.
std::string tcp_wire_request(const std::string& version_token, const std::string& data, int authentication);

}  // namespace gw::postrelay
