// libFuzzer target for what the driver takes from outside: a datagram on
// its command port (first byte 'c'), a job file named by "api <path>"
// (first byte 'j'), and the unfinished-jobs file read at start-up (first
// byte 'u'). The modem is scripted and answers "OK"; the clock is fake.
#include <filesystem>
#include <string>

#include "clock.h"
#include "driver.h"
#include "fuzz_support.h"
#include "mdmlink.h"
#include "scripted_modem.h"
#include "send_queue.h"
#include "wire_formats.h"

using namespace gw::mdmlink;

namespace {

gw::FakeClock fake_clock{1'700'000'000};
gw::test::ScriptedModem* modem = nullptr;
gw::test::FakeHardware* hardware = nullptr;

void fresh_driver() {
    const std::string& dir = gw::fuzz::work_dir();
    reset_driver_state();
    drv().io = modem;
    drv().hardware = hardware;
    drv().ttyfd = 5;
    drv().global_ttySX = "/dev/ttyS0";
    sendqueue_reset();
    sendqueue_state().job_directory = dir + "/jobs";
    sendqueue_state().unfinished_jobs_path = dir + "/unfinished_jobs";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gw::fuzz::silence_traces();
    gw::set_process_clock(&fake_clock);
    static gw::test::ScriptedModem scripted{fake_clock};
    static gw::test::FakeHardware fake_hardware;
    scripted.respond([](const std::string&) { return std::vector<gw::test::ScriptedModem::Reply>{{"\r\nOK\r\n"}}; });
    modem = &scripted;
    hardware = &fake_hardware;
    std::filesystem::create_directories(gw::fuzz::work_dir() + "/jobs");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string& dir = gw::fuzz::work_dir();
    fresh_driver();
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0]) {
        case 'c':
            // The server's datagrams are NUL-terminated text read into a
            // 5120-byte buffer.
            msghub_dispatch_command(body.substr(0, std::min(body.find('\0'), std::size_t{5119})));
            break;
        case 'j': {
            const std::string path = gw::fuzz::write_file(dir + "/jobs/file0a1b2c-17-0-3", body);
            msghub_dispatch_command("api " + path);
            if (p_sendquenode* node = sendqueue_front()) {
                gw::fuzz::check(node->sms_len == static_cast<int>(node->sms_text.size()));
                while (sendqueue_node_get_next_number(*node) > 0) gw::fuzz::check(node->send_number.size() <= 50);
            }
            break;
        }
        case 'u':
            gw::fuzz::write_file(dir + "/jobs/file0a1b2c-0-2", gw::encode_job_file({1, 0, "hi", {"+49123"}}));
            gw::fuzz::write_file(sendqueue_state().unfinished_jobs_path, body);
            sendqueue_jobs_add_all_unfinished_jobs_file();
            break;
        default: break;
    }
    sendqueue_reset();
    return 0;
}
