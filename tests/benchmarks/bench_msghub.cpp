// msghub: the hand-out of the next stored job with 10,000 rows waiting,
// and the round trip of a GUI request the server answers itself.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <unistd.h>

#include "job_file.h"
#include "loopback_udp.h"
#include "msghub.h"

namespace {

using namespace gw::msghub;
using gw::test::bound_udp;
using gw::test::send_to;

// Drives a hub in a temporary tree through two exchanges, each within one thread. For the job
// hand-out, stored jobs wait in the database, a driver message asks for one, and the answer is
// read from a UDP socket bound as the driver; storing another job then keeps the number waiting
// constant. For the GUI, a client socket sends a length and a payload, the hub serves them, and
// the client reads the reply. The hub must act before each receive, since nothing else would send.
struct Bench {
    Bench() {
        char templ[] = "/tmp/hubbench.XXXXXX";
        root = ::mkdtemp(templ);
        for (const char* d : {"/var/Jobs", "/var/run", "/var/tmp", "/var/config", "/tmp"})
            std::filesystem::create_directories(root + d);
        hub.root = root;
        init_sqlite(hub);
        init_hp_jobexist(hub);
        driver = bound_udp(hub.driver_port);
        hub.modem_cmd_sockfd = ::socket(AF_INET, SOCK_DGRAM, 0);
        hub.sql_sockfd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    }
    ~Bench() {
        // The hub lets go of its database and sockets before the tree under it is deleted.
        close_hub(hub);
        ::close(driver);
        std::filesystem::remove_all(root);
    }
    void store(int n) {
        const std::string text = "user)|(0)|(5)|(hello)|(NUMBER:6:111^|^)|(NAME::)|(GROUP::";
        // The ending cycles through 1, 2, 3 as n grows, so the waiting jobs are a mix of the three
        // and each path is used again three calls later.
        const std::string path = root + "/tmp/fileB-0-0-" + std::to_string(1 + n % 3);
        // The temporary stream is closed at the end of this statement, so the whole text is in the
        // file before the job is stored.
        std::ofstream(path) << text;
        store_pending_job(hub, "send-sms " + path);
    }
    std::string root;
    HubState hub;
    int driver = -1;
};

// Arg: rows waiting (1 is the baseline).
void BM_NextJob(benchmark::State& state) {
    Bench b;
    for (int i = 0; i < state.range(0); ++i) b.store(i);
    char line[200];
    int n = 0;
    for (auto _ : state) {
        handle_driver_message(b.hub, "P_JB");
        // What arrives is the path of the job's file, which is deleted below with the clock paused
        // so that files don't pile up.
        benchmark::DoNotOptimize(::recv(b.driver, line, sizeof line, 0));
        state.PauseTiming();
        b.store(n++);  // keep the number waiting
        ::unlink(line);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_NextJob)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_GuiRoundTrip(benchmark::State& state) {
    Bench b;
    int gui_port = 0, client_port = 0;
    b.hub.gui_handler_fd = bound_udp(gui_port);
    const int client = bound_udp(client_port);
    char reply[700];
    for (auto _ : state) {
        // The length of the payload on the next line, 20 bytes with the space and separator. The
        // two must be changed together.
        send_to(client, gui_port, "20");
        send_to(client, gui_port, "get-modem-status ^|^");
        serve_gui_socket(b.hub);
        benchmark::DoNotOptimize(::recv(client, reply, sizeof reply, 0));
    }
    ::close(client);
}
BENCHMARK(BM_GuiRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
