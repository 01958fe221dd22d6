#include "send_request.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "byteorder.h"
#include "file_handle.h"
#include "groups.h"
#include "job_file.h"
#include "logging.h"
#include "mailbox_records.h"
#include "recipients.h"
#include "statistics.h"
#include "textutil.h"
#include "logging.h"
#include "wire_formats.h"
#include "fileio.h"

namespace gw::msghub {

namespace {

// The order is part of the format: encode_job_request maps field 4, 5 and 6 to these tags by
// index, and expand picks its branch by the same index.
constexpr const char* LIST_TAGS[] = {"NUMBER:", "NAME:", "GROUP:"};
constexpr const char* ITEM_DELIM = "^|^";
// Header, text and three lists at their largest.
constexpr std::size_t JOB_REQUEST_MAX = REQUEST_USER_SIZE + 8 + 4 * (REQUEST_TEXT_MAX + 16);

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A fresh file at path, refusing whatever already sits there (a planted
// link included).
int create_fresh(const std::string& path) {
    ::unlink(path.c_str());
    // O_EXCL makes the open fail if something appears at the path again after the unlink, so the
    // descriptor always belongs to a file made here.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
}

// Leaves either the complete data at path or no file: a short write or a failed close removes what
// was written.
bool write_fresh(const std::string& path, std::string_view data) {
    const int fd = create_fresh(path);
    if (fd < 0) return false;
    const bool ok = write_all(fd, data);
    // close comes first in the condition so that the descriptor is released even when the write
    // has already failed.
    if (::close(fd) != 0 || !ok) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// A file longer than max is cut at max and still counts as read, and an empty file gives true with
// an empty out. Callers that need content must test for it themselves.
bool read_whole(const std::string& path, std::string& out, std::size_t max) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    ssize_t n = 0;
    while (out.size() < max && (n = ::read(fd, buf, std::min(sizeof buf, max - out.size()))) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // n holds the last read's result: 0 at the end of the file, positive when max stopped the
    // loop, negative on an error.
    return n >= 0;
}

// The request file goes aside (as the front ends expect) before its path
// is reused for the job request.
bool move_request(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    // rename cannot cross file systems and reports EXDEV. In that case the text is copied, up to
    // REQUEST_TEXT_MAX bytes, and the source is removed after the copy is complete.
    if (errno != EXDEV) return false;
    std::string text;
    if (!read_whole(from, text, REQUEST_TEXT_MAX) || !write_fresh(to, text)) return false;
    ::unlink(from.c_str());
    return true;
}

// Digits only (blanks around them allowed), within int32; a leading "-"
// gives a negative value so callers can refuse it.
bool parse_count(std::string_view s, std::int32_t& value) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    const bool negative = !s.empty() && s.front() == '-';
    if (negative) s.remove_prefix(1);
    // Ten digits at most keep v within long long: the largest value reached is 9999999999, which
    // the INT32_MAX test then refuses.
    if (s.empty() || s.size() > 10) return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    // The limit is tested before the sign is applied, so the lowest accepted value is -2147483647.
    // On failure value is left untouched, which lets callers preset a default.
    if (v > INT32_MAX) return false;
    value = static_cast<std::int32_t>(negative ? -v : v);
    return true;
}

// "send-sms api <path>" or "send-sms <path>", up to a line end.
std::string request_path(std::string_view line, bool& api) {
    line = line.substr(0, line.find_first_of(std::string_view("\r\n\0", 3)));
    api = false;
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    std::string_view argument = line.substr(blank + 1);
    api = argument.starts_with("api ");
    if (api) argument.remove_prefix(4);
    return std::string(argument);
}

// Items of a list, each ended by delim; a trailing piece without one is
// not an item.
std::vector<std::string_view> list_items(std::string_view list, std::string_view delim = ITEM_DELIM) {
    // "a^|^b^|^c" gives a and b. The views point into the caller's buffer, which must outlive
    // them.
    std::vector<std::string_view> items;
    std::size_t pos;
    while ((pos = list.find(delim)) != std::string_view::npos) {
        items.push_back(list.substr(0, pos));
        list.remove_prefix(pos + delim.size());
    }
    return items;
}

// "__ALL__" or "__GALL__" as the whole list, with or without its item end.
bool list_is(std::string_view list, std::string_view word) {
    if (list.size() >= 3 && list.substr(list.size() - 3) == ITEM_DELIM) list.remove_suffix(3);
    return list == word;
}

// The binary job request, or an empty string with a reason when the text
// is not a well-formed request.
std::string encode_job_request(std::string_view text, const char*& why) {
    text = cut_at_nul(text).substr(0, REQUEST_TEXT_MAX);
    // A front end that ends its file with a line end has not changed the
    // last list.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) {
        why = "empty";
        return {};
    }
    std::vector<std::string_view> fields;
    while (fields.size() < 6) {
        const auto pos = text.find(REQUEST_FIELD_DELIM);
        if (pos == std::string_view::npos) break;
        fields.push_back(text.substr(0, pos));
        text.remove_prefix(pos + 3);
    }
    fields.push_back(text);
    if (fields.size() < 4) {
        why = "missing fields";
        return {};
    }
    std::int32_t length = 0;
    if (!parse_count(fields[2], length) || length < 0) {
        why = "bad text length";
        return {};
    }
    if (static_cast<std::size_t>(length) > fields[3].size()) {
        why = "text shorter than its length";
        return {};
    }
    std::string out(fields[0].substr(0, REQUEST_USER_SIZE - 1));
    out.resize(REQUEST_USER_SIZE, '\0');
    append_i32(out, leading_int(fields[1], 12));
    append_i32(out, length);
    out += fields[3].substr(0, static_cast<std::size_t>(length));
    for (std::size_t i = 4; i < fields.size(); ++i) {
        const char* tag = LIST_TAGS[i - 4];
        const auto at = fields[i].find(tag);
        if (at == std::string_view::npos) continue;
        const std::string_view rest = fields[i].substr(at + std::strlen(tag));
        const auto colon = rest.find(':');
        std::int32_t count = 0;
        if (colon == std::string_view::npos || (colon > 0 && !parse_count(rest.substr(0, colon), count)) || count < 0) {
            why = "bad list count";
            return {};
        }
        const std::string_view list = rest.substr(colon + 1);
        if (list.size() != static_cast<std::size_t>(count)) {
            why = "list length differs from its count";
            return {};
        }
        out += tag;
        append_i32(out, count);
        out += list;
    }
    return out;
}

// The decoded head of a binary request. The recipient lists are not kept here; expand walks them
// in the file's bytes.
struct JobRequest {
    std::string user;
    std::int32_t enctype = 0;
    std::string text;
};

// Reads one 32-bit value at pos; false when the file ends first.
bool take_i32(std::string_view bytes, std::size_t& pos, std::int32_t& value) {
    // The subtraction is unsigned, so pos must not exceed the size; callers check that first. On
    // failure neither pos nor value changes.
    if (bytes.size() - pos < 4) return false;
    value = get_i32(reinterpret_cast<const unsigned char*>(bytes.data()) + pos);
    pos += 4;
    return true;
}

// The outbox record: the recipient list as the request named it, then the
// message. Its status word is what the LB peer's result later replaces.
struct Outbox {
    // An empty path means there is no record: finish and discard then do nothing, so a job can
    // still go out when no outbox file could be made.
    std::string path;
    std::string list;  // each item preceded by ","

