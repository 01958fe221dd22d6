// Helpers for the address-book tests: a book whose files live in a private
// directory, and listings captured into strings.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "addressbook.h"
#include "capture_sink.h"
#include "file_text.h"
#include "groups.h"
#include "temp_dir.h"

namespace gw::test {

// Runs f with a memory stream and returns what it wrote.
template <class F>
std::string captured(F&& f) {
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    f(out);
    std::fclose(out);
    std::string text(buffer, length);
    std::free(buffer);
    return text;
}


inline bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

// Name and number pairs in traversal order.
inline std::vector<std::string> contacts(const msghub::AddressBook& book) {
    std::vector<std::string> out;
    for (const auto& r : book.records)
        out.push_back(msghub::contact_name(book, r) + "/" + msghub::contact_number(book, r));
    return out;
}

inline std::vector<std::string> members(const msghub::AddressBook& book, const msghub::GroupRecord& group) {
    std::vector<std::string> out;
    for (const auto* r : group.members) out.push_back(msghub::contact_name(book, *r) + "/" + msghub::contact_number(book, *r));
    return out;
}

inline std::vector<std::string> group_names(const msghub::AddressBook& book) {
    std::vector<std::string> out;
    for (const auto& g : book.groups) out.push_back(g.name);
    return out;
}

// A book in a private directory with the trace output captured.
struct BookFixture {
    explicit BookFixture(bool by_number = false) {
        book.paths.dir = dir.file("") ;
        if (book.paths.dir.back() != '/') book.paths.dir += '/';
        book.paths.init_marker = dir.file("init_address_book");
        if (by_number) msghub::addressbook_set_sort_mode(book, true);
    }
    // Adds a contact by name and number in the order the mode wants.
    const msghub::ContactRecord* add(const std::string& name, const std::string& number,
                                     const std::string& description = "") {
        const bool by_number = book.sort_by_number();
        const auto node = msghub::addressbook_insert(book, by_number ? number : name, by_number ? name : number,
                                                     description);
        if (!node) return nullptr;
        return msghub::addressbook_find_record(book, *node, by_number ? name : number);
    }
    const msghub::ContactRecord* find(const std::string& name, const std::string& number) {
        const bool by_number = book.sort_by_number();
        const auto node = msghub::addressbook_find_key(book, by_number ? number : name);
        return node ? msghub::addressbook_find_record(book, *node, by_number ? name : number) : nullptr;
    }

    ScopedCapture capture;
    TempDir dir;
    msghub::AddressBook book;
};

}  // namespace gw::test
