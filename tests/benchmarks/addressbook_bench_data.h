// A full address book for the benchmarks: 20,000 contacts in 50 groups.
#pragma once

#include <string>

#include "addressbook.h"

namespace gw::bench {

inline constexpr int BENCH_CONTACTS = 20000;
inline constexpr int BENCH_GROUPS = 50;

struct BenchContact {
    std::string name;
    std::string number;
    std::string description;
};

// The contacts in a fixed shuffled order.
const std::vector<BenchContact>& bench_contacts();

// Inserts every contact (key by the book's mode) and puts each in one
// group, every fifth in a second one.
void fill_bench_book(msghub::AddressBook& book);

// A fresh directory under /tmp, ending with '/'.
std::string make_bench_dir();
void remove_bench_dir(const std::string& dir);

}  // namespace gw::bench