    // Adding "a" and "b" gives ",a,b", whose length of 4 is what finish writes in front of the
    // list.
    void add(std::string_view item) {
        list += ',';
        list += item;
    }
    void discard() {
        if (!path.empty()) ::unlink(path.c_str());
        path.clear();
    }
    // Writes the record and hands it on: "add" to the sent-items program,
    // or kept for the LB peer's result.
    void finish(HubState& hub, int for_lb, std::int32_t enctype, std::uint32_t message_id, std::string_view text,
                std::string_view user) {
        if (path.empty()) return;
        std::string record;
        // Variable parts are preceded by their length, so the order here is the format: list,
        // for_lb, encoding, message id, text, user.
        append_i32(record, static_cast<std::int32_t>(list.size()));
        record += list;
        append_i32(record, for_lb);
        append_i32(record, enctype);
        append_i32(record, static_cast<std::int32_t>(message_id));
        append_i32(record, static_cast<std::int32_t>(text.size()));
        record += text;
        append_i32(record, static_cast<std::int32_t>(user.size()));
        record += user;
        // There is no O_CREAT: the file must already exist from make_unique_file, and its old
        // content is dropped.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW);
        const bool written = fd >= 0 && write_all(fd, record);
        if (fd >= 0 && ::close(fd) != 0) discard();
        if (!written) {
            TRACE(2, "outbox record not written: [%s]", path.c_str());
            discard();
            return;
        }
        // For the LB peer the path is kept in hub.lb until the result arrives. Otherwise the
        // sent-items program is told now, and the record is removed if it cannot be reached.
        if (for_lb) {
            hub.lb.outbox_path = path;
        } else if (send_outbox_add(hub, path) < 0) {
            TRACE(3, "sent-items program not reached; outbox record dropped: [%s]", path.c_str());
            discard();
        }
    }
};

// Job file header and text, then the set as 51-byte records.
bool write_job(const std::string& path, std::int32_t count, std::int32_t enctype, std::string_view text,
               const std::vector<std::string>& leading, const RecipientSet& set) {
    // Appends to the empty file make_unique_file created and does not create one. count goes into
    // the header as given, so the caller must make it equal to the leading numbers plus the set.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW);
    if (fd < 0) return false;
    FilePtr out(::fdopen(fd, "ab"), &std::fclose);
    if (!out) {
        ::close(fd);
        return false;
    }
    const std::string header = encode_job_header(count, enctype, static_cast<std::int32_t>(text.size()));
    // Each step runs only while ok still holds, so nothing more is written after the first
    // failure, yet the stream is still closed at the end.
    bool ok = std::fwrite(header.data(), 1, header.size(), out.get()) == header.size() &&
              std::fwrite(text.data(), 1, text.size(), out.get()) == text.size();
    for (const auto& number : leading) {
        const std::string record = encode_recipient_record(number);
        ok = ok && std::fwrite(record.data(), 1, record.size(), out.get()) == record.size();
    }
    ok = ok && recipients_write(set, out.get()) >= 0;
    // fclose flushes the buffered bytes, so a full disk may show up only here. It stands first in
    // the expression so that it runs even when ok is already false.
    return std::fclose(out.release()) == 0 && ok;
}

// Keyed by number, a name is found through the listing file the address
// book writes (first match, its number before the first "^|^").
bool number_of_name(HubState& hub, std::string_view name, std::string& number) {
    const std::string path = hub.at(NAME_LOOKUP_FILE);
    {
        // The inner block closes the listing before it is opened for reading; otherwise the lines
        // could still sit in the stream's buffer and the lookup would find an empty file.
        const int fd = create_fresh(path);
        FilePtr out(fd >= 0 ? ::fdopen(fd, "w") : nullptr, &std::fclose);
        if (!out) {
            if (fd >= 0) ::close(fd);
            log_stderr("%s not found\n", NAME_LOOKUP_FILE);
            return false;
        }
        addressbook_list_by_name(hub.book, out.get(), std::string(name));
    }
    FilePtr in(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!in) {
        log_stderr("%s file not found\n", NAME_LOOKUP_FILE);
        return false;
    }
    std::string line;
    number.clear();
    // "123^|^Ann" gives "123". An empty listing leaves number empty and the result still true:
    // false means the listing file itself could not be made or opened.
    if (read_text_line(in.get(), line, REQUEST_TEXT_MAX)) number = line.substr(0, line.find(ITEM_DELIM));
    if (!number.empty() && number.back() == '\n') number.pop_back();
    return true;
}

// The fixed head of a request: the user, the encoding and the text; pos
// ends after the text, where the recipient lists begin.
bool parse_request_head(std::string_view bytes, JobRequest& request, std::size_t& pos) {
    pos = REQUEST_USER_SIZE;
    std::int32_t length = -1;
    if (bytes.size() < REQUEST_USER_SIZE || !take_i32(bytes, pos, request.enctype) || !take_i32(bytes, pos, length) ||
        length < 0 || bytes.size() - pos < static_cast<std::size_t>(length))
        return false;
    request.user = std::string(cut_at_nul(bytes.substr(0, REQUEST_USER_SIZE)));
    request.text = std::string(bytes.substr(pos, static_cast<std::size_t>(length)));
    pos += static_cast<std::size_t>(length);
    return true;
}

enum class ListAt { end, other_kind, found };

// The list with that tag at pos, pos moved past it. A missing tag may be
// the next kind's; a list cut short ends the lists.
ListAt list_at(std::string_view data, std::size_t& pos, std::string_view tag, std::string_view& list) {
    if (data.size() - pos < tag.size()) return ListAt::end;
    if (data.substr(pos, tag.size()) != tag) return ListAt::other_kind;
    std::size_t at = pos + tag.size();
    std::int32_t count = 0;
    if (!take_i32(data, at, count) || count < 0 || data.size() - at < static_cast<std::size_t>(count))
        return ListAt::end;
    list = data.substr(at, static_cast<std::size_t>(count));
    pos = at + static_cast<std::size_t>(count);
    return ListAt::found;
}

// The request's recipient lists (numbers, contacts, groups) into the number
// file, the recipient set and the outbox record.
struct RecipientLists {
    HubState& hub;
    RequestContext& request;
    std::uint32_t message_id;  // named in the traces of an API request
    std::FILE* numbers;
    RecipientSet& set;
    Outbox& outbox;

