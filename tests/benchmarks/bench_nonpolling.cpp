// inboxkeeper: building a delivery batch and handing it to postrelay (both
// files and the datagram): 50 short entries, and a full 56000-byte batch.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "capture_sink.h"
#include "logging.h"
#include "nonpolling_recv_api.h"
#include "parsing.h"

namespace {

using namespace gw::inboxkeeper;

int bound_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    return fd;
}

struct Bench {
    // protocol 1 HTTP, 0 TCP; entries of text_length characters.
    Bench(int protocol, const char* target, int entries, std::size_t text_length) {
        gw::set_log_sink(&sink);
        char templ[] = "/tmp/npbench.XXXXXX";
        root = ::mkdtemp(templ);
        for (const char* d : {"/var/run", "/var/Inbox", "/var/config"}) std::filesystem::create_directories(root + d);
        std::ofstream(root + "/var/config/http_server_conf") << "status=enable\nprotocol=" << protocol << "\n";
        std::ofstream(root + "/var/config/http_server_conf_1") << target;
        std::ofstream(root + "/var/config/mdm0_initstrings") << "sim_number=+4917099887766\n";
        np.root = root;
        undelivered_table_init(np);
        np.postrelay_fd = bound_unix(np.at(POSTRELAY_SOCK_PATH));
        peer = bound_unix(np.at(POSTRELAY_PEER_PATH));
        const std::string text(text_length, 'a');
        for (int i = 0; i < entries; ++i)
            undelivered_table_insert(np, 1, "+49151123456", "26/12/21", "10:00:00", text + " <&>", 0);
    }
    ~Bench() {
        undelivered_table_close(np);
        ::close(np.postrelay_fd);
        ::close(peer);
        std::filesystem::remove_all(root);
        gw::set_log_sink(nullptr);
    }
    gw::test::NullSink sink;
    std::string root;
    NonpollingState np;
    int peer = -1;
};

void run(benchmark::State& state, Bench& b) {
    char buf[512];
    std::int64_t bytes = 0;
    for (auto _ : state) {
        nonpolling_deliver_unread(b.np);
        if (::recv(b.peer, buf, sizeof buf, 0) <= 0 || !b.np.awaiting_result) state.SkipWithError("no hand-over");
        // The same batch again next time: no result came back.
        b.np.awaiting_result = false;
        b.np.more_deliveries = false;
        bytes += static_cast<std::int64_t>(gw::file_size(b.np.at(DELIVERY_BODY_FILE).c_str()));
    }
    state.SetBytesProcessed(bytes);
    state.counters["body_bytes"] = static_cast<double>(gw::file_size(b.np.at(DELIVERY_BODY_FILE).c_str()));
}

// Arg: protocol (1 HTTP, 0 TCP). 50 of 120 waiting entries of 160 characters.
void BM_Batch50(benchmark::State& state) {
    Bench b(static_cast<int>(state.range(0)), "max_msgs=50\nsend-enc=1\nsend_msgindex=1\n", 120, 160);
    run(state, b);
}
BENCHMARK(BM_Batch50)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Arg: protocol. No limit over 200 entries of 1200 characters: the batch
// stops at 56000 bytes and the rest are only counted.
void BM_BatchFull(benchmark::State& state) {
    Bench b(static_cast<int>(state.range(0)), "max_msgs=0\nsend-enc=1\nsend_msgindex=1\n", 200, 1200);
    run(state, b);
}
BENCHMARK(BM_BatchFull)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
