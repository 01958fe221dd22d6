// The GUI endpoints under a temporary root, with msghub's side played by
// msghub's own GUI command parser and CSV importer in-process (a fake hub
// socket that runs them), so commands and files meet the real readers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include "Parse_Cgi.h"
#include "book_fixture.h"
#include "csv_api.h"
#include "fake_hub.h"
#include "gui_routes.h"
#include "triggers.h"

namespace gw::apigate::test {

inline std::string root_of(const gw::test::TempDir& dir) {
    std::string r = dir.file("");
    if (!r.empty() && r.back() == '/') r.pop_back();
    for (const char* d : {"var/run", "var/tmp", "var/config", "var/log", "var/Inbox"})
        std::filesystem::create_directories(dir.file(d));
    return r;
}

inline gwctl::Probe quiet_probe() {
    gwctl::Probe p;
    p.processes = [](const std::string&) { return std::vector<pid_t>{}; };
    p.signal = [](pid_t, int) { return ESRCH; };
    p.modem_ready_byte = [] { return std::optional<char>(); };
    p.sleep_ms = [](int) {};
    p.run = [](const std::vector<std::string>&) { return std::optional<std::string>(); };
    return p;
}

class GuiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = addressbook::trigger_files();
        addressbook::trigger_files() = {dir.write("var/config/trigger_broadcast", ""),
                                        dir.write("var/config/trigger_ctrl", ""),
                                        dir.write("var/config/preconf_sms", ""),
                                        dir.write("var/config/authenticate_list", ""), dir.file("var/run/temp_file")};
        state.book = &book.book;
        state.response_file = root + "/var/run/RESPONSE_FILE";
        hub.script([this](const std::string& p) { return msghub_side(p); });
    }
    void TearDown() override { addressbook::trigger_files() = saved_; }

    // What msghub's event loop does with each payload, settings commands
    // answered (and recorded) here.
    gw::test::HubAnswer msghub_side(const std::string& p) {
        if (p == "CSVFILE") {
            import_file = gw::test::read_file(root + msghub::CSV_IMPORT_FILE);
            format_file = gw::test::read_file(root + msghub::CSV_FORMAT_FILE);
            msghub::CsvImport csv;
            csv.paths = {root + msghub::CSV_FORMAT_FILE, root + msghub::CSV_EMPTY_MARKER, root + msghub::CSV_SPACE_MARKER};
            msghub::parse_csv(csv, book.book, root + msghub::CSV_IMPORT_FILE);
            std::filesystem::resize_file(root + msghub::CSV_IMPORT_FILE, 0);
            std::filesystem::remove(root + msghub::CSV_FORMAT_FILE);
            return gw::test::answer("");
        }
        if (p == "CSVEXPORT") {
            msghub::addressbook_export_csv(book.book, root + msghub::CSV_EXPORT_FILE);
            return gw::test::answer(msghub::CSV_EXPORT_FILE);
        }
        if (p.rfind("set-sms-http ", 0) == 0) {
            settings_commands.push_back(p);
            return gw::test::answer("SUCCESS");
        }
        return gw::test::answer(msghub::parse_gui_command(state, p));
    }

    HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& query = "") {
        HttpRequest r;
        r.method = method;
        r.path = "/api/v1/gui/" + path;
        r.query = query;
        r.body = body;
        std::vector<std::string> seg;
        std::size_t pos = 0;
        while (pos <= path.size()) {
            const auto slash = path.find('/', pos);
            seg.push_back(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
            if (slash == std::string::npos) break;
            pos = slash + 1;
        }
        return api.route(r, seg);
    }
    std::size_t sent() const { return hub.payloads().size(); }
    std::string file(const std::string& appliance_path) const { return gw::test::read_file(root + appliance_path); }

    gw::test::TempDir dir;
    std::string root = root_of(dir);
    gw::test::BookFixture book;
    msghub::ParseCgi state;
    gw::test::FakeHub hub{root};
    HubLink link{hub.port(), 3000};
    std::mutex backend;
    GuiApi api{GuiConfig{root, quiet_probe(), 0, 3000}, link, backend};
    std::vector<std::string> settings_commands;
    std::string import_file, format_file;

private:
    addressbook::TriggerFiles saved_;
};

}  // namespace gw::apigate::test
