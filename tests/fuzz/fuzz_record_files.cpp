// libFuzzer target for the server's record files: the address book and
// groups files loaded at start-up (first byte 'b': Address_Book, then
// groups, split at 0xFF), and the length-prefixed trigger, preconfigured
// and authorised-sender files (first byte 't': the file, then a keyword),
// read, searched and rewritten.
#include <filesystem>
#include <string>

#include "addressbook.h"
#include "fuzz_support.h"
#include "groups.h"
#include "messageprocessor.h"
#include "triggers.h"

using namespace gw::msghub;
namespace tr = gw::addressbook;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gw::fuzz::silence_traces();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string dir = gw::fuzz::work_dir() + "/records";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/book");
    const auto parts = gw::fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 2);
    const std::string second = parts.size() > 1 ? parts[1] : std::string();
    switch (data[0]) {
        case 'b': {
            AddressBook book;
            book.paths.dir = dir + "/book/";
            book.paths.init_marker = dir + "/init_address_book";
            gw::fuzz::write_file(book.paths.file(ADDRESS_BOOK_FILE), parts[0]);
            gw::fuzz::write_file(book.paths.file(GROUPS_FILE), second);
            addressbook_load(book);
            gw::fuzz::check(book.group_count <= GROUP_MAX_COUNT);
            for (const auto& g : book.groups)
                for (const ContactRecord* member : g.members) gw::fuzz::check(member != nullptr);
            addressbook_save(book);
            break;
        }
        case 't': {
            auto& files = tr::trigger_files();
            files = {dir + "/trigger_broadcast", dir + "/trigger_ctrl", dir + "/preconf_sms", dir + "/authenticate_list",
                     dir + "/temp_file"};
            for (const std::string* f : {&files.broadcast, &files.ctrl, &files.preconf, &files.authlist})
                gw::fuzz::write_file(*f, parts[0]);
            if (const auto records = tr::read_records(files.broadcast))
                for (const std::string& body : *records)
                    for (const std::string& field : tr::record_fields(body)) tr::list_elements(field);
            tr::record_file_count(files.preconf);
            for (const int encoding : {0, 2}) get_trigger_entry_from_file(second, encoding);
            tr::triggers_replace_sender("Ann]|[111", std::string("Bob]|[222"), false);
            tr::triggers_replace_group("Friends", std::nullopt, true);
            tr::broadcast_trigger_delete(1);
            tr::preconf_delete(2);
            tr::authlist_remove("Ann", "111");
            break;
        }
        default: break;
    }
    return 0;
}
