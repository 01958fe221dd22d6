#include "addressbook_bench_data.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "groups.h"

namespace gw::bench {

const std::vector<BenchContact>& bench_contacts() {
    static const std::vector<BenchContact> contacts = [] {
        std::vector<BenchContact> out;
        out.reserve(BENCH_CONTACTS);
        char name[64];
        char number[32];
        char description[64];
        for (int i = 0; i < BENCH_CONTACTS; ++i) {
            std::snprintf(name, sizeof name, "First%05d Last%03d", 10000 + i, i % 997);
            std::snprintf(number, sizeof number, "+4477%08d", (i * 7919) % 100000000);
            std::snprintf(description, sizeof description, "customer %d, account %d", i, i * 31);
            out.push_back({name, number, description});
        }
        std::mt19937 random(42);
        std::shuffle(out.begin(), out.end(), random);
        return out;
    }();
    return contacts;
}

void fill_bench_book(msghub::AddressBook& book) {
    std::vector<msghub::GroupRecord*> groups;
    for (int g = 0; g < BENCH_GROUPS; ++g) {
        char name[16];
        std::snprintf(name, sizeof name, "Group%02d", g);
        groups.push_back(msghub::group_add(book, name));
    }
    const bool by_number = book.sort_by_number();
    int i = 0;
    for (const BenchContact& c : bench_contacts()) {
        const auto node = msghub::addressbook_insert(book, by_number ? c.number : c.name,
                                                     by_number ? c.name : c.number, c.description);
        if (!node) continue;
        const auto* record = msghub::addressbook_find_record(book, *node, by_number ? c.name : c.number);
        msghub::group_add_member(book, groups[static_cast<std::size_t>(i % BENCH_GROUPS)], record);
        if (i % 5 == 0) msghub::group_add_member(book, groups[static_cast<std::size_t>((i + 7) % BENCH_GROUPS)], record);
        ++i;
    }
}

std::string make_bench_dir() {
    std::string templ = "/tmp/abbench.XXXXXX";
    if (!mkdtemp(templ.data())) std::abort();
    return templ + "/";
}

void remove_bench_dir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace gw::bench
