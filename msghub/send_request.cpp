#include "send_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>

#include "byteorder.h"
#include "job_file.h"
#include "logging.h"
#include "statistics.h"
#include "wire_formats.h"

namespace gw::msghub {

namespace {

constexpr const char* OUTBOX_TEMPLATE = "/var/tmp/fileXXXXXX";
constexpr const char* LIST_TAGS[] = {"NUMBER:", "NAME:", "GROUP:"};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A fresh file at path, refusing whatever already sits there (a planted
// link included).
int create_fresh(const std::string& path) {
    ::unlink(path.c_str());
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
}

bool read_whole(const std::string& path, std::string& out, std::size_t max) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    ssize_t n;
    while (out.size() < max && (n = ::read(fd, buf, std::min(sizeof buf, max - out.size()))) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return true;
}

std::int32_t leading_int(std::string_view s) {
    const std::string text(s.substr(0, 12));
    return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// "send-sms api <path>" or "send-sms <path>", up to a line end.
std::string request_path(std::string_view line, bool& api) {
    line = line.substr(0, line.find_first_of(std::string_view("\r\n\0", 3)));
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    std::string_view argument = line.substr(blank + 1);
    api = starts_with(argument, "api ");
    if (api) argument.remove_prefix(4);
    return std::string(argument);
}

// Items of a list, each ended by "^|^".
std::vector<std::string_view> list_items(std::string_view list) {
    std::vector<std::string_view> items;
    std::size_t pos;
    while ((pos = list.find("^|^")) != std::string_view::npos) {
        items.push_back(list.substr(0, pos));
        list.remove_prefix(pos + 3);
    }
    return items;
}

struct JobRequest {
    std::string user;
    std::int32_t enctype = 0;
    std::string text;
    std::vector<std::pair<std::string, std::string>> lists;  // tag, list text
};

bool read_job_request(const std::string& path, JobRequest& request) {
    std::string bytes;
    if (!read_whole(path, bytes, REQUEST_USER_SIZE + 8 + 2 * REQUEST_TEXT_MAX + 64)) return false;
    if (bytes.size() < REQUEST_USER_SIZE + 8) return false;
    request.user = bytes.substr(0, REQUEST_USER_SIZE);
    request.user.resize(std::strlen(request.user.c_str()));
    request.enctype = get_i32(reinterpret_cast<const unsigned char*>(bytes.data()) + REQUEST_USER_SIZE);
    const std::int32_t length = get_i32(reinterpret_cast<const unsigned char*>(bytes.data()) + REQUEST_USER_SIZE + 4);
    std::size_t pos = REQUEST_USER_SIZE + 8;
    if (length < 0 || bytes.size() - pos < static_cast<std::size_t>(length)) return false;
    request.text = bytes.substr(pos, static_cast<std::size_t>(length));
    pos += static_cast<std::size_t>(length);
    for (const char* tag : LIST_TAGS) {
        const std::size_t tag_len = std::strlen(tag);
        if (bytes.compare(pos, tag_len, tag) != 0 || bytes.size() - pos < tag_len + 4) continue;
        pos += tag_len;
        const std::int32_t count = get_i32(reinterpret_cast<const unsigned char*>(bytes.data()) + pos);
        pos += 4;
        if (count < 0 || bytes.size() - pos < static_cast<std::size_t>(count)) return false;
        request.lists.emplace_back(tag, bytes.substr(pos, static_cast<std::size_t>(count)));
        pos += static_cast<std::size_t>(count);
    }
    return true;
}

// Writes the job file and the outbox record; true when a job file exists.
bool expand(HubState& hub, std::string_view request_line, int for_lb) {
    bool api = false;
    const std::string path = request_path(request_line, api);
    if (api) hub.api_flag = true;
    if (path.empty()) return false;
    const JobName name = read_job_name(path);
    JobRequest request;
    if (!read_job_request(path, request)) {
        TRACE(2, "job request cannot be read: [%s]", path.c_str());
        ::unlink(path.c_str());
        return false;
    }

    char suffix[48];
    if (hub.api_flag)
        std::snprintf(suffix, sizeof suffix, "-%u-%d-%d", name.message_id, name.modem_index, name.priority);
    else
        std::snprintf(suffix, sizeof suffix, "-%d-%d", name.modem_index, name.priority);
    hub.current_job_line = make_unique_file(hub, TEMP_NAME_TEMPLATE, suffix);
    if (hub.current_job_line.empty()) {
        ::unlink(path.c_str());
        return false;
    }
    if (hub.api_flag) update_api_stat(hub, name.message_id, API_STATUS_SENDING);

    std::set<std::string> numbers;  // ascending, no duplicates
    std::string outbox_list;
    for (const auto& [tag, list] : request.lists) {
        const auto items = list_items(list);
        if (tag == "NUMBER:") {
            for (auto item : items) {
                const std::string number(item.substr(0, RECIPIENT_NUMBER_SIZE));
                if (!number.empty()) numbers.insert(number);
                outbox_list += "," + number;
            }
        } else if (tag == "NAME:") {
            for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
                if (items[i] != "0") numbers.insert(std::string(items[i].substr(0, RECIPIENT_NUMBER_SIZE)));
                else TRACE(2, "address-book names are not expanded yet: [%.*s]", static_cast<int>(items[i + 1].size()), items[i + 1].data());
                outbox_list += "," + std::string(items[i + 1]);
            }
        } else {
            for (auto item : items) {
                TRACE(2, "groups are not expanded yet: [%.*s]", static_cast<int>(item.size()), item.data());
                outbox_list += "," + std::string(item);
            }
        }
    }

    JobFile job;
    job.enctype = request.enctype;
    job.sms_text = request.text.substr(0, std::strlen(request.text.c_str()));
    job.numbers.assign(numbers.begin(), numbers.end());
    job.no_of_recp = static_cast<std::int32_t>(job.numbers.size());
    if (!write_job_file(hub.current_job_line.c_str(), job)) {
        ::unlink(path.c_str());
        return false;
    }

    std::string outbox;
    append_i32(outbox, static_cast<std::int32_t>(outbox_list.size()));
    outbox += outbox_list;
    append_i32(outbox, for_lb);
    append_i32(outbox, request.enctype);
    append_i32(outbox, static_cast<std::int32_t>(name.message_id));
    append_i32(outbox, static_cast<std::int32_t>(job.sms_text.size()));
    outbox += job.sms_text;
    append_i32(outbox, static_cast<std::int32_t>(request.user.size()));
    outbox += request.user;
    const std::string outbox_path = make_unique_file(hub, OUTBOX_TEMPLATE, "");
    ::unlink(path.c_str());
    if (outbox_path.empty()) return true;
    const int fd = ::open(outbox_path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW);
    const bool written = fd >= 0 && write_all(fd, outbox);
    if (fd >= 0) ::close(fd);
    if (!written) {
        ::unlink(outbox_path.c_str());
        return true;
    }
    if (for_lb) {
        hub.lb.outbox_path = outbox_path;
    } else if (send_outbox_add(hub, outbox_path) < 0) {
        TRACE(3, "sent-items program not reached; outbox record dropped");
        ::unlink(outbox_path.c_str());
    }
    return true;
}

}  // namespace

std::string make_unique_file(const HubState& hub, const char* base_template, std::string_view suffix) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::string base = hub.at(base_template);
        const int fd = ::mkstemp(base.data());
        if (fd < 0) return {};
        ::close(fd);
        if (suffix.empty()) return base;
        const std::string path = base + std::string(suffix);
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
    text = text.substr(0, std::min(text.find('\0'), REQUEST_TEXT_MAX));
    std::vector<std::string_view> fields;
    while (fields.size() < 6) {
        const auto pos = text.find(REQUEST_FIELD_DELIM);
        if (pos == std::string_view::npos) break;
        fields.push_back(text.substr(0, pos));
        text.remove_prefix(pos + 3);
    }
    fields.push_back(text);
    if (text.empty() && fields.size() == 1) return false;
    const std::int32_t length = fields.size() > 2 ? leading_int(fields[2]) : 0;
    if (fields.size() < 4 || length < 0 || static_cast<std::size_t>(length) > REQUEST_TEXT_MAX) {
        ::unlink(path.c_str());
        return false;
    }
    std::string out(fields[0].substr(0, REQUEST_USER_SIZE - 1));
    out.resize(REQUEST_USER_SIZE, '\0');
    append_i32(out, leading_int(fields[1]));
    append_i32(out, length);
    std::string message(fields[3].substr(0, static_cast<std::size_t>(length)));
    message.resize(static_cast<std::size_t>(length), '\0');
    out += message;
    for (std::size_t i = 4; i < fields.size(); ++i) {
        const char* tag = LIST_TAGS[i - 4];
        const auto at = fields[i].find(tag);
        if (at == std::string_view::npos) continue;
        std::string_view rest = fields[i].substr(at + std::strlen(tag));
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) continue;
        const std::int32_t count = colon == 0 ? 0 : leading_int(rest.substr(0, colon));
        if (count < 0 || static_cast<std::size_t>(count) > REQUEST_TEXT_MAX) continue;
        std::string list(rest.substr(colon + 1, static_cast<std::size_t>(count)));
        list.resize(static_cast<std::size_t>(count), '\0');
        out += tag;
        append_i32(out, count);
        out += list;
    }
    const int fd = create_fresh(path);
    if (fd < 0) return false;
    const bool ok = write_all(fd, out);
    return ::close(fd) == 0 && ok;
}