    void take(std::string_view data, std::size_t pos) {
        for (int kind = 0; kind < 3; ++kind) {
            std::string_view list;
            const ListAt at = list_at(data, pos, LIST_TAGS[kind], list);
            if (at == ListAt::end) break;
            if (at == ListAt::other_kind || list.empty()) continue;
            if (add_everyone(list)) break;
            if (!add(kind, list_items(list))) break;
        }
    }

    // "All contacts" or "all groups" stands for every one and ends the lists.
    bool add_everyone(std::string_view list) {
        if (list_is(list, ALL_CONTACTS)) {
            recipients_add_all_contacts(hub.book, set);
            outbox.add(ALL_CONTACTS);
            return true;
        }
        if (list_is(list, ALL_GROUPS)) {
            recipients_add_all_groups(hub.book, set);
            outbox.add(ALL_GROUPS);
            return true;
        }
        return false;
    }

    // False when the lists end here.
    bool add(int kind, const std::vector<std::string_view>& items) {
        if (kind == 0) {
            add_numbers(items);
            return true;
        }
        if (kind == 1) return add_contacts(items);
        add_groups(items);
        return true;
    }

    // The number as listed in the number file.
    std::string add_number(std::string_view item) {
        std::string number(cut_at_nul(item).substr(0, RECIPIENT_NUMBER_SIZE));
        put(numbers, (number + "\n").c_str());
        return number;
    }

