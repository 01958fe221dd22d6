// The address book at 20,000 contacts in 50 groups.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "capture_sink.h"
#include "addressbook.h"
#include "addressbook_bench_data.h"
#include "groups.h"
#include "logging.h"
#include "recipients.h"

namespace gm = gw::msghub;
using gw::bench::bench_contacts;
using gw::bench::fill_bench_book;

namespace {

// Times inserting, saving, loading, re-sorting, listing, searching and recipient gathering on a
// full address book. One Bench, built on first use through bench(), holds a filled book, its
// directory and an open /dev/null, and benchmarks that leave the contacts alone share it. Those
// that insert, load or re-sort work on a book of their own. The load and re-sort benchmarks still
// use the shared directory, so a benchmark that needs certain file contents has to put them there
// first.
struct Bench {
    Bench() {
        gw::set_log_sink(&sink);
        dir = gw::bench::make_bench_dir();
        book.paths.dir = dir;
        book.paths.init_marker = dir + "init_address_book";
        fill_bench_book(book);
        sink_file = std::fopen("/dev/null", "w");
    }
    ~Bench() {
        std::fclose(sink_file);
        gw::bench::remove_bench_dir(dir);
        // The registered sink is a member of this object, so logging must let go of it before the
        // members are destroyed.
        gw::set_log_sink(nullptr);
    }
    gw::test::NullSink sink;
    std::string dir;
    gm::AddressBook book;
    std::FILE* sink_file;
};

Bench& bench() {
    // Built on the first call and kept until exit, so filling 20,000 contacts is paid once and not
    // by each benchmark.
    static Bench b;
    return b;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spill(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void BM_InsertAll(benchmark::State& state) {
    // Called for its side effect: the constructor installs the null log sink, and the slow setup
    // stays out of the timed loop.
    bench();
    for (auto _ : state) {
        // A new book for each pass, as inserting into a filled one would measure something else.
        // Its construction and destruction are timed too.
        gm::AddressBook book;
        for (const auto& c : bench_contacts()) gm::addressbook_insert(book, c.name, c.number, c.description);
        benchmark::DoNotOptimize(book.entry_count);
    }
    state.SetItemsProcessed(state.iterations() * gw::bench::BENCH_CONTACTS);
}
BENCHMARK(BM_InsertAll)->Unit(benchmark::kMillisecond);

void BM_InsertAllWithGroups(benchmark::State& state) {
    bench();
    for (auto _ : state) {
        gm::AddressBook book;
        fill_bench_book(book);
        benchmark::DoNotOptimize(book.entry_count);
    }
}
BENCHMARK(BM_InsertAllWithGroups)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        if (!gm::addressbook_save(b.book)) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
    Bench& b = bench();
    // Brings the files in step with the shared book, whatever an earlier benchmark left in the
    // directory. Both texts are then held in memory so that each pass can restore them.
    gm::addressbook_save(b.book);
    const std::string book_text = slurp(b.book.paths.file(gm::ADDRESS_BOOK_FILE));
    const std::string groups_text = slurp(b.book.paths.file(gm::GROUPS_FILE));
    gm::AddressBook loaded;
    loaded.paths = b.book.paths;
    for (auto _ : state) {
        state.PauseTiming();
        spill(loaded.paths.file(gm::ADDRESS_BOOK_FILE), book_text);  // the load deletes them
        spill(loaded.paths.file(gm::GROUPS_FILE), groups_text);
        state.ResumeTiming();
        gm::addressbook_load(loaded);
        // The count must be exactly 20,000. As the same book is loaded again on every pass, this
        // also catches contacts piling up, not just missing ones.
        if (loaded.entry_count != gw::bench::BENCH_CONTACTS) state.SkipWithError("load lost contacts");
    }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Resort(benchmark::State& state) {
    Bench& b = bench();
    gm::AddressBook book;
    book.paths = b.book.paths;
    fill_bench_book(book);
    // Starts the stored status at "0", the opposite of the first request. The flag then alternates
    // "1", "0", "1", so each pass asks for the other order.
    spill(book.paths.file(gm::SORT_STATUS_FILE), "0\n");
    bool to_number = true;
    for (auto _ : state) {
        if (!gm::addressbook_resort(book, to_number ? "1" : "0")) state.SkipWithError("re-sort refused");
        to_number = !to_number;
    }
}
BENCHMARK(BM_Resort)->Unit(benchmark::kMillisecond);

void BM_ListPageMiddle(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        // The position lives in the shared book, so it is set back before each call and nothing
        // left by an earlier pass carries over.
        b.book.page_position = 1;
        gm::addressbook_list_page(b.book, b.sink_file, 10001);
    }
}
BENCHMARK(BM_ListPageMiddle)->Unit(benchmark::kMicrosecond);

// First page of a 100-match prefix, a later page of it, and the first page
// of a prefix that matches half the book (every match is counted).
void BM_SearchPrefix(benchmark::State& state) {
    Bench& b = bench();
    // The first argument picks the prefix and the second the start position: {1, 51} searches
    // "first123" from match 51, {2, 1} searches "first1" from the beginning.
    const char* prefix = state.range(0) == 2 ? "first1" : "first123";
    const auto start = static_cast<std::uint32_t>(state.range(1));
    for (auto _ : state) {
        b.book.page_position = 1;
        gm::addressbook_search_prefix(b.book, b.sink_file, prefix, start);
    }
    state.counters["total"] = b.book.last_search_total;
}
BENCHMARK(BM_SearchPrefix)->Args({1, 1})->Args({1, 51})->Args({2, 1})->Unit(benchmark::kMicrosecond);

void BM_RecipientsAllContacts(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        // The set lives for one pass only, so building and releasing it are both part of the time.
        gm::RecipientSet set(b.book.sort_by_number());
        gm::recipients_add_all_contacts(b.book, set);
        std::rewind(b.sink_file);
        if (gm::recipients_write(set, b.sink_file) != gw::bench::BENCH_CONTACTS) state.SkipWithError("lost numbers");
    }
}
BENCHMARK(BM_RecipientsAllContacts)->Unit(benchmark::kMillisecond);

void BM_RecipientsAllGroups(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        // By the way the book is filled, 20,000 contacts with every fifth in a second group make
        // 24,000 memberships to go through.
        gm::RecipientSet set(b.book.sort_by_number());
        gm::recipients_add_all_groups(b.book, set);
        benchmark::DoNotOptimize(set.recipient_count);
    }
}
BENCHMARK(BM_RecipientsAllGroups)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
