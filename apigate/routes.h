// The API's endpoints: each turns a checked request into the gateway's own
// requests (send-request files, GUI commands, receive-API queries) and the
// answers into JSON.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "api_http.h"
#include "api_store.h"

namespace gw::apigate {

inline constexpr std::size_t STATUS_RECORDS_KEPT = 10000;  // of the API status file

class Api {
public:
    // root: prefix of every appliance path (empty on the gateway).
    Api(ApiStore& store, std::string root, int hub_port);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // False with why when a socket cannot be set up.
    bool ready(std::string& why) const;
    HttpResponse route(const HttpRequest& request, const Principal& who);
    HttpResponse health();
    // Keeps the status file to a bounded size.
    void housekeeping(std::time_t now);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gw::apigate
