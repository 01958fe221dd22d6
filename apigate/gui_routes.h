// The web GUI's own JSON endpoints under /api/v1/gui/: the status view,
// the modem's inbox pages, the event log, the address book's CSV import
// and export, triggers, preconfigured messages, authorised senders and the
// settings. The caller has checked the session; this only answers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api_http.h"
#include "hub_link.h"
#include "status.h"

namespace gw::apigate {

struct GuiConfig {
    std::string root;  // prefix of every appliance path; empty on the gateway
    gwctl::Probe probe = gwctl::system_probe();
    int stats_wait_ms = 1000;      // the dashboard's wait for fresh driver statistics
    int inbox_timeout_ms = 5000;   // for inboxkeeper's display answer
};

class GuiApi {
public:
    // Every exchange with msghub (hub) and inboxkeeper runs with backend
    // locked: the server's one lock for them.
    GuiApi(GuiConfig config, HubLink& hub, std::mutex& backend);
    ~GuiApi();
    GuiApi(const GuiApi&) = delete;
    GuiApi& operator=(const GuiApi&) = delete;

    // False with why when the inbox display's reply socket is not bound.
    bool ready(std::string& why) const;
    // segments: the decoded path segments after /api/v1/gui/.
    HttpResponse route(const HttpRequest& request, const std::vector<std::string>& segments);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gw::apigate
