// The receive paths against a scripted modem that keeps stored messages,
// with every datagram the driver sends to the server captured.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "encoding.h"
#include "receive_cmt_sms.h"
#include "receive_stored_sms.h"
#include "utilities.h"

namespace gw::test {

// Datagrams sent on the descriptor below (test_receive_cmt_sms.cpp stands in
// for sendto on it).
std::vector<std::string>& server_datagrams();
int& captured_server_fd();
// While set, sends on that descriptor fail as with no server at the path.
bool& server_refusing();
// How many more sends succeed before they fail as above; -1 all.
int& server_takes();

class ReceiveTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        mdmlink::reset_cmt_state();
        mdmlink::reset_stored_state();
        mdmlink::cmt_state().mung_path = dir.file("mung.conf");
        set_encoding_config_path(dir.write("api.conf", "sevenbit-charset=3gpp\n").c_str());
        server_fd_ = ::open("/dev/null", O_WRONLY);
        captured_server_fd() = server_fd_;
        mdmlink::drv().server_fd = server_fd_;
        mdmlink::drv().modem_ready = 1;
        server_datagrams().clear();
        server_refusing() = false;
        server_takes() = -1;
        modem.respond([this](const std::string& line) { return answer(line); });
    }
    void TearDown() override {
        captured_server_fd() = -1;
        ::close(server_fd_);
        set_encoding_config_path(nullptr);
        DriverTest::TearDown();
    }

    // A small modem: stored messages by index (the full answer line and
    // text), deletion, listing, storage query; OK to everything else.
    std::vector<ScriptedModem::Reply> answer(const std::string& line) {
        if (line.rfind("AT+CMGR=", 0) == 0) {
            const int index = std::atoi(line.c_str() + 8);
            const auto it = storage.find(index);
            if (it == storage.end()) return {{"\r\n+CMS ERROR: 321\r\n"}};
            return {{"\r\n" + it->second + "\r\n\r\nOK\r\n"}};
        }
        if (line.rfind("AT+CMGD=", 0) == 0) {
            storage.erase(std::atoi(line.c_str() + 8));
            return {{"\r\nOK\r\n"}};
        }
        if (line.rfind("AT+CMGL", 0) == 0) {
            std::string out;
            // Like a real modem, the listing carries each text, after a
            // header that ends in the same length as the read's.
            for (const auto& [index, text] : storage) {
                const std::string fields = text.rfind("+CMGR: ", 0) == 0 ? text.substr(7) : text;
                out += "\r\n+CMGL: " + std::to_string(index) + "," + fields;
            }
            return {{out + "\r\n\r\nOK\r\n"}};
        }
        if (line == "AT+CPMS?") return {{"\r\n+CPMS: " + cpms + "\r\n\r\nOK\r\n"}};
        return {{"\r\nOK\r\n"}};
    }

    int sent(const std::string& command) const {
        return static_cast<int>(std::count(modem.lines.begin(), modem.lines.end(), command));
    }
    const std::vector<std::string>& reports() const { return server_datagrams(); }

    std::map<int, std::string> storage;
    std::string cpms = "\"SM\",1,30,\"SM\",1,30,\"SM\",1,30";
    int server_fd_ = -1;
};

// The receive paths with the stated waits and paced by the modem's answers
// ("send-pace=answers").
class PacedReceiveTest : public ReceiveTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ReceiveTest::SetUp();
        if (GetParam()) dir.write("api.conf", "sevenbit-charset=3gpp\nsend-pace=answers\n");
        mdmlink::read_send_pace();
    }
};

inline std::string pace_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Paced" : "Stated"; }

// "SMSG0" and the fields, each followed by "^|^".
inline std::string record(const std::string& sender, const std::string& date, const std::string& time,
                          const std::string& text, int encoding) {
    return "SMSG0^|^" + sender + "^|^" + date + "^|^" + time + "^|^" + text + "^|^" + std::to_string(encoding) +
           "^|^";
}

}  // namespace gw::test
