// The front end's side of msghub's GUI/API socket: one request (a length
// datagram, then the payload) and its one reply datagram.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gw::apigate {

inline constexpr int HUB_PORT = 20205;
inline constexpr int HUB_TIMEOUT_MS = 5000;
// msghub reads the length datagram as at most 6 decimal digits.
inline constexpr std::size_t HUB_PAYLOAD_MAX = 999999;

class HubLink {
public:
    explicit HubLink(int port = HUB_PORT, int timeout_ms = HUB_TIMEOUT_MS);
    ~HubLink();
    HubLink(const HubLink&) = delete;
    HubLink& operator=(const HubLink&) = delete;

    // The reply text (possibly empty); nullopt when the request could not be
    // sent (nobody listens, a payload too long) or no reply came in time.
    std::optional<std::string> request(std::string_view payload);

private:
    bool open_socket();
    void close_socket();
    void drain();

    int port_;
    int timeout_ms_;
    int fd_ = -1;
};

}  // namespace gw::apigate
