// The driver fixture plus a fresh send queue whose files live in a
// private directory, and a scripted modem that takes messages.
#pragma once

#include <string>
#include <vector>

#include "PDU.h"
#include "driver_fixture.h"
#include "encoding.h"
#include "send_queue.h"
#include "utilities.h"
#include "wire_formats.h"

namespace gw::test {

class SendTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        mdmlink::sendqueue_reset();
        mdmlink::sendqueue_state().unfinished_jobs_path = dir.file("unfinished_jobs");
        mdmlink::sendqueue_state().job_directory = jobs_dir();
        set_encoding_config_path(dir.file("api.conf").c_str());
        mdmlink::drv().sim_enabled = 1;
        mdmlink::drv().modem_ready = 1;
        mdmlink::drv().job_requested = 1;  // the SIM's first ready report asks for work only once
    }
    void TearDown() override {
        set_encoding_config_path(nullptr);
        mdmlink::sendqueue_reset();
        DriverTest::TearDown();
    }
    std::string jobs_dir() const {
        std::string d = dir.file("");
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        return d;
    }
    void gsm_tables() { dir.write("api.conf", std::string("sevenbit-charset=3gpp\n") + pace_line()); }
    // "send-pace=answers": every wait of the dialogue ends on the answer.
    void pace_by_answers(bool on = true) {
        paced_ = on;
        dir.write("api.conf", pace_line());
        mdmlink::read_send_pace();
    }
    std::string pace_line() const { return paced_ ? "send-pace=answers\n" : ""; }
    // The front job to its end, as the main loop runs it: paced, one
    // message per call. The last result; `calls` counts the calls.
    int send_job(int* calls = nullptr) {
        int r = 0;
        int n = 0;
        do {
            r = mdmlink::sendqueue_send_next();
            ++n;
        } while (r == 0 && n < 1000);
        if (calls) *calls = n;
        return r;
    }

    // A queued-style node: converted text and its spans, as the queue makes it.
    static mdmlink::p_sendquenode node(int enctype, const std::string& number, const std::string& text) {
        mdmlink::p_sendquenode n;
        n.enctype = enctype;
        n.send_number = number;
        n.sms_text = text;
        n.sms_len = static_cast<int>(text.size());
        n.has_text = true;
        EXPECT_EQ(mdmlink::sendqueue_node_calc_spans(n), 1);
        return n;
    }

    // A job file in the job directory; returns its path.
    std::string job_file(const std::string& name, int enctype, const std::string& text,
                         const std::vector<std::string>& numbers) {
        JobFile job;
        job.no_of_recp = static_cast<int>(numbers.size());
        job.enctype = enctype;
        job.sms_text = text;
        job.numbers = numbers;
        const std::string path = dir.file(name);
        write_job_file(path.c_str(), job);
        return path;
    }

    // Every AT+CMGS answered with the prompt, every message with the result
    // (PDU mode: the PDU line ends in CR; text mode: the result is pushed
    // a little later, since the text ends with Ctrl-Z and no CR).
    void accept_messages(std::vector<std::string> message_answers = {}) {
        answers_ = std::move(message_answers);
        modem.respond([this](const std::string& raw) {
            const std::string line = without_escapes(raw);  // ESC cancels, as on a modem
            std::vector<ScriptedModem::Reply> r;
            if (line.rfind("AT+CMGS=", 0) == 0) {
                r.push_back({"\r\n> "});
                if (text_mode_) r.push_back({next_answer(), 5'000'000});
            } else if (!raw.empty() && raw.back() == '\x1a') {
                r.push_back({next_answer()});
            } else if (line.rfind("AT", 0) == 0) {
                if (line == "ATE0") r.push_back({"\r\n+WIND: 4\r\n"});
                r.push_back({"\r\nOK\r\n"});
            }
            return r;
        });
    }
    std::string next_answer() {
        if (answers_.empty()) return "\r\n+CMGS: 1\r\n\r\nOK\r\n";
        std::string a = answers_.front();
        answers_.erase(answers_.begin());
        return a;
    }
    static std::string without_escapes(const std::string& line) {
        // Text up to Ctrl-Z or ESC ended the previous message: drop it.
        const auto at = line.find_last_of("\x1b\x1a");
        return at == std::string::npos ? line : line.substr(at + 1);
    }
    int count_lines(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : modem.lines) n += without_escapes(l).rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> server_messages() const {
        std::vector<std::string> out;
        const std::string mark = "Send Message to SMS Server: [";
        for (const auto& e : capture.sink.entries) {
            const auto at = e.text.find(mark);
            if (at != std::string::npos) out.push_back(e.text.substr(at + mark.size(), e.text.rfind(']') - at - mark.size()));
        }
        return out;
    }
    std::vector<std::string> event_entries(const std::string& log) const {
        std::vector<std::string> out;
        for (const auto& e : capture.sink.entries)
            if (e.text.rfind(log + ": [", 0) == 0) out.push_back(e.text);
        return out;
    }

    bool text_mode_ = false;
    bool paced_ = false;
    std::vector<std::string> answers_;
};

}  // namespace gw::test
