// libFuzzer target for the API front end's request decoding: the input is
// a request body given to the JSON reader and every decoder; cut at 0xFF
// bytes, its first two parts are also the "start" and "limit" query
// values. Whatever a decoder accepts must be within the limits, and a send
// request's file must read back through msghub's own reader as exactly
// the text and recipients that were decoded.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api_requests.h"
#include "byteorder.h"
#include "fuzz_support.h"
#include "json_reader.h"
#include "send_request.h"

using namespace gw::apigate;
using gw::fuzz::check;

namespace {

// Binary mode and the iterator pair keep every byte, NULs included. A file that cannot be opened
// gives an empty string, which the caller's size check then catches.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The validators return an error or nothing, so an empty optional means the value passed.
bool accepted(const std::optional<ApiError>& e) { return !e; }

void check_error(const ApiError& e) {
    check(e.http_status == 400 || e.http_status == 413 || e.http_status == 422);
    check(!e.code.empty() && !e.message.empty());
    check(e.message.size() < 200);  // names a field at most, never the text
}

// Handles both outcomes of a decoder: a refusal goes through check_error() and yields null, so
// callers run their checks on the value only when there is one.
template <class T>
const T* ok_or_checked(const std::variant<T, ApiError>& r) {
    if (auto* e = std::get_if<ApiError>(&r)) {
        check_error(*e);
        return nullptr;
    }
    return &std::get<T>(r);
}
// The pointer goes into the variant: never into a temporary one.
template <class T>
const T* ok_or_checked(const std::variant<T, ApiError>&& r) = delete;

// Walks the tree with the root at depth 0. The counter is shared by reference and goes up once for
// each value below the root: [1,[2,3]] counts 4 items and reaches depth 2.
void check_json(const JsonValue& v, std::size_t depth, std::size_t& items) {
    check(depth <= JsonLimits{}.max_depth);
    if (v.kind == JsonKind::string) check(gw::apigate::valid_utf8(v.text));
    for (const auto& e : v.elements) check_json(e, depth + 1, ++items);
    for (std::size_t i = 0; i < v.members.size(); ++i) {
        check(gw::apigate::valid_utf8(v.members[i].key));
        // Each key is compared with those before it, so {"a":1,"a":2} must not come out of the
        // parser as two members named "a".
        for (std::size_t k = 0; k < i; ++k) check(v.members[k].key != v.members[i].key);
        check_json(v.members[i].value, depth + 1, ++items);
    }
}

// msghub's reading of a list: items each ended by "^|^".
std::vector<std::string> items_of(std::string_view list) {
    // "a^|^b^|^" gives "a" and "b", and an empty list gives no items. The step of 3 is the length
    // of the separator.
    std::vector<std::string> out;
    std::size_t at;
    while ((at = list.find("^|^")) != std::string_view::npos) {
        out.emplace_back(list.substr(0, at));
        list.remove_prefix(at + 3);
    }
    // Text left here is an item without its closing separator, as the "b" in "a^|^b".
    check(list.empty());
    return out;
}

// The request file through msghub's conversion into a job request.
void check_request_file(const SendRequest& req) {
    const std::string text = request_file_text(req);
    check(text.size() <= MAX_REQUEST_FILE);
    const std::string path = gw::fuzz::work_dir() + "/request";
    check(gw::msghub::write_job_request(path, text));
    const std::string job = read_whole(path);
    // The smallest possible start: the user field, then two 4-byte integers for the encoding and
    // the text length.
    check(job.size() >= gw::msghub::REQUEST_USER_SIZE + 8);
    // The explicit length 4 makes the NUL part of the comparison; without it the string would end
    // after "api".
    check(job.substr(0, 4) == std::string("api\0", 4));
    auto i32 = [&job](std::size_t at) {
        check(job.size() >= at + 4);
        return gw::get_i32(reinterpret_cast<const unsigned char*>(job.data()) + at);
    };
    std::size_t at = gw::msghub::REQUEST_USER_SIZE;
    check(i32(at) == req.encoding);
    const auto length = static_cast<std::size_t>(i32(at + 4));
    at += 8;
    check(job.substr(at, length) == req.text);
    at += length;
    std::vector<std::string> lists;
    // The three lists come in this fixed order, each as tag, 4-byte count and that many bytes. For
    // "NUMBER:" the content starts 7 + 4 = 11 bytes after the tag begins.
    for (std::string_view tag : {"NUMBER:", "NAME:", "GROUP:"}) {
        check(job.substr(at, tag.size()) == tag);
        const auto count = static_cast<std::size_t>(i32(at + tag.size()));
        at += tag.size() + 4;
        // Needed before substr(), which would quietly shorten a list that runs past the end of the
        // file.
        check(job.size() >= at + count);
        lists.push_back(job.substr(at, count));
        at += count;
    }
    check(at == job.size());
    // The marker stands in the number list, and check_send() has already made sure that no single
    // recipients are named beside it.
    if (req.everybody) {
        check(lists[0] == gw::msghub::ALL_CONTACTS);
        return;
    }
    check(items_of(lists[0]) == req.numbers);
    // In the name list every contact takes two items, "0" and then the name: Ann and Bob read as
    // "0^|^Ann^|^0^|^Bob^|^".
    std::vector<std::string> pairs;
    for (const auto& c : req.contacts) {
        pairs.push_back("0");
        pairs.push_back(c);
    }
    check(items_of(lists[1]) == pairs);
    check(items_of(lists[2]) == req.groups);
    // A list of one word that means everybody never comes from names.
    for (const auto& l : lists) check(l != "__ALL__^|^" && l != "__GALL__^|^");
}

// Takes the same tables the request was decoded with, as the round trip for encoding 0 only holds
// within one set.
void check_send(const SendRequest& req, gw::SevenBitTables tables) {
    const std::size_t listed = req.numbers.size() + req.contacts.size() + req.groups.size();
    // Everybody and named recipients exclude each other, and a request with neither must have been
    // refused.
    check(req.everybody ? listed == 0 : listed > 0);
    check(listed <= MAX_RECIPIENTS);
    for (const auto& n : req.numbers) check(accepted(validate_number(n)));
    for (const auto& c : req.contacts) check(accepted(validate_name(c)));
    for (const auto& g : req.groups) check(accepted(validate_group_name(g)));
    check(req.priority >= 1 && req.priority <= 3);
    check(!req.text.empty());
    // ")|(" separates the fields of a request, so a text containing it could be taken for the
    // start of the next field.
    check(req.text.find('\0') == std::string::npos && req.text.find(")|(") == std::string::npos);
    switch (req.encoding) {
        // Converting to 7-bit and back must return the identical text, which shows that no
        // character was lost or replaced.
        case 0: check(gw::sevenbit_to_iso(gw::iso_to_7bit(req.text, tables), tables) == req.text); break;
        case 1: break;
        case 2:
            // Groups of four upper-case hex digits: "00E9" passes, "00e9" and "00E" do not.
            check(req.text.size() % 4 == 0);
            for (char c : req.text) check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
            break;
        default: check(false);
    }
    check_request_file(req);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gw::fuzz::silence_traces();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer's data has no terminating NUL, so the length travels with the view.
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    auto parsed = parse_json(body);
    if (auto* v = std::get_if<JsonValue>(&parsed)) {
        std::size_t items = 0;
        check_json(*v, 0, items);
        check(items <= JsonLimits{}.max_items);
    } else {
        const JsonError& e = std::get<JsonError>(parsed);
        // The offset may equal the size, which places the error just past the last byte.
        check(e.offset <= size && e.message.size() < 80);
    }

    // Every body is decoded under both table sets, since a text that fits one may not fit the
    // other.
    for (const auto tables : {gw::SevenBitTables::gsm, gw::SevenBitTables::plain}) {
        const auto decoded = decode_send(body, tables);
        if (const auto* req = ok_or_checked(decoded)) check_send(*req, tables);
    }

    const auto contact = decode_contact(body);
    if (const auto* c = ok_or_checked(contact)) {
        check(accepted(validate_name(c->contact.name)) && accepted(validate_number(c->contact.number)) &&
              accepted(validate_description(c->contact.description)));
        check(c->groups.size() <= MAX_RECIPIENTS);
        for (const auto& g : c->groups) check(accepted(validate_group_name(g)));
    }
    const auto edit = decode_contact_edit(body);
    if (const auto* c = ok_or_checked(edit))
        check(accepted(validate_name(c->name)) && accepted(validate_number(c->number)) &&
              accepted(validate_description(c->description)));
    // A new group may have no members, whereas decode_members() below must deliver at least one.
    const auto group = decode_group(body);
    if (const auto* g = ok_or_checked(group)) {
        check(accepted(validate_group_name(g->name)) && g->members.size() <= MAX_RECIPIENTS);
        for (const auto& m : g->members) check(accepted(validate_name(m.name)) && accepted(validate_number(m.number)));
    }
    const auto renamed = decode_group_rename(body);
    if (const auto* name = ok_or_checked(renamed)) check(accepted(validate_group_name(*name)));
    const auto member_list = decode_members(body);
    if (const auto* members = ok_or_checked(member_list)) {
        check(!members->empty() && members->size() <= MAX_RECIPIENTS);
        for (const auto& m : *members) check(accepted(validate_name(m.name)) && accepted(validate_number(m.number)));
    }
    const auto fetch = decode_fetch(body);
    if (const auto* f = ok_or_checked(fetch)) {
        check(f->max >= 1 && f->max <= FETCH_MAX);
        check(f->sender.empty() || accepted(validate_number(f->sender)));
        // Stricter than looking for the separator: neither "^" nor "|" may occur, even alone.
        check(f->sender.find_first_of("^|") == std::string::npos);
    }

    // 0xFF never occurs in valid UTF-8, so it can divide the input without clashing with any
    // well-formed value.
    const auto parts = gw::fuzz::split_parts(body, 3);
    if (parts.size() >= 2) {
        // The lowest start the caller permits: an accepted start of 0 is right when this is 0 and
        // wrong when it is 1.
        for (int first : {0, 1}) {
            const auto paging = parse_paging(parts[0], parts[1], first);
            if (const auto* p = ok_or_checked(paging))
                check(p->start >= first && p->limit >= 1 && p->limit <= static_cast<int>(MAX_PAGE));
        }
        // Query values are checked alone; what passes fits the formats.
        if (accepted(validate_name(parts[0]))) check(parts[0].size() <= MAX_NAME && valid_utf8(parts[0]));
        // The results are dropped on purpose: these calls only have to survive raw bytes that have
        // not been through the JSON reader.
        validate_number(parts[0]);
        validate_description(parts[0]);
    }
    return 0;
}
