#include "delivery_status.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio.h"
#include "file_handle.h"

namespace gw::dlr {

std::string_view recipient_state_name(int state) {
    switch (state) {
        case DLR_SENT: return "sent";
        case DLR_DELIVERED: return "delivered";
        case DLR_NOT_DELIVERED: return "not_delivered";
        case DLR_NO_REPORT: return "sent_no_report";
        case DLR_FAILED: return "failed";
        default: return "unknown";
    }
}

int message_status(const std::vector<int>& states) {
    const auto count = [&](int s) { return std::count(states.begin(), states.end(), s); };
    const auto delivered = count(DLR_DELIVERED);
    if (!states.empty() && delivered == static_cast<long>(states.size())) return API_STATUS_DELIVERED;
    if (delivered > 0) return API_STATUS_PARTLY_DELIVERED;
    if (count(DLR_NOT_DELIVERED) > 0 || count(DLR_FAILED) > 0) return API_STATUS_NOT_DELIVERED;
    return API_STATUS_NO_REPORT;
}

namespace {

// The values the standard names; the rest of each range is reserved or
// specific to the SMSC, and counts as its range.
struct Named {
    int st;
    std::string_view meaning;
};
constexpr Named NAMED[] = {
    {0x00, "received by the handset"},
    {0x01, "forwarded, delivery not confirmed"},
    {0x02, "replaced by the service centre"},
    {0x20, "congestion"},
    {0x21, "handset busy"},
    {0x22, "no response from the handset"},
    {0x23, "service rejected"},
    {0x24, "quality of service not available"},
    {0x25, "error in the handset"},
    {0x40, "remote procedure error"},
    {0x41, "incompatible destination"},
    {0x42, "connection rejected by the handset"},
    {0x43, "not obtainable"},
    {0x44, "quality of service not available"},
    {0x45, "no interworking available"},
    {0x46, "validity period expired"},
    {0x47, "deleted by the sender"},
    {0x48, "deleted by the service centre"},
    {0x49, "message does not exist"},
};

}  // namespace

TpStatus tp_status(int st) {
    st &= 0xff;
    TpClass cls = st < 0x20 ? TpClass::Delivered
                  : st < 0x40 ? TpClass::Trying
                  : st < 0x60 ? TpClass::Refused
                  : st < 0x80 ? TpClass::GaveUp
                              : TpClass::Reserved;
    // The temporary errors after which the SMSC gave up are the same
    // errors as those it retries.
    const int named = cls == TpClass::GaveUp ? st - 0x40 : st;
    for (const Named& n : NAMED)
        if (n.st == named) return {cls, n.meaning};
    switch (cls) {
        case TpClass::Delivered: return {cls, "delivered"};
        case TpClass::Trying: return {cls, "temporary error, still trying"};
        case TpClass::Refused: return {cls, "permanent error"};
        case TpClass::GaveUp: return {cls, "temporary error, no more attempts"};
        default: return {cls, "reserved status"};
    }
}

std::string encode_recipient_report(const RecipientReport& r) {
    char head[64];
    (void)std::snprintf(head, sizeof head, "%s %u %d %d ", DLR_REPORT_TAG, r.id, r.state, r.code);
    return head + r.number;
}

namespace {

// A decimal number and the blank after it; false when there is none.
bool take_number(std::string_view& text, long long& value) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    const std::size_t digits_from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 20) ++i;
    if (i == digits_from || i >= text.size() || text[i] != ' ') return false;
    value = std::strtoll(std::string(text.substr(0, i)).c_str(), nullptr, 10);
    text.remove_prefix(i + 1);
    return true;
}

bool plain_number(std::string_view n) {
    return !n.empty() && n.size() <= 50 &&
           std::all_of(n.begin(), n.end(), [](char c) { return c > ' ' && c != 0x7f; });
}

}  // namespace

