// libFuzzer target for the delivery client's requests on its socket
// (first byte 'c': one request text, as read into its 512-byte buffer)
// and for record files of kind 2 named by "post-sms-modem 2" (first byte
// 'r': the file's bytes). No delivery target is set, so nothing is posted;
// the interval timer is a stand-in.
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "main_client.h"

using namespace gw::postrelay;

namespace {

struct StubTimer final : IntervalTimer {
    void start(int) override {}
    void stop() override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gw::fuzz::silence_traces();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string root = gw::fuzz::work_dir() + "/root";
    std::filesystem::remove_all(root);
    for (const char* d : {"/var/run", "/var/tmp", "/var/config", "/tmp"}) std::filesystem::create_directories(root + d);
    StubTimer timer;
    PostrelayState state;
    state.root = root;
    state.timer = &timer;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string request;
    switch (data[0]) {
        case 'c': request = body.substr(0, std::min(body.find('\0'), REQUEST_READ_MAX - 1)); break;
        case 'r':
            gw::fuzz::write_file(root + "/var/tmp/records", body);
            request = "post-sms-modem 2 /var/tmp/records^|^";
            break;
        default: return 0;
    }
    process_buffer(state, request.data());
    gw::fuzz::check(state.record.sender.size() <= 53 && state.record.text.size() <= 6 * 805);
    return 0;
}