    void add_numbers(const std::vector<std::string_view>& items) {
        for (auto item : items) outbox.add(add_number(item));
    }

    // Pairs of number and name; number "0" means the name's address-book
    // entry. False when a name has no number (the lists end there).
    bool add_contacts(const std::vector<std::string_view>& items) {
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            const std::string contact(cut_at_nul(items[i + 1]));
            if (items[i] != "0") {
                add_number(items[i]);
                outbox.add(contact);
                continue;
            }
            std::string key = contact;
            if (hub.book.sort_by_number() && !number_of_name(hub, contact, key)) return false;
            if (refusing_unknown() && !addressbook_find_key(hub.book, key)) {
                TRACE_FROM("expand", 2, "no address-book entry [%s] for API message %u", contact.c_str(), message_id);
                request.no_recipient = true;
            }
            recipients_add_key(hub.book, key, set);
            outbox.add(contact);
        }
        return true;
    }

    void add_groups(const std::vector<std::string_view>& items) {
        for (auto item : items) {
            const std::string group(cut_at_nul(item));
            recipients_add_group(hub.book, group, set);
            if (refusing_unknown() && !group_find(hub.book, group)) {
                TRACE_FROM("expand", 2, "no group [%s] for API message %u", group.c_str(), message_id);
                request.no_recipient = true;
            }
            outbox.add(group);
        }
    }

