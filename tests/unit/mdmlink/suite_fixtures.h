// Fixtures of the suites whose tests sit in more than one file, each file
// beside the module it tests: a suite needs one fixture class in all of them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "PDU.h"
#include "driver_fixture.h"
#include "pacing.h"
#include "send_fixture.h"

namespace gw::test {

class Dialogue : public DriverTest {};
class Frame : public DriverTest {};

// Command exchanges and the initialisation, with the stated waits and
// paced by the answers ("send-pace=answers"): the same counts and lines.
class PacedDialogue : public DriverTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        if (!GetParam()) return;
        dir.write("api.conf", "send-pace=answers\n");
        mdmlink::read_send_pace();
        scope_.emplace();
    }
    void TearDown() override {
        scope_.reset();
        DriverTest::TearDown();
    }
    std::optional<mdmlink::PacedExchanges> scope_;
};

inline std::string pace_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Paced" : "Stated"; }

inline std::string rep(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class PduCompose : public SendTest {
protected:
    // A PDU-mode node, with or without the concatenation header.
    mdmlink::p_sendquenode node(int enctype, const std::string& number, const std::string& text, int combine) {
        mdmlink::drv().pdu_mode_status_config = 1;
        mdmlink::drv().pdu_combine_send = combine;
        return SendTest::node(enctype, number, text);
    }
    // The PDUs of every span, advancing as the queue does.
    std::vector<std::string> pdus(mdmlink::p_sendquenode n) {
        std::vector<std::string> out;
        for (n.span = 1, n.span_pos = 0; n.span <= n.total_spans; ++n.span) {
            std::string pdu;
            EXPECT_EQ(mdmlink::PDU_format_data(pdu, mdmlink::PDU_BUFFER - 1, n), 1);
            out.push_back(pdu);
            n.span_pos += n.last_span_len;
        }
        return out;
    }
};

}  // namespace gw::test
