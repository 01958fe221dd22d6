// Whole-process probe for the resident size of a full address book:
//   addressbook_probe write DIR   builds 20,000 contacts in 50 groups and saves them
//   addressbook_probe load DIR    loads them (run under /usr/bin/time -v)
//   addressbook_probe none DIR    does nothing: the baseline
#include <cstdio>
#include <cstring>
#include <string>

#include "addressbook.h"
#include "addressbook_bench_data.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s write|load|none DIR\n", argv[0]);
        return 2;
    }
    gw::msghub::AddressBook book;
    book.paths.dir = std::string(argv[2]) + "/";
    book.paths.init_marker = book.paths.dir + "init_address_book";
    if (std::strcmp(argv[1], "write") == 0) {
        gw::bench::fill_bench_book(book);
        return gw::msghub::addressbook_save(book) ? 0 : 1;
    }
    if (std::strcmp(argv[1], "load") == 0) {
        gw::msghub::addressbook_load(book);
        std::printf("%d contacts, %d groups\n", book.entry_count, book.group_count);
        return book.entry_count == gw::bench::BENCH_CONTACTS ? 0 : 1;
    }
    return 0;
}
