// A send request naming "__ALL__" over a full book (20,000 contacts):
// request file to job file. The baseline only writes a job file of 20,000
// 51-byte records, the floor any expansion pays.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "capture_sink.h"
#include "addressbook_bench_data.h"
#include "logging.h"
#include "msghub.h"
#include "recipients.h"
#include "send_request.h"
#include "wire_formats.h"

namespace {

using namespace gw::msghub;

// Set up before a benchmark's timed loop starts, so building the directories and filling the book
// never count. Google Benchmark may call a benchmark function several times to settle the
// iteration count, and each call gets its own directory and book.
struct Bench {
    Bench() {
        gw::set_log_sink(&sink);
        dir = gw::bench::make_bench_dir();
        for (const char* d : {"var/run", "var/tmp", "var/config", "tmp"}) std::filesystem::create_directories(dir + d);
        // Drops the slash that make_bench_dir() leaves at the end, since the paths handed to at()
        // begin with one.
        hub.root = dir.substr(0, dir.size() - 1);
        gw::bench::fill_bench_book(hub.book);
    }
    ~Bench() {
        gw::bench::remove_bench_dir(dir);
        // The sink is a member and dies right after this body, so the log has to let go of it
        // here.
        gw::set_log_sink(nullptr);
    }
    gw::test::NullSink sink;
    std::string dir;
    HubState hub;
};

void BM_ExpandAllContacts(benchmark::State& state) {
    Bench b;
    // Only the NUMBER list is filled: its 7 matches the seven characters of "__ALL__", while NAME
    // and GROUP stay empty.
    const std::string request = "bench)|(0)|(5)|(Hello)|(NUMBER:7:__ALL__)|(NAME::)|(GROUP::";
    const std::string path = b.hub.at("/tmp/request-0-0-2");
    const std::string line = "send-sms " + path;
    std::int64_t recipients = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The temporary stream is closed at the end of this statement, so the whole request is on
        // file before the clock resumes.
        std::ofstream(path, std::ios::binary) << request;
        state.ResumeTiming();
        if (prepare_send_job(b.hub, line) != 1) state.SkipWithError("request refused");
        RequestContext request;
        expand_recipients(b.hub, request, line, 1);
        state.PauseTiming();
        gw::JobFile job;
        // Reading the job back, untimed, proves that the pass produced a usable file and supplies
        // the count reported below.
        if (!gw::read_job_file(request.job_line.c_str(), job)) state.SkipWithError("no job file");
        recipients = job.no_of_recp;
        ::unlink(request.job_line.c_str());
        ::unlink(b.hub.lb.outbox_path.c_str());
        state.ResumeTiming();
    }
    state.counters["recipients"] = static_cast<double>(recipients);
}

void BM_BaselineWriteRecords(benchmark::State& state) {
    Bench b;
    std::vector<std::string> numbers;
    for (const auto& c : gw::bench::bench_contacts()) numbers.push_back(c.number);
    // Collecting and sorting happen once, ahead of the loop, which leaves formatting and file
    // output as the measured work.
    std::sort(numbers.begin(), numbers.end());
    const std::string path = b.hub.at("/tmp/baseline-0-2");
    for (auto _ : state) {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        // The 5 is the length of "Hello", the text written straight after the header.
        const std::string header = gw::encode_job_header(static_cast<std::int32_t>(numbers.size()), 0, 5);
        std::fwrite(header.data(), 1, header.size(), out);
        std::fwrite("Hello", 1, 5, out);
        for (const auto& n : numbers) {
            // Zeroed for every number because copy() adds no terminator: the bytes after a short
            // number stay NUL. At 51 bytes each, 20,000 records make 1,020,000 bytes.
            char record[gw::RECIPIENT_RECORD_SIZE] = {};
            n.copy(record, gw::RECIPIENT_NUMBER_SIZE);
            std::fwrite(record, 1, sizeof record, out);
        }
        // Closing inside the timed part counts the flush of stdio's buffer too.
        std::fclose(out);
        state.PauseTiming();
        ::unlink(path.c_str());
        state.ResumeTiming();
    }
    state.counters["recipients"] = static_cast<double>(numbers.size());
}

// The recipient set alone (build from the book, write, free): the part of
// the expansion that is the set's, not the request handling's.
void BM_RecipientSetOnly(benchmark::State& state) {
    Bench b;
    const std::string path = b.hub.at("/tmp/set-0-2");
    for (auto _ : state) {
        RecipientSet set(b.hub.book.sort_by_number());
        recipients_add_all_contacts(b.hub.book, set);
        std::FILE* out = std::fopen(path.c_str(), "wb");
        recipients_write(set, out);
        std::fclose(out);
        // Freeing belongs to the set's cost, so the clock stops only after it.
        recipients_free(set);
        state.PauseTiming();
        ::unlink(path.c_str());
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_RecipientSetOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineWriteRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandAllContacts)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