int prepare_send_job(HubState& hub, std::string_view request_line) {
    bool api = false;
    const std::string path = request_path(request_line, api);
    if (api) hub.api_flag = true;
    if (path.empty() || !request_path_allowed(hub, path)) {
        TRACE(2, "request file refused: [%s]", path.c_str());
        return 0;
    }
    std::string text;
    if (!read_whole(path, text, REQUEST_TEXT_MAX) || text.empty() || text.front() == '\0') {
        ::unlink(path.c_str());
        return 0;
    }
    return write_job_request(path, text) ? 1 : 0;
}

void dispatch_send_job(HubState& hub, std::string_view request_line) {
    hub.no_recipient_flag = false;
    const bool written = expand(hub, request_line, 0);
    if (hub.no_recipient_flag) {
        bool api = false;
        update_api_stat(hub, read_job_name(request_path(request_line, api)).message_id, API_STATUS_NO_RECIPIENT);
        ::unlink(hub.current_job_line.c_str());
        hub.no_recipient_flag = false;
        return;
    }
    if (!written) return;
    hub.job_outstanding = 1;
    count_job_sent(hub);
    if (hub.api_flag) {
        const std::string line = "api " + hub.current_job_line;
        send_to_driver(hub, std::string_view(line.c_str(), line.size() + 1), line.size() + 1);
        hub.api_flag = false;
    } else {
        send_to_driver(hub, hub.current_job_line, JOB_LINE_SIZE);
    }
    TRACE(3, "Job sent to mdmlink: [%s]", hub.current_job_line.c_str());
}

void expand_recipients(HubState& hub, std::string_view request_line, int for_lb) { expand(hub, request_line, for_lb); }

void build_trigger_job(HubState& hub, int) {
    // No broadcast object exists until the message processor builds one.
    hub.parked_flag = false;
}

void handout_broadcast_job(HubState& hub, const std::string& path, int for_lb) {
    TRACE(2, "stored broadcast not handed out yet (for_lb:%d): [%s]", for_lb, path.c_str());
    ::unlink(path.c_str());
    hub.api_flag = false;
}

}  // namespace gw::msghub
