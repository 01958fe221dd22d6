// libFuzzer target for the GUI command parser: up to eight commands (parts
// split at 0xFF) against a fresh address book and empty trigger files, so
// the later commands see what the earlier ones stored.
#include <filesystem>
#include <string>

#include "Parse_Cgi.h"
#include "addressbook.h"
#include "fuzz_support.h"
#include "triggers.h"

using namespace gw::msghub;

namespace {

struct StubDevice final : GuiDeviceCommands {
    std::string modem_reset(std::string_view) override { return "DONE"; }
    std::string jobs_cancel(std::string_view) override { return "DONE"; }
    std::string set_sms_http(std::string_view, const std::string& result_text) override { return result_text; }
    std::string get_international(const std::string&) override { return "DONE"; }
    std::string add_international(const std::string&, const std::string&) override { return "DONE"; }
    std::string add_modem(std::string_view) override { return "DONE"; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gw::fuzz::silence_traces();
    std::filesystem::create_directories(gw::fuzz::work_dir() + "/book");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = gw::fuzz::work_dir();
    auto& files = gw::addressbook::trigger_files();
    files = {gw::fuzz::write_file(dir + "/trigger_broadcast", ""), gw::fuzz::write_file(dir + "/trigger_ctrl", ""),
             gw::fuzz::write_file(dir + "/preconf_sms", ""), gw::fuzz::write_file(dir + "/authenticate_list", ""),
             dir + "/temp_file"};
    std::filesystem::remove_all(dir + "/book");
    std::filesystem::create_directories(dir + "/book");

    AddressBook book;
    book.paths.dir = dir + "/book/";
    book.paths.init_marker = dir + "/init_address_book";
    StubDevice device;
    ParseCgi state;
    state.book = &book;
    state.device = &device;
    state.response_file = dir + "/RESPONSE_FILE";

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const std::string& command : gw::fuzz::split_parts(input, 8)) {
        const std::string& reply = parse_gui_command(state, command);
        gw::fuzz::check(reply.size() < 1u << 20);
    }
    return 0;
}
