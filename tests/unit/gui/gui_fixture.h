// A book and the four trigger files in a private directory, the parser
// state pointing its response file there, and a device stand-in that
// records what the parser hands on.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Parse_Cgi.h"
#include "book_fixture.h"
#include "triggers.h"

namespace gw::test {

struct RecordingDevice final : msghub::GuiDeviceCommands {
    std::vector<std::string> calls;
    std::string modem_reset(std::string_view rest) override { return note("reset", rest); }
    std::string jobs_cancel(std::string_view rest) override { return note("cancel", rest); }
    std::string set_sms_http(std::string_view rest, const std::string& result_text) override {
        return note("http", std::string(rest) + "|" + result_text);
    }
    std::string get_international(const std::string& field) override { return note("get-intl", field); }
    std::string add_international(const std::string& field, const std::string& value) override {
        return note("add-intl", field + "=" + value);
    }
    std::string add_modem(std::string_view rest) override { return note("modem", rest); }

private:
    std::string note(const char* what, std::string_view text) {
        calls.push_back(std::string(what) + ":" + std::string(text));
        return "DONE";
    }
};

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = addressbook::trigger_files();
        addressbook::trigger_files() = {files.write("trigger_broadcast", ""), files.write("trigger_ctrl", ""),
                                        files.write("preconf_sms", ""), files.write("authenticate_list", ""),
                                        files.file("temp_file")};
        state.book = &fx.book;
        state.device = &device;
        state.response_file = files.file("RESPONSE_FILE");
    }
    void TearDown() override { addressbook::trigger_files() = saved_; }

    std::string run(const std::string& command) { return msghub::parse_gui_command(state, command); }
    std::string response() const { return read_file(state.response_file); }
    std::string slurp(const std::string& path) const { return read_file(path); }
    // A fresh book loaded from the saved files, as at the server's next start.
    void restart() {
        msghub::AddressBook fresh;
        fresh.paths = fx.book.paths;
        fx.book = std::move(fresh);
        msghub::addressbook_load(fx.book);
    }

    BookFixture fx;
    TempDir files;
    RecordingDevice device;
    msghub::ParseCgi state;

private:
    addressbook::TriggerFiles saved_;
};

// One listing entry as the response file holds it.
inline std::string entry(const std::string& name, const std::string& number, const std::string& description = "") {
    const std::string text = "^|^" + name + "^|^" + number + "^|^" + description + "^|^";
    return std::to_string(text.size()) + text;
}

// A length-prefixed record of the trigger files; body without its leading "^|^".
inline std::string record(const std::string& body) { return std::to_string(body.size() + 3) + "^|^" + body; }

inline std::string trailer(int count) {
    const std::string text = "^|^MAX_ELEMENTS=" + std::to_string(count);
    return std::to_string(text.size()) + text;
}

}  // namespace gw::test
