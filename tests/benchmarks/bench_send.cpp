// The send path's pure parts: 7-bit conversion and packing of a full
// 160-character text, and building a three-span concatenated PDU job.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "capture_sink.h"
#include "PDU.h"
#include "driver.h"
#include "encoding.h"
#include "logging.h"
#include "send_queue.h"

namespace {

// Trace output would dominate: the conversion writes its trace lines to
// standard error unconditionally.
gw::test::NullSink null_sink;

const std::string TEXT_160 = [] {
    std::string t;
    const std::string words = "Meeting at 10:30 in room [B] - bring {notes} & 5$ for coffee. ";
    while (t.size() < 160) t += words;
    return t.substr(0, 160);
}();

void setup() {
    gw::set_log_sink(&null_sink);
    gw::log_state().config_path = "/nonexistent/general_conf";
}

void BM_ConvertAndPack160(benchmark::State& state) {
    setup();
    const auto tables = state.range(0) ? gw::SevenBitTables::gsm : gw::SevenBitTables::plain;
    char codes[400];
    char hex[1000];
    for (auto _ : state) {
        const int n = gw::convert_ISO_to_7bit(TEXT_160.data(), 160, codes, sizeof codes, tables);
        gw::pack_7bit_to_hex(codes, n, 0, hex, sizeof hex);
        benchmark::DoNotOptimize(hex);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertAndPack160)->Arg(0)->Arg(1)->ArgNames({"gsm"});

// The named call, which reads "sevenbit-charset" from the settings file on every call.
void BM_ConvertAndPack160WithSettingRead(benchmark::State& state) {
    setup();
    char path[] = "/tmp/bench_api_conf.XXXXXX";
    FILE* f = fdopen(mkstemp(path), "w");
    std::fputs("pdu-status=enable\nsevenbit-charset=3gpp\n", f);
    std::fclose(f);
    gw::set_encoding_config_path(path);
    char codes[400];
    char hex[1000];
    for (auto _ : state) {
        const int n = gw::convert_ISO_to_7bit(TEXT_160.data(), 160, codes, sizeof codes);
        gw::pack_7bit_to_hex(codes, n, 0, hex, sizeof hex);
        benchmark::DoNotOptimize(hex);
    }
    gw::set_encoding_config_path(nullptr);
    std::remove(path);
}
BENCHMARK(BM_ConvertAndPack160WithSettingRead);

// calc_spans (conversion included) and the three PDUs of a 459-character text.
void BM_ThreeSpanConcatenatedPduJob(benchmark::State& state) {
    setup();
    gw::set_encoding_config_path("/nonexistent/api.conf");  // plain tables, no file to read
    gw::mdmlink::reset_driver_state();
    gw::mdmlink::drv().pdu_mode_status_config = 1;
    gw::mdmlink::drv().pdu_combine_send = 1;
    const std::string text = (TEXT_160 + TEXT_160 + TEXT_160).substr(0, 459);
    std::string pdu;
    for (auto _ : state) {
        gw::mdmlink::p_sendquenode node;
        node.enctype = 0;
        node.send_number = "+491701234567";
        node.sms_text = text;
        node.sms_len = static_cast<int>(text.size());
        node.has_text = true;
        gw::mdmlink::sendqueue_node_calc_spans(node);
        for (node.span = 1; node.span <= node.total_spans; ++node.span) {
            gw::mdmlink::PDU_format_data(pdu, gw::mdmlink::PDU_BUFFER - 1, node);
            node.span_pos += node.last_span_len;
            benchmark::DoNotOptimize(pdu.data());
        }
        if (node.total_spans != 3) state.SkipWithError("expected three spans");
    }
    gw::set_encoding_config_path(nullptr);
}
BENCHMARK(BM_ThreeSpanConcatenatedPduJob);

}  // namespace

BENCHMARK_MAIN();
