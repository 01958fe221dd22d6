// libFuzzer target for the three received-message parsers: text-mode
// "+CMT:", text-mode "+CMGR:" and the SMS-DELIVER decoder behind the PDU
// framing. They must never read out of bounds, and what they accept must
// keep the record's limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "PDU_parse.h"
#include "capture_sink.h"
#include "logging.h"
#include "receive_cmt_sms.h"
#include "receive_stored_sms.h"

using namespace gw::mdmlink;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void fields_fit(const ReceivedSms& sms, std::size_t sender_max) {
    check(sms.sender.size() <= sender_max);
    check(sms.date.size() == 8 && sms.time.size() == 8);
    check(sms.encoding >= 0 && sms.encoding <= 2);
}

}  // namespace

// The parsers trace what they reject; at millions of runs that is
// gigabytes of standard error and syslog, so every trace goes nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static gw::test::NullSink quiet;
    gw::set_log_sink(&quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    for (const int charset : {0, 2}) {
        CmtTextReport cmt;
        if (CMT_parse_text_report(input, charset, charset, cmt) == CmtParse::ok) {
            fields_fit(cmt.sms, CMT_ORIGINATOR_MAX);
            check(cmt.sms.text.size() <= CMT_TEXT_MAX && cmt.end <= input.size());
        }
        CmgrTextAnswer cmgr;
        if (CMGR_parse_text_answer(input, charset, charset, cmgr) == CmgrParse::ok) {
            fields_fit(cmgr.sms, CMT_ORIGINATOR_MAX);
            check(cmgr.sms.text.size() <= CMGR_TEXT_MAX);
        }
    }

    // Framed as the modem frames it, and the bare TPDU as hexadecimal text.
    for (const auto& [prefix, comma] : {std::pair{"+CMT:", 1}, std::pair{"+CMGR:", 2}}) {
        std::string tpdu;
        std::size_t end = 0;
        if (PDU_extract_tpdu(input, prefix, comma, tpdu, &end) != 1) continue;
        check(end <= input.size() && tpdu.size() % 2 == 0);
        ReceivedSms sms;
        if (PDU_decode_deliver(tpdu, gw::SevenBitTables::gsm, sms) == PDU_DECODED) {
            fields_fit(sms, PDU_SENDER_MAX);
            check(sms.text.size() <= PDU_TEXT_MAX);
        }
    }
    for (const auto tables : {gw::SevenBitTables::gsm, gw::SevenBitTables::plain}) {
        ReceivedSms sms;
        if (PDU_decode_deliver(input, tables, sms) == PDU_DECODED) {
            fields_fit(sms, PDU_SENDER_MAX);
            check(sms.text.size() <= PDU_TEXT_MAX);
        }
    }
    return 0;
}