bool decode_recipient_report(std::string_view text, RecipientReport& r) {
    const std::string_view tag = DLR_REPORT_TAG;
    if (text.substr(0, tag.size()) != tag || text.size() <= tag.size() || text[tag.size()] != ' ') return false;
    text.remove_prefix(tag.size() + 1);
    long long id, state, code;
    if (!take_number(text, id) || !take_number(text, state) || !take_number(text, code)) return false;
    if (id <= 0 || id > UINT32_MAX || state < DLR_SENT || state > DLR_FAILED || code < -1 || code > 255) return false;
    if (!plain_number(text)) return false;
    r = RecipientReport{static_cast<std::uint32_t>(id), static_cast<int>(state), static_cast<int>(code),
                        std::string(text)};
    return true;
}

std::string encode_status_push(const StatusPush& p) {
    const std::string d = "^|^";
    return std::string(STATUS_PUSH_REQUEST) + " " + d + std::to_string(p.id) + d + p.number + d +
           std::to_string(p.state) + d + std::to_string(p.code) + d + p.date + d + p.time + d;
}

bool decode_status_push(std::string_view text, StatusPush& p) {
    const std::string_view d = "^|^";
    if (text.substr(0, d.size()) != d) return false;
    text.remove_prefix(d.size());
    std::vector<std::string> f;
    for (std::size_t at; f.size() < 6 && (at = text.find(d)) != std::string_view::npos;) {
        f.emplace_back(text.substr(0, at));
        text.remove_prefix(at + d.size());
    }
    if (f.size() != 6 || !plain_number(f[1]) || f[4].size() != 8 || f[5].size() != 8) return false;
    long long id, state, code;
    std::string_view id_text = f[0], state_text = f[2], code_text = f[3];
    std::string id_s = std::string(id_text) + " ", state_s = std::string(state_text) + " ",
                code_s = std::string(code_text) + " ";
    std::string_view a = id_s, b = state_s, c = code_s;
    if (!take_number(a, id) || !a.empty() || !take_number(b, state) || !b.empty() || !take_number(c, code) ||
        !c.empty() || id <= 0 || id > UINT32_MAX || state < DLR_SENT || state > DLR_FAILED || code < -1 || code > 255)
        return false;
    p = StatusPush{static_cast<std::uint32_t>(id), f[1], static_cast<int>(state), static_cast<int>(code), f[4], f[5]};
    return true;
}

namespace {

bool parse_line(std::string_view line, RecipientStatus& s) {
    line.remove_suffix(line.empty() || line.back() != '\n' ? 0 : 1);
    long long id, state, code, updated;
    if (!take_number(line, id) || !take_number(line, state) || !take_number(line, code) ||
        !take_number(line, updated) || !plain_number(line) || id <= 0 || id > UINT32_MAX)
        return false;
    s = RecipientStatus{static_cast<std::uint32_t>(id), static_cast<int>(state), static_cast<int>(code), updated,
                        std::string(line)};
    return true;
}

std::vector<RecipientStatus> read_all(const std::string& path) {
    std::vector<RecipientStatus> out;
    FilePtr f = open_file(path, "r");
    if (!f) return out;
    char line[160];
    while (std::fgets(line, sizeof line, f.get())) {
        RecipientStatus s;
        if (parse_line(line, s)) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

bool update_recipient_status(const std::string& path, const RecipientStatus& status, std::size_t max_lines) {
    if (status.id == 0 || !plain_number(status.number)) return false;
    std::vector<RecipientStatus> all = read_all(path);
    const auto same = std::find_if(all.begin(), all.end(), [&](const RecipientStatus& s) {
        return s.id == status.id && s.number == status.number;
    });
    if (same != all.end()) *same = status;
    else all.push_back(status);
    if (max_lines == 0) max_lines = 1;
    if (all.size() > max_lines) all.erase(all.begin(), all.end() - static_cast<long>(max_lines));

    std::string text;
    for (const RecipientStatus& s : all) {
        char head[96];
        (void)std::snprintf(head, sizeof head, "%u %d %d %lld ", s.id, s.state, s.code, static_cast<long long>(s.updated));
        text += head + s.number + "\n";
    }
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    // The front end may run as another user.
    bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

std::vector<RecipientStatus> read_recipient_status(const std::string& path, std::uint32_t id) {
    std::vector<RecipientStatus> out;
    for (RecipientStatus& s : read_all(path))
        if (s.id == id) out.push_back(std::move(s));
    return out;
}

}  // namespace gw::dlr