    // An API request naming one unknown recipient is refused; the first is
    // traced.
    bool refusing_unknown() const { return request.api && !request.no_recipient; }
};

bool expand(HubState& hub, RequestContext& request, std::string_view request_line, int for_lb) {
    bool api = false;
    const std::string path = request_path(request_line, api);
    if (api) request.api = true;
    if (path.empty()) return false;
    const JobName name = read_job_name(path);

    std::string bytes;
    if (!read_whole(path, bytes, JOB_REQUEST_MAX)) {
        TRACE(2, "job request cannot be opened: [%s]", path.c_str());
        return false;
    }

    char suffix[48];
    if (request.api)
        (void)std::snprintf(suffix, sizeof suffix, "-%u-%d-%d", name.message_id, name.modem_index, name.priority);
    else
        (void)std::snprintf(suffix, sizeof suffix, "-%d-%d", name.modem_index, name.priority);
    request.job_line = make_unique_file(hub, TEMP_NAME_TEMPLATE, suffix);
    const std::string numbers_path = hub.at(NUMBER_LINES_FILE);
    const int numbers_fd = request.job_line.empty() ? -1 : create_fresh(numbers_path);
    if (numbers_fd < 0) {
        TRACE(2, "no job file or number file could be made; request dropped: [%s]", path.c_str());
        if (!request.job_line.empty()) ::unlink(request.job_line.c_str());
        ::unlink(path.c_str());
        return false;
    }
    FilePtr numbers(::fdopen(numbers_fd, "w"), &std::fclose);
    if (!numbers) ::close(numbers_fd);
    if (request.api) update_api_stat(hub, name.message_id, API_STATUS_SENDING);

    JobRequest job;
    std::size_t pos = 0;
    if (!parse_request_head(bytes, job, pos) || !numbers) {
        TRACE(2, "job request cut short, dropped: [%s]", path.c_str());
        numbers.reset();
        ::unlink(numbers_path.c_str());
        ::unlink(request.job_line.c_str());
        ::unlink(path.c_str());
        return false;
    }

    Outbox outbox;
    outbox.path = make_unique_file(hub, OUTBOX_TEMPLATE, "");
    if (outbox.path.empty()) TRACE(2, "no outbox record could be made for [%s]", path.c_str());

    RecipientSet set(hub.book.sort_by_number());
    RecipientLists{hub, request, name.message_id, numbers.get(), set, outbox}.take(bytes, pos);
    // A cut list would send to fewer numbers than were asked for.
    const bool listed = std::ferror(numbers.get()) == 0;
    if (std::fclose(numbers.release()) != 0 || !listed) {
        TRACE(2, "number file cannot be written: [%s]", path.c_str());
        recipients_free(set);
        ::unlink(numbers_path.c_str());
        ::unlink(request.job_line.c_str());
        ::unlink(path.c_str());
        outbox.discard();
        return false;
    }
    recipients_add_file(numbers_path, set);

    const std::string text(cut_at_nul(job.text));
    const bool written = write_job(request.job_line, set.recipient_count, job.enctype, text, {}, set);
    const std::int32_t count = set.recipient_count;
    recipients_free(set);
    if (!written) {
        TRACE(2, "job file cannot be written: [%s]", request.job_line.c_str());
        ::unlink(request.job_line.c_str());
        ::unlink(path.c_str());
        outbox.discard();
        return false;
    }
    TRACE(3, "job [%s]: %d recipients", request.job_line.c_str(), count);
    ::unlink(path.c_str());
    // A refused API request is never sent, so it is no sent item either.
    if (request.no_recipient && !for_lb) {
        outbox.discard();
        return true;
    }
    outbox.finish(hub, for_lb, job.enctype, name.message_id, text, job.user);
    return true;
}

// size may exceed the line, in which case send_to_driver pads it with NUL. The job is remembered
// and counted only after a successful send; a failed one leaves the job file where it is.
void send_line(HubState& hub, std::string_view line, std::size_t size) {
    if (!send_to_driver(hub, line, size)) {
        TRACE(2, "job line not sent to mdmlink: [%s]", std::string(cut_at_nul(line)).c_str());
        return;
    }
    remember_job_at_driver(hub, line);
    count_job_sent(hub);
    TRACE(3, "Job sent to mdmlink: [%s]", std::string(cut_at_nul(line)).c_str());
}

}  // namespace

// Stores the driver's pid on the first line and the job line after it, without padding. Writing a
// temporary file and renaming it means a reader finds the old record or the new one, not half of
// one.
void remember_job_at_driver(HubState& hub, std::string_view line) {
    const std::string path = hub.at(JOB_AT_DRIVER);
    const std::string tmp = path + ".tmp";
    const std::string text = std::to_string(hub.driver_pid) + "\n" + std::string(cut_at_nul(line));
    if (!write_fresh(tmp, text) || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        TRACE(2, "job at the driver not remembered: [%s]", std::string(cut_at_nul(line)).c_str());
    }
}

