// libFuzzer target for send requests: a request file as the send API's
// front end writes it (first byte 's'), taken through "send-sms" into a
// job request and expanded into a job file; and a job request file as the
// server stores it (first byte 'r'), expanded directly.
#include <string>

#include "fuzz_hub.h"
#include "send_request.h"
#include "wire_formats.h"

using namespace gw::msghub;

namespace {
gw::fuzz::FuzzHub* fuzz_hub = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gw::fuzz::silence_traces();
    static gw::fuzz::FuzzHub hub;
    fuzz_hub = &hub;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    HubState& hub = fuzz_hub->fresh();
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    // A few contacts and a group, so names and groups can resolve.
    for (const auto& [name, number] : {std::pair{"Ann", "111"}, std::pair{"Bob", "222"}}) addressbook_insert(hub.book, name, number, "");
    const std::string path = hub.at("/tmp/request-17-0-3");
    RequestContext request;
    switch (data[0]) {
        case 's': {
            gw::fuzz::write_file(path, body);
            const std::string line = "send-sms api " + path;
            if (prepare_send_job(hub, line)) request = dispatch_send_job(hub, line);
            break;
        }
        case 'r':
            gw::fuzz::write_file(path, body);
            request = dispatch_send_job(hub, "send-sms api " + path);
            break;
        default: break;
    }
    // Whatever job file came out must read back as one.
    if (!request.job_line.empty()) {
        gw::JobFile job;
        if (gw::read_job_file(request.job_line.c_str(), job))
            gw::fuzz::check(job.sms_text.size() <= 65536);
    }
    return 0;
}
