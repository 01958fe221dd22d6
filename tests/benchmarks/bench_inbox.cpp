// The inbox: storing one message (duplicate check and all) into 0, 1,000
// and 5,000 rows, with and without the index behind the duplicate check;
// "recvmsg" of 100 messages; "querycount" and a display page over 5,000.
// The database sits on tmpfs, as /var does on the appliance.
#include <benchmark/benchmark.h>
#include <atomic>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "capture_sink.h"
#include "inbox_db.h"
#include "inboxkeeper.h"
#include "recv_api.h"
#include "unix_dgram.h"

namespace {

using namespace gw::inboxkeeper;

// Runs the inbox code directly against an SQLite database in a temporary tree under /dev/shm.
// Bench creates the tree and stores the wanted number of rows before timing starts. The benchmarks
// that change something undo it with the clock paused, so each pass meets the same state. Where
// requests produce replies, a Reader thread drains the peer socket; it is declared after the Bench
// and so ends before the tree is removed.
gw::test::NullSink null_sink;

struct Bench {
    explicit Bench(int rows, bool with_index = true) {
        gw::set_log_sink(&null_sink);
        char templ[] = "/dev/shm/inboxbench.XXXXXX";
        root = ::mkdtemp(templ);
        for (const char* d : {"/var/Inbox", "/var/run", "/var/tmp", "/var/config"})
            std::filesystem::create_directories(root + d);
        st.set_root(root);
        st.run_command = [](const char*) { return 0; };
        init_sqlite(st);
        // Dropped before the rows go in, so the fill runs without the index as well.
        if (!with_index) exec(st.db.get(), "drop index idx_modem_time");
        // One transaction around the whole fill saves a commit for each row.
        exec(st.db.get(), "BEGIN");
        for (int i = 0; i < rows; ++i) store(i);
        exec(st.db.get(), "COMMIT");
    }
    ~Bench() {
        close_sockets(st);
        // The database is closed before its directory is deleted below.
        st.db.reset();
        std::filesystem::remove_all(root);
        gw::set_log_sink(nullptr);
    }
    void store(int i) {
        char date[16], time[16];
        // Spreads the rows over dates and times: row 4999 gets 26/05/13 and 01:23:19. The row
        // number is also in the text, so no two filled rows are the same message.
        std::snprintf(date, sizeof date, "26/%02d/%02d", 1 + i / 1000 % 12, 1 + i / 40 % 28);
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", i / 3600 % 24, i / 60 % 60, i % 60);
        add_to_table(st, '0', "+4915112" + std::to_string(i % 1000), date, time,
                     "Message number " + std::to_string(i) + " with a text of ordinary length for an SMS", 0);
    }
    std::string root;
    InboxState st;
};

// Arg: rows already stored.
void store_one(benchmark::State& state, bool with_index) {
    Bench b(static_cast<int>(state.range(0)), with_index);
    // Far above the row numbers used for the fill, so a timed message never repeats a stored text
    // and is not taken for a duplicate.
    int n = 1'000'000;
    for (auto _ : state) {
        b.store(n++);
        state.PauseTiming();
        // Removes the row just stored, the one with the highest rowid. Without this the table
        // would grow with each pass and no longer match the argument.
        exec(b.st.db.get(), "delete from inbox where rowid=(select max(rowid) from inbox)");
        state.ResumeTiming();
    }
}
void BM_StoreMessage(benchmark::State& state) { store_one(state, true); }
void BM_StoreMessageWithoutIndex(benchmark::State& state) { store_one(state, false); }
BENCHMARK(BM_StoreMessage)->Arg(0)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreMessageWithoutIndex)->Arg(0)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// A front end that reads whatever comes.
struct Reader {
    explicit Reader(const std::string& path) {
        // Bound before the thread starts, so the socket is there by the time the first request is
        // handled.
        fd = gw::test::bound_unix(path);
        thread = std::thread([this] {
            char buf[8192];
            while (!stop) ::recv(fd, buf, sizeof buf, 0);
        });
    }
    ~Reader() {
        stop = true;
        // The thread uses the descriptor until it ends, so the join has to come before the close.
        thread.join();
        ::close(fd);
    }
    int fd;
    // Set by the destructor while the thread reads it, hence atomic. Its initial value is in place
    // before the constructor body starts the thread.
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Arg: 0 TCP form, 1 HTTP form.
void BM_RecvmsgHundred(benchmark::State& state) {
    Bench b(100);
    open_fixed_sockets(b.st);
    Reader reader(b.root + RECVAPI_PEER_PATH);
    const std::string request = std::string(state.range(0) ? "http^|^" : "tcp^|^") +
                                "recvmsg^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^";
    for (auto _ : state) {
        handle_recvapi_request(b.st, request);
        state.PauseTiming();
        // Gives all rows the status they were stored with, so the next pass finds 100 messages to
        // deliver again.
        exec(b.st.db.get(), "update inbox set status='0'");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RecvmsgHundred)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_QuerycountOver5000(benchmark::State& state) {
    Bench b(5000);
    open_fixed_sockets(b.st);
    Reader reader(b.root + RECVAPI_PEER_PATH);
    for (auto _ : state)
        handle_recvapi_request(b.st, "querycount^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^");
}
BENCHMARK(BM_QuerycountOver5000)->Unit(benchmark::kMicrosecond);

// Arg: start position (1 is the newest page).
void BM_DisplayPageOver5000(benchmark::State& state) {
    Bench b(5000);
    for (auto _ : state) {
        // The count is timed together with the page, so the figure covers both calls.
        inbox_count(b.st, 1);
        const std::string path = display_inbox_page(b.st, 1, static_cast<int>(state.range(0)));
        state.PauseTiming();
        ::unlink(path.c_str());
        state.ResumeTiming();
    }
}
// Position 4991 leaves the last ten of the 5,000 rows, the far end from the newest page.
BENCHMARK(BM_DisplayPageOver5000)->Arg(1)->Arg(4991)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