// Sends the remembered job line again when it went to another driver process than the current one.
// The record is removed as soon as it is read, so it is used once; send_line writes a new one if
// the repeat succeeds.
bool redispatch_job_at_driver(HubState& hub) {
    const std::string path = hub.at(JOB_AT_DRIVER);
    std::string text;
    if (!read_whole(path, text, JOB_LINE_SIZE + 32)) return false;
    ::unlink(path.c_str());
    const auto nl = text.find('\n');
    if (nl == std::string::npos) return false;
    const std::string pid = text.substr(0, nl), line = text.substr(nl + 1);
    // The driver that got it asks for more: it has the job.
    if (pid == std::to_string(hub.driver_pid) || line.empty()) return false;
    // The job file is the last word in every line form. "api /a/b" gives "/a/b"; without a blank
    // rfind returns npos, and adding 1 wraps to 0, which takes the whole line.
    const std::string job = line.substr(line.rfind(' ') + 1);
    if (::access(job.c_str(), F_OK) != 0) return false;
    std::string unfinished;
    // The search includes the line end, so a path ending in "-1-1" does not match a listed one
    // ending in "-1-10".
    if (read_whole(hub.at(DRIVER_UNFINISHED_JOBS), unfinished, 1 << 20) &&
        unfinished.find(job + "\n") != std::string::npos)
        return false;  // the new driver takes it from its own list
    TRACE(2, "job [%s] went to a driver that ended before taking it; sent again", line.c_str());
    hub.job_outstanding = 1;
    // The extra byte is the terminator behind c_str(), so the driver receives a NUL-terminated
    // line.
    send_line(hub, std::string_view(line.c_str(), line.size() + 1), line.size() + 1);
    return true;
}

// Returns the path of a new empty file, or an empty string on failure. mkstemp supplies the unique
// part, and a suffix such as "-7-1-3" is then appended. The base stays in place until the suffixed
// file has been tried, so no other mkstemp call can be given the same name meanwhile.
std::string make_unique_file(const HubState& hub, const char* base_template, std::string_view suffix) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::string base = hub.at(base_template);
        const int fd = ::mkstemp(base.data());
        if (fd < 0) return {};
        ::close(fd);
        if (suffix.empty()) return base;
        const std::string path = base + std::string(suffix);
        // A suffixed name that already exists fails under O_EXCL, and the loop tries again with a
        // new base, 20 times at most.
        const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        ::unlink(base.c_str());
        if (made >= 0) {
            ::close(made);
            return path;
        }
    }
    return {};
}

bool write_job_request(const std::string& path, std::string_view text) {
    const char* why = "";
    // Empty output works as the error sign because a valid request has at least the user slot and
    // two 32-bit values. In that case the file at path is removed too.
    const std::string out = encode_job_request(text, why);
    if (out.empty()) {
        TRACE(2, "malformed request (%s), dropped: [%s]", why, path.c_str());
        ::unlink(path.c_str());
        return false;
    }
    return write_fresh(path, out);
}

int prepare_send_job(HubState& hub, std::string_view request_line) {
    bool api = false;
    const std::string path = request_path(request_line, api);
    if (path.empty() || !request_path_allowed(hub, path)) {
        TRACE(2, "request file refused: [%s]", path.c_str());
        return 0;
    }
    const std::string moved = hub.at(FILE_TO_MDMLINK);
    std::string text;
    if (!move_request(path, moved) || !read_whole(moved, text, REQUEST_TEXT_MAX) || cut_at_nul(text).empty() ||
        !write_job_request(path, text)) {
        TRACE(2, "request dropped: [%s]", path.c_str());
        ::unlink(path.c_str());
        if (api) update_api_stat(hub, read_job_name(path).message_id, API_STATUS_BAD_REQUEST);
        return 0;
    }
    return 1;
}

RequestContext dispatch_send_job(HubState& hub, std::string_view request_line) {
    RequestContext request;
    const bool written = expand(hub, request, request_line, 0);
    if (request.no_recipient) {
        bool api = false;
        update_api_stat(hub, read_job_name(request_path(request_line, api)).message_id, API_STATUS_NO_RECIPIENT);
        ::unlink(request.job_line.c_str());
        return request;
    }
    if (!written) return request;
    hub.job_outstanding = 1;
    if (request.api) {
        const std::string line = "api " + request.job_line;
        send_line(hub, std::string_view(line.c_str(), line.size() + 1), line.size() + 1);
    } else {
        send_line(hub, request.job_line, JOB_LINE_SIZE);
    }
    return request;
}

void expand_recipients(HubState& hub, RequestContext& request, std::string_view request_line, int for_lb) {
    expand(hub, request, request_line, for_lb);
}

