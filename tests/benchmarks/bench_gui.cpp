// GUI round trips through UDP on a full 20,000-contact book: the length
// datagram and the payload to the server's socket, one pass of the GUI
// serving, the reply back. Each request is timed on its own; the median
// and the worst go out as counters.
#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "addressbook_bench_data.h"
#include "loopback_udp.h"
#include "msghub.h"

namespace {

using namespace gw::msghub;
using gw::test::bound_udp;
using gw::test::send_to;

// Plays both ends of the GUI protocol in one thread, over two loopback UDP sockets and a hub with
// a full book. request() sends the two datagrams, has the hub serve them and only then reads the
// reply; the order matters, since no other thread would produce an answer. timed() wraps one
// request and collects a sample, and report() turns the samples into counters once the loop is
// over. Each benchmark builds its own GuiBench, so changes to the book and samples don't carry
// over.
struct GuiBench {
    GuiBench() {
        root = gw::bench::make_bench_dir();
        // The directory ends with '/', while the paths appended to the root begin with one, so the
        // last character is dropped.
        root.pop_back();
        for (const char* d : {"/var/run", "/var/config", "/var/AddressBook"})
            std::filesystem::create_directories(root + d);
        hub.root = root;
        hub.book.paths.dir = root + "/var/AddressBook/";
        // Commands the hub would run are replaced by a stub that reports success, so none reaches
        // the system through this hook.
        hub.run_command = [](const char*) { return 0; };
        gw::bench::fill_bench_book(hub.book);
        // The port variable starts at 0 and is the destination in request(), so the bind has to
        // come before the first request.
        hub.gui_handler_fd = bound_udp(gui_port);
        client = bound_udp(client_port);
    }
    ~GuiBench() {
        ::close(hub.gui_handler_fd);
        ::close(client);
        gw::bench::remove_bench_dir(root + "/");
    }
    std::string request(const std::string& payload) {
        // The length travels as decimal text in a datagram of its own: "get-sms phone_book 1^|^"
        // is announced as "23".
        send_to(client, gui_port, std::to_string(payload.size()));
        send_to(client, gui_port, payload);
        serve_gui_socket(hub);
        char reply[700];
        const ssize_t n = ::recv(client, reply, sizeof reply, 0);
        // A failed receive and an empty datagram both come back as an empty string.
        return n > 0 ? std::string(reply, static_cast<std::size_t>(n)) : std::string();
    }
    // Times one request into the samples and the benchmark's clock.
    void timed(benchmark::State& state, const std::string& payload) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(request(payload));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        // The benchmark's clock takes seconds, the samples are microseconds: 0.00025 s is stored
        // as 250.
        samples.push_back(took.count() * 1e6);
    }
    void report(benchmark::State& state) {
        // Needs at least one sample. With 3,000 of them the median is the element at index 1500,
        // the upper of the two middle ones.
        std::sort(samples.begin(), samples.end());
        state.counters["median_us"] = samples[samples.size() / 2];
        state.counters["worst_us"] = samples.back();
    }
    static std::string pair_of(const gw::bench::BenchContact& c) { return c.name + "^|^" + c.number + "^|^"; }

    std::string root;
    HubState hub;
    int gui_port = 0, client_port = 0, client = -1;
    std::vector<double> samples;
};

// A fixed count, so that the median and the worst case come from equally many samples in each
// benchmark.
constexpr int REQUESTS = 3000;

void BM_GuiListPage(benchmark::State& state) {
    GuiBench b;
    int page = 0;
    // Start positions run 1, 11, 21 up to 19991 and begin again after 2,000 requests, so the first
    // 1,000 pages are asked for twice.
    for (auto _ : state) b.timed(state, "get-sms phone_book " + std::to_string(1 + 10 * (page++ % 2000)) + "^|^");
    b.report(state);
}
BENCHMARK(BM_GuiListPage)->UseManualTime()->Iterations(REQUESTS)->Unit(benchmark::kMicrosecond);

void BM_GuiPrefixSearch(benchmark::State& state) {
    GuiBench b;
    // Prefixes run from First1000 to First2999, then start over for the last 1,000 requests.
    int n = 0;
    // First pages: every match is counted ("First1234" matches ten).
    for (auto _ : state) b.timed(state, "get-sms phone_book First" + std::to_string(1000 + n++ % 2000) + "^|^1^|^");
    b.report(state);
}
BENCHMARK(BM_GuiPrefixSearch)->UseManualTime()->Iterations(REQUESTS)->Unit(benchmark::kMicrosecond);

// The book is full, so each add first makes room (untimed).
void BM_GuiAdd(benchmark::State& state) {
    GuiBench b;
    const auto& contacts = gw::bench::bench_contacts();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& c = contacts[i++ % contacts.size()];
        b.request("del-sms phone_book " + GuiBench::pair_of(c));
        // Adds back the contact just deleted, so the book is full again for the next pass. The
        // request names Group07 whatever groups the contact was in before.
        b.timed(state, "add-sms phone_book " + GuiBench::pair_of(c) + c.description + "^|^Group07^|^");
    }
    b.report(state);
}
BENCHMARK(BM_GuiAdd)->UseManualTime()->Iterations(REQUESTS)->Unit(benchmark::kMicrosecond);

void BM_GuiDelete(benchmark::State& state) {
    GuiBench b;
    const auto& contacts = gw::bench::bench_contacts();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& c = contacts[i++ % contacts.size()];
        b.timed(state, "del-sms phone_book " + GuiBench::pair_of(c));
        // Puts the contact back untimed, so every delete starts from a full book. With 3,000
        // requests over 20,000 contacts, none comes up twice.
        b.request("add-sms phone_book " + GuiBench::pair_of(c) + c.description + "^|^Group07^|^");
    }
    b.report(state);
}
BENCHMARK(BM_GuiDelete)->UseManualTime()->Iterations(REQUESTS)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
