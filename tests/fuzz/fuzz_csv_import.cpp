// libFuzzer target for the address book's CSV import: the column
// assignment file (the part before the first 0xFF) and the CSV file (the
// rest), imported into a fresh book.
#include <filesystem>
#include <string>

#include "addressbook.h"
#include "csv_api.h"
#include "fuzz_support.h"

using namespace gw::msghub;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gw::fuzz::silence_traces();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string dir = gw::fuzz::work_dir() + "/csv";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/book");
    const auto parts = gw::fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data), size), 2);
    const bool both = parts.size() == 2;
    AddressBook book;
    book.paths.dir = dir + "/book/";
    book.paths.init_marker = dir + "/init_address_book";
    CsvImport csv;
    csv.paths.format_file = gw::fuzz::write_file(dir + "/csv_frmt.dat", both ? parts[0] : "1\n2\n3\n4\n");
    csv.paths.empty_marker = dir + "/csv_empty_err";
    csv.paths.space_marker = dir + "/csv_lsp_err";
    const std::string path = gw::fuzz::write_file(dir + "/AddressBook.csv", parts.back());
    parse_csv(csv, book, path);
    for (const auto& r : book.records) {
        gw::fuzz::check(contact_name(book, r).size() <= CONTACT_NAME_MAX);
        gw::fuzz::check(contact_number(book, r).size() <= CONTACT_NUMBER_MAX);
    }
    return 0;
}