std::string pending_broadcast_text(const BroadcastJob& job) {
    const std::string sender(cut_at_nul(job.sender).substr(0, BROADCAST_SENDER_SIZE));
    char head[96];
    (void)std::snprintf(head, sizeof head, "%d)|(%d)|(%d)|(%d)|(", static_cast<int>(job.message_id), job.modem_index,
                  job.encoding, job.text_length);
    return head + sender + REQUEST_FIELD_DELIM + job.text + REQUEST_FIELD_DELIM + job.recipient_list;
}

bool parse_pending_broadcast(std::string_view text, BroadcastJob& job) {
    std::string_view fields[5];
    for (auto& field : fields) {
        const auto pos = text.find(REQUEST_FIELD_DELIM);
        if (pos == std::string_view::npos) return false;
        field = text.substr(0, pos);
        text.remove_prefix(pos + 3);
    }
    std::int32_t id = 0, modem = 0, length = 0;
    if (!parse_count(fields[0], id) || !parse_count(fields[1], modem) || !parse_count(fields[3], length) ||
        length < 0 || modem < 0 || modem > 255)
        return false;
    job.message_id = static_cast<std::uint32_t>(id);
    job.modem_index = static_cast<std::uint8_t>(modem);
    job.encoding = leading_int(fields[2], 12);
    job.text_length = length;
    job.sender = std::string(fields[4]);
    // The length tells where the text ends, so a text may hold the field
    // delimiter itself.
    const auto n = static_cast<std::size_t>(length);
    std::size_t end = text.size() >= n + 3 && text.substr(n, 3) == REQUEST_FIELD_DELIM ? n : text.find(REQUEST_FIELD_DELIM);
    if (end == std::string_view::npos) return false;
    job.text = std::string(text.substr(0, end));
    job.recipient_list = std::string(text.substr(end + 3));
    return true;
}

BuiltJob build_trigger_job(HubState& hub, int for_lb) {
    BuiltJob built;
    if (!hub.broadcast) return built;
    const BroadcastJob job = std::move(*hub.broadcast);
    hub.broadcast.reset();
    const std::string sender(cut_at_nul(job.sender).substr(0, BROADCAST_SENDER_SIZE));
    const bool has_sender = !sender.empty() && sender[0] != '0';

    if (!for_lb && hub.job_outstanding) {
        char name[96];
        (void)std::snprintf(name, sizeof name, "%s-%u-%d-%d", PENDING_BROADCAST_BASE, job.message_id, 0, job.priority);
        const std::string path = hub.at(name);
        const std::string text = pending_broadcast_text(job);
        built.parked = true;
        if (!write_fresh(path, text)) {
            TRACE(2, "broadcast cannot be parked: [%s]", path.c_str());
            return built;
        }
        TRACE(3, "job out; broadcast parked: [%s]", path.c_str());
        store_broadcast_job(hub, path, static_cast<long>(text.size()), has_sender ? BROADCAST_KIND_TRIGGER : 0);
        return built;
    }

    char suffix[48];
    (void)std::snprintf(suffix, sizeof suffix, "-%u-%u-%d", job.message_id, static_cast<unsigned>(job.modem_index),
                  job.priority);
    built.job_line = make_unique_file(hub, TEMP_NAME_TEMPLATE, suffix);
    const std::string& job_line = built.job_line;
    if (job_line.empty()) {
        TRACE(2, "no job file could be made for the broadcast");
        built.nothing_built = true;
        return built;
    }
    std::string text = job.text.substr(0, static_cast<std::size_t>(std::max(job.text_length, 0)));
    std::erase(text, '\r');

    Outbox outbox;
    outbox.path = make_unique_file(hub, OUTBOX_TEMPLATE, "");
    std::vector<std::string> leading;
    if (has_sender && !for_lb) {
        leading.push_back(sender);
        outbox.add(sender);
    }
    RecipientSet set(hub.book.sort_by_number());
    for (auto group : list_items(job.recipient_list, BROADCAST_LIST_DELIM)) {
        outbox.add(group);
        recipients_add_group(hub.book, group, set);
    }
    const std::int32_t count = set.recipient_count + static_cast<std::int32_t>(leading.size());
    const bool written = count > 0 && write_job(job_line, count, job.encoding, text, leading, set);
    recipients_free(set);
    if (!written) {
        TRACE(2, "broadcast without recipients (or not written): [%s]", job_line.c_str());
        built.nothing_built = true;
        ::unlink(job_line.c_str());
        outbox.discard();
        return built;
    }
    outbox.finish(hub, for_lb, job.encoding, job.message_id, text, hub.current_user);
    hub.job_outstanding = 1;
    return built;
}

