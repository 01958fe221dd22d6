#include "gui_inbox.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "api_log.h"
#include "byteorder.h"
#include "gui_files.h"
#include "textutil.h"
#include "unix_socket.h"

namespace gw::apigate {

namespace {

constexpr std::string_view DELIM = "^|^";

bool all_digits(std::string_view s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "yy/mm/dd" or "hh:mm:ss" in shape (the digits may be anything).
bool stamp_like(std::string_view s, char separator) {
    return s.size() == 8 && s[2] == separator && s[5] == separator;
}

// modem_index, number, iDate, iTime, sms_txt, status, enc_type. The
// number and the text come from outside and may hold the delimiter: the
// digit columns are taken from both ends, the text is what lies between
// the time and the status.
std::optional<DisplayedMessage> parse_row(std::string_view body) {
    const std::size_t first = body.find(DELIM);
    if (first == std::string_view::npos || !all_digits(body.substr(0, first))) return std::nullopt;
    const std::size_t last = body.rfind(DELIM);
    if (last == first) return std::nullopt;
    const std::size_t before_last = body.rfind(DELIM, last - 1);
    if (before_last == std::string_view::npos || before_last <= first) return std::nullopt;
    const std::string_view enc = body.substr(last + DELIM.size());
    const std::string_view status = body.substr(before_last + DELIM.size(), last - before_last - DELIM.size());
    if (!all_digits(enc) || !all_digits(status)) return std::nullopt;
    const std::string_view middle = body.substr(first + DELIM.size(), before_last - first - DELIM.size());
    std::vector<std::size_t> cuts;
    for (std::size_t at = middle.find(DELIM); at != std::string_view::npos; at = middle.find(DELIM, at + 1))
        cuts.push_back(at);
    // The sender may hold the delimiter too: the first cut after which the
    // date and time look like stamps ends it; failing that, the first cut.
    std::string_view fields[4];
    bool found = false;
    for (int pass = 0; pass < 2 && !found; ++pass) {
        for (std::size_t i = 0; i + 2 < cuts.size(); ++i) {
            const std::size_t a = cuts[i], b = cuts[i + 1], c = cuts[i + 2];
            if (b < a + DELIM.size() || c < b + DELIM.size()) continue;  // overlapping matches ("^|^|^")
            const std::string_view date = middle.substr(a + DELIM.size(), b - a - DELIM.size());
            const std::string_view time = middle.substr(b + DELIM.size(), c - b - DELIM.size());
            if (pass == 0 && !(stamp_like(date, '/') && stamp_like(time, ':'))) continue;
            fields[0] = middle.substr(0, a);
            fields[1] = date;
            fields[2] = time;
            fields[3] = middle.substr(c + DELIM.size());
            found = true;
            break;
        }
    }
    if (!found) return std::nullopt;
    DisplayedMessage m;
    m.message.modem = leading_int(body.substr(0, first));
    m.message.sender = fields[0];
    m.message.date = fields[1];
    m.message.time = fields[2];
    m.message.text = fields[3];
    const int e = leading_int(enc);
    m.message.encoding = e >= 0 && e <= 2 ? e : -1;
    m.status = status;
    return m;
}

}  // namespace

DisplayPage parse_display_file(std::string_view bytes) {
    DisplayPage page;
    std::size_t pos = 0;
    while (bytes.size() - pos >= 4) {
        const std::int32_t length = get_i32(reinterpret_cast<const unsigned char*>(bytes.data() + pos));
        pos += 4;
        if (length < 0 || static_cast<std::size_t>(length) > bytes.size() - pos) {
            ++page.skipped;
            return page;
        }
        const auto row = parse_row(bytes.substr(pos, static_cast<std::size_t>(length)));
        pos += static_cast<std::size_t>(length);
        if (row)
            page.messages.push_back(*row);
        else
            ++page.skipped;
    }
    if (pos != bytes.size()) ++page.skipped;  // a cut length
    return page;
}

std::string displayed_message_json(const DisplayedMessage& m) {
    const std::string json = received_message_json(m.message);
    const char* status = m.status == "0" ? "unread" : m.status == "1" ? "read" : "unknown";
    return "{\"status\":\"" + std::string(status) + "\"," + json.substr(1);
}

InboxDisplay::InboxDisplay(std::string root, int timeout_ms)
    : root_(std::move(root)), timeout_ms_(timeout_ms), fd_(bind_reply_socket(root_ + INBOX_GUI_REPLY_PATH)) {}

InboxDisplay::~InboxDisplay() {
    if (fd_ >= 0) ::close(fd_);
}

bool InboxDisplay::send(const std::string& request) {
    if (fd_ < 0) return false;
    char scrap[16];
    while (::recv(fd_, scrap, sizeof scrap, MSG_DONTWAIT) >= 0) {
    }
    sockaddr_un to{};
    if (!unix_address(root_ + INBOX_GUI_PATH, to)) return false;
    if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(request.size())) {
        API_TRACE(2, "request not sent to %s: %s", to.sun_path, std::strerror(errno));
        return false;
    }
    return true;
}

// Only a plain name right under /var/tmp: the reply names a file we read
// and then remove.
std::optional<std::string> InboxDisplay::record_file_path(std::string_view named) const {
    const std::string rooted = root_ + DISPLAY_DIR;
    std::string path;
    if (named.compare(0, rooted.size(), rooted) == 0)
        path = named;
    else if (!root_.empty() && named.compare(0, std::strlen(DISPLAY_DIR), DISPLAY_DIR) == 0)
        path = root_ + std::string(named);
    else
        return std::nullopt;
    const std::string_view name = std::string_view(path).substr(rooted.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
    return path;
}

// The next datagram from inboxkeeper's display socket; others are skipped.
std::optional<std::string> InboxDisplay::answer(const std::string& peer) {
    char buf[1024];
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left < 0) {
            API_TRACE_FROM("page", 2, "no display answer from %s within %d ms", peer.c_str(), timeout_ms_);
            return std::nullopt;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;  // interrupted, or the wait is over
        const Datagram d = take_datagram(fd_, peer, buf, reply);
        if (d == Datagram::failed) return std::nullopt;
        if (d == Datagram::taken) return reply;
    }
}

std::optional<DisplayPage> InboxDisplay::page(long start) {
    if (start < 1 || !send("display " + std::to_string(INBOX_MODEM) + " " + std::to_string(start))) return std::nullopt;
    auto answered = answer(root_ + INBOX_GUI_PATH);
    if (!answered) return std::nullopt;
    std::string& reply = *answered;
    if (!reply.empty() && reply.back() == '\0') reply.pop_back();
    const std::size_t blank = reply.find(' ');
    if (blank == std::string::npos || !all_digits(reply.substr(0, blank))) {
        API_TRACE(2, "display answer of %zu bytes is not one", reply.size());
        return std::nullopt;
    }
    const long total = std::atol(reply.substr(0, blank).c_str());
    const auto path = record_file_path(std::string_view(reply).substr(blank + 1));
    if (!path) {
        API_TRACE(2, "display answer names no record file under %s", DISPLAY_DIR);
        return std::nullopt;
    }
    const auto bytes = read_small_file(*path, DISPLAY_FILE_MAX);
    ::unlink(path->c_str());
    if (!bytes) {
        API_TRACE(2, "display record file not readable");
        return std::nullopt;
    }
    DisplayPage page = parse_display_file(*bytes);
    page.total = total;
    if (page.skipped) API_TRACE(2, "%zu display record(s) skipped", page.skipped);
    return page;
}

bool InboxDisplay::clear() { return send("clear " + std::to_string(INBOX_MODEM)); }

}  // namespace gw::apigate