namespace {

// The stored broadcast rebuilt at path (its file removed), its priority the
// row header's; false when it cannot be read.
bool read_stored_broadcast(HubState& hub, const std::string& path, BroadcastJob& job) {
    std::string text;
    const bool read = read_whole(path, text, JOB_DATA_MAX + 1) && !text.empty();
    ::unlink(path.c_str());
    if (!read || !parse_pending_broadcast(text, job)) return false;
    // "<word> <user> <priority>"
    const std::string& header = hub.row.header;
    const auto second = header.find(' ', header.find(' ') + 1);
    std::int32_t priority = hub.row.priority;
    if (second != std::string::npos) parse_count(header.substr(second + 1), priority);
    job.priority = priority;
    return true;
}

// The peer's units do not send to the trigger's sender; the copy for the
// sender goes out through the local modem, stored as a request of its own.
bool store_sender_copy(HubState& hub, const BroadcastJob& job) {
    const std::string sender(cut_at_nul(job.sender).substr(0, BROADCAST_SENDER_SIZE));
    const std::string copy = make_unique_file(hub, TEMP_NAME_TEMPLATE, "-0-0-3");
    const std::string numbers = sender + ITEM_DELIM;
    const std::string request = std::string(SENDER_COPY_USER) + REQUEST_FIELD_DELIM + std::to_string(job.encoding) +
                                REQUEST_FIELD_DELIM + std::to_string(job.text.size()) + REQUEST_FIELD_DELIM +
                                job.text + REQUEST_FIELD_DELIM + "NUMBER:" + std::to_string(numbers.size()) + ":" +
                                numbers + REQUEST_FIELD_DELIM + "NAME::" + REQUEST_FIELD_DELIM + "GROUP::";
    if (copy.empty() || !write_fresh(copy, request)) {
        TRACE_FROM("handout_broadcast_job", 2, "copy for the broadcast's sender cannot be written");
        if (!copy.empty()) ::unlink(copy.c_str());
        return false;
    }
    store_pending_job(hub, std::string(SEND_SMS) + " " + copy);
    return true;
}

void broadcast_to_lb(HubState& hub, RequestContext& request, const BroadcastJob& job) {
    if (!request.api && !store_sender_copy(hub, job)) {
        hub.broadcast.reset();
        answer_lb_request(hub, 2);
        return;
    }
    const BuiltJob built = build_trigger_job(hub, 1);
    request.job_line = built.job_line;
    if (built.nothing_built) {
        if (request.api && job.message_id) update_api_stat(hub, job.message_id, API_STATUS_BROADCAST_REFUSED);
        answer_lb_request(hub, 2);
        hub.job_outstanding = 1;
        return;
    }
    answer_lb_request(hub, 0, request);
}

void broadcast_to_driver(HubState& hub, RequestContext& request, const BroadcastJob& job) {
    const BuiltJob built = build_trigger_job(hub, 0);
    request.job_line = built.job_line;
    if (built.nothing_built) {
        if (job.message_id) update_api_stat(hub, job.message_id, API_STATUS_BROADCAST_REFUSED);
        return;
    }
    if (built.parked) return;
    char line[TRIGGER_LINE_SIZE] = {};  // the datagram's size: a longer line is cut
    if (request.api)
        (void)std::snprintf(line, sizeof line, "api %s", request.job_line.c_str());
    else
        (void)std::snprintf(line, sizeof line, "%s %d %s", BROADCAST_TRIGGER_WORD, job.modem_index,
                            request.job_line.c_str());
    send_line(hub, std::string_view(line, sizeof line), sizeof line);
}

}  // namespace

void handout_broadcast_job(HubState& hub, RequestContext& request, const std::string& path, int for_lb) {
    BroadcastJob job;
    if (!read_stored_broadcast(hub, path, job)) {
        TRACE(2, "stored broadcast cannot be read, dropped: [%s]", path.c_str());
        if (for_lb) answer_lb_request(hub, 2);
        return;
    }
    hub.broadcast = job;
    if (for_lb)
        broadcast_to_lb(hub, request, job);
    else
        broadcast_to_driver(hub, request, job);
}

}  // namespace gw::msghub
