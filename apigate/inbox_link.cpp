#include "inbox_link.h"

#include <cctype>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#include "api_log.h"
#include "byteorder.h"
#include "json_writer.h"
#include "logging.h"
#include "textutil.h"
#include "unix_socket.h"

namespace gw::apigate {

namespace {

constexpr std::size_t REQUEST_MAX = 512;  // inboxkeeper reads no more of a request
constexpr std::int32_t ANSWER_MORE = 2;
constexpr std::int32_t ANSWER_FINAL = 3;
// One chunk per entry at most, and the final answer.
constexpr std::size_t ANSWER_PAIRS_MAX = FETCH_MAX + 1;
constexpr std::size_t DATAGRAM_MAX = 65536;

// Upper bounds for iDate and iTime, sent instead of "Nil": what "Nil" means
// there has differed between inboxkeeper releases (today's date and
// 23:59:00, missing stamps later in the day or ahead of the appliance's
// clock; or no bound). Both columns compare as bytes. Readable bounds such
// as 99/12/31 and 23:59:59 still miss stamps the PDU decoder copies from
// semi-octets A-F ("A6/01/01"), and a text-mode stamp may hold any byte.
// Nothing sorts above a run of 0xFF bytes, and the bound is no number, so
// SQLite compares it as text with every stored value (numbers sort below).
const std::string TOP_BOUND(16, '\xFF');

constexpr std::string_view NIL = "Nil";

// ---- answer parsing -------------------------------------------------------

constexpr std::size_t NPOS = std::string_view::npos;

bool at(std::string_view s, std::size_t pos, std::string_view literal) {
    return pos <= s.size() && s.size() - pos >= literal.size() && s.compare(pos, literal.size(), literal) == 0;
}

// Position after literal at pos, or NPOS.
std::size_t expect(std::string_view s, std::size_t pos, std::string_view literal) {
    return pos != NPOS && at(s, pos, literal) ? pos + literal.size() : NPOS;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal k at pos, exactly as "%d" writes it.
std::size_t expect_number(std::string_view s, std::size_t pos, int k) { return expect(s, pos, std::to_string(k)); }

int encoding_of_word(std::string_view word) {
    if (word == "ASCII") return 0;
    if (word == "Extended ASCII") return 1;
    if (word == "Unicode") return 2;
    if (word.empty()) return -1;  // inboxkeeper names no other mark
    return -2;
}

// What inboxkeeper's form encoding never leaves as it is.
bool form_encoded_byte(unsigned char c) {
    static constexpr std::string_view reserved = "\"$&+,/:;=?@ <>#%{}|[]\\^~`";
    return c < 0x80 && (c == ' ' || (c >= '\t' && c <= '\r') || reserved.find(static_cast<char>(c)) != NPOS);
}

bool percent_decode(std::string_view text, std::string* out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '%') {
            if (form_encoded_byte(c)) return false;
            if (out) out->push_back(static_cast<char>(c));
            continue;
        }
        if (text.size() - i < 3) return false;
        const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        if (out) out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

struct Span {
    std::size_t begin = 0, end = 0;
    std::string_view of(std::string_view s) const { return s.substr(begin, end - begin); }
};

// One way of reading one entry: where its fields lie and where it ends.
struct EntryReading {
    std::size_t next = 0;
    int modem = 0;
    int encoding = 0;
    Span sim, sender, date, time, text;
};

using EachReading = std::function<bool(const EntryReading&)>;

// Both forms leave one field with unknown bounds per entry: the sender (and
// in the TCP form the text too) may hold the very delimiters that follow
// it. The entries are read as a whole: the first reading, shortest
// fields first, under which the answer holds exactly the announced number
// of entries, numbered from 1, and nothing else. In the HTTP form a sender
// is read short only if it holds a whole well-formed rest of an entry (over
// 100 bytes; the driver's senders have at most 50). A failed (position,
// entry) pair is remembered, so no input makes the search run away.
class EntryReader {
public:
    using Readings = std::function<bool(std::size_t pos, int k, const EachReading&)>;
    EntryReader(std::string_view s, int count, Readings readings) : s_(s), count_(count), readings_(std::move(readings)) {}

    bool read(std::size_t pos, int k, std::vector<EntryReading>& acc) {
        if (k > count_) return pos == s_.size();
        if (failed_.count({pos, k})) return false;
        const bool ok = readings_(pos, k, [&](const EntryReading& r) {
            acc.push_back(r);
            if (read(r.next, k + 1, acc)) return true;
            acc.pop_back();
            return false;
        });
        if (!ok) failed_.insert({pos, k});
        return ok;
    }

private:
    std::string_view s_;
    int count_;
    Readings readings_;
    std::set<std::pair<std::size_t, int>> failed_;
};

// Two digits "%02d" of the chunk's entry count.
int two_digit_count(std::string_view s, std::size_t pos) {
    if (pos == NPOS || s.size() - pos < 2 || !is_digit(s[pos]) || !is_digit(s[pos + 1])) return -1;
    return (s[pos] - '0') * 10 + (s[pos + 1] - '0');
}

bool flag_char(std::string_view s, std::size_t pos) { return pos < s.size() && (s[pos] == '0' || s[pos] == '1'); }

// The HTTP form's entry after its sender, from "</SenderNumber>": date,
// time, encoding word and encoded text hold no '<', so this part has one
// reading once the sender's end is chosen.
bool http_tail(std::string_view s, std::size_t pos, EntryReading& r) {
    auto field = [&](std::string_view open, Span& span, std::string_view close) {
        pos = expect(s, pos, open);
        if (pos == NPOS) return false;
        const std::size_t end = s.find('<', pos);
        if (end == NPOS) return false;
        span = {pos, end};
        pos = expect(s, end, close);
        return pos != NPOS;
    };
    Span enc;
    if (!field("</SenderNumber>\r\n<Date>", r.date, "</Date>\r\n") || !field("<Time>", r.time, "</Time>\r\n") ||
        !field("<EncodingFlag>", enc, "</EncodingFlag>\r\n") ||
        !field("<Message>", r.text, "</Message>\r\n</MessageNotification>\r\n"))
        return false;
    r.encoding = encoding_of_word(enc.of(s));
    if (r.encoding < -1 || !percent_decode(r.text.of(s), nullptr)) return false;
    r.next = pos;
    return true;
}

bool http_readings(std::string_view s, std::size_t pos, int k, const EachReading& each) {
    EntryReading r;
    pos = expect_number(s, expect(s, pos, "<MessageNotification>\r\n<Message_Index>"), k);
    pos = expect(s, pos, "</Message_Index>\r\n<ModemNumber>");
    if (pos == NPOS) return false;
    long modem = 0;
    std::size_t digits = 0;
    for (; pos < s.size() && is_digit(s[pos]) && digits < 9; ++pos, ++digits) modem = modem * 10 + (s[pos] - '0');
    r.modem = static_cast<int>(modem);
    pos = expect(s, pos, ":");
    if (pos == NPOS) return false;
    // The SIM number is one line of the appliance's own settings.
    static constexpr std::string_view SIM_END = "</ModemNumber>\r\n<SenderNumber>";
    const std::size_t sim_end = s.find(SIM_END, pos);
    if (sim_end == NPOS) return false;
    r.sim = {pos, sim_end};
    const std::size_t sender = sim_end + SIM_END.size();
    for (std::size_t c = s.find("</SenderNumber>", sender); c != NPOS; c = s.find("</SenderNumber>", c + 1)) {
        r.sender = {sender, c};
        if (http_tail(s, c, r) && each(r)) return true;
    }
    return false;
}

bool tcp_readings(std::string_view s, std::size_t pos, int k, int count, const EachReading& each) {
    EntryReading r;
    pos = expect(s, expect_number(s, expect(s, pos, "Msg_index_"), k), "\r\n");
    if (pos == NPOS) return false;
    const std::size_t sender = pos;
    auto line = [&](std::size_t& p, Span& span) {
        const std::size_t end = s.find("\r\n", p);
        if (end == NPOS) return false;
        span = {p, end};
        p = end + 2;
        return true;
    };
    for (std::size_t c = s.find("\r\n", sender); c != NPOS; c = s.find("\r\n", c + 1)) {
        r.sender = {sender, c};
        std::size_t p = c + 2;
        Span enc;
        if (!line(p, r.date) || !line(p, r.time) || !line(p, enc)) continue;
        r.encoding = encoding_of_word(enc.of(s));
        if (r.encoding < -1) continue;
        const std::size_t text = p;
        if (k == count) {
            // The last entry's text runs to the final line end.
            if (s.size() - text < 2 || !at(s, s.size() - 2, "\r\n")) continue;
            r.text = {text, s.size() - 2};
            r.next = s.size();
            if (each(r)) return true;
            continue;
        }
        const std::string next = "\r\nMsg_index_" + std::to_string(k + 1) + "\r\n";
        for (std::size_t e = s.find(next, text); e != NPOS; e = s.find(next, e + 1)) {
            r.text = {text, e};
            r.next = e + 2;
            if (each(r)) return true;
        }
    }
    return false;
}

bool collect(std::string_view s, std::size_t entries, int count, bool http, std::vector<ReceivedMessage>& out) {
    EntryReader::Readings readings;
    if (http)
        readings = [s](std::size_t pos, int k, const EachReading& each) { return http_readings(s, pos, k, each); };
    else
        readings = [s, count](std::size_t pos, int k, const EachReading& each) {
            return tcp_readings(s, pos, k, count, each);
        };
    EntryReader reader(s, count, readings);
    std::vector<EntryReading> found;
    if (!reader.read(entries, 1, found)) return false;
    for (const EntryReading& r : found) {
        ReceivedMessage m;
        m.modem = r.modem;
        m.sim_number = r.sim.of(s);
        m.sender = r.sender.of(s);
        m.date = r.date.of(s);
        m.time = r.time.of(s);
        m.encoding = r.encoding;
        if (http)
            percent_decode(r.text.of(s), &m.text);
        else
            m.text = r.text.of(s);
        out.push_back(std::move(m));
    }
    return true;
}

// ---- JSON -----------------------------------------------------------------

std::string hex_upper(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
    return out;
}

// Four hex digits per UTF-16 unit, big-endian; nullopt unless every digit
// and every surrogate pair is sound.
std::optional<std::string> ucs2_hex_to_utf8(std::string_view hex) {
    if (hex.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint32_t> units;
    for (std::size_t i = 0; i < hex.size(); i += 4) {
        std::uint32_t u = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int d = hex_digit(hex[i + k]);
            if (d < 0) return std::nullopt;
            u = u * 16 + static_cast<std::uint32_t>(d);
        }
        units.push_back(u);
    }
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint32_t u = units[i];
        if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
            continue;
        }
        append_utf8(out, u);
    }
    return out;
}

// "yy/mm/dd" as "20yy-mm-dd"; anything else as stored.
std::string api_date(const std::string& stored) {
    const bool dated = stored.size() == 8 && stored[2] == '/' && stored[5] == '/' && is_digit(stored[0]) &&
                       is_digit(stored[1]) && is_digit(stored[3]) && is_digit(stored[4]) && is_digit(stored[6]) &&
                       is_digit(stored[7]);
    if (!dated) return stored;
    return "20" + stored.substr(0, 2) + "-" + stored.substr(3, 2) + "-" + stored.substr(6, 2);
}

// ---- the socket -----------------------------------------------------------

bool request_field_ok(std::string_view value) {
    // An empty field would vanish in the split and shift the ones after it.
    return !value.empty() && value != NIL && value.find_first_of(std::string_view("^|\0", 3)) == NPOS;
}

std::string sender_field(const InboxFilter& filter) { return filter.sender ? *filter.sender : std::string(NIL); }

}  // namespace

bool inbox_filter_valid(const InboxFilter& filter) { return !filter.sender || request_field_ok(*filter.sender); }

bool parse_http_answer(std::string_view s, std::vector<ReceivedMessage>& out) {
    std::size_t pos = expect(s, 0, "<Response_End>");
    if (!flag_char(s, pos)) return false;
    pos = expect(s, pos + 1, "</Response_End>\r\n<Unread_Available>");
    if (!flag_char(s, pos)) return false;
    pos = expect(s, pos + 1, "</Unread_Available>\r\n<Msg_Count>");
    if (pos == NPOS) return false;
    const int count = two_digit_count(s, pos);
    pos = expect(s, pos + 2, "</Msg_Count>\r\n");
    if (count < 0 || pos == NPOS) return false;
    return collect(s, pos, count, true, out);
}

bool parse_tcp_answer(std::string_view s, std::vector<ReceivedMessage>& out) {
    std::size_t pos = expect(s, 0, "From: ");
    if (pos == NPOS) return false;
    pos = s.find("\r\n", pos);
    if (pos == NPOS || !flag_char(s, pos + 2)) return false;
    pos = expect(s, pos + 3, "\r\n");
    if (!flag_char(s, pos)) return false;
    pos = expect(s, pos + 1, "\r\n");
    if (pos == NPOS) return false;
    const int count = two_digit_count(s, pos);
    pos = expect(s, pos + 2, "\r\n");
    if (count < 0 || pos == NPOS) return false;
    return collect(s, pos, count, false, out);
}

std::optional<std::string> utf16_hex_to_utf8(std::string_view hex) { return ucs2_hex_to_utf8(hex); }

std::string received_message_json(const ReceivedMessage& m) {
    JsonWriter w;
    w.begin_object();
    w.key("sender").raw(json_latin1_string(m.sender));
    w.key("date").raw(json_latin1_string(api_date(m.date)));
    w.key("time").raw(json_latin1_string(m.time));
    w.key("modem").value(m.modem);
    if (!m.sim_number.empty()) w.key("sim_number").raw(json_latin1_string(m.sim_number));
    w.key("encoding");
    switch (m.encoding) {
        case 0: w.value("gsm7"); break;
        case 1: w.value("8bit"); break;
        case 2: w.value("ucs2"); break;
        default: w.null(); break;
    }
    w.key("text");
    if (m.encoding == 0) {
        w.raw(json_latin1_string(m.text));
    } else if (m.encoding == 2) {
        if (const auto utf8 = ucs2_hex_to_utf8(m.text))
            w.value(*utf8);
        else
            w.null();
    } else {
        w.null();
    }
    // The message's octets: for UCS2 the driver already stores them as hex
    // digits; anything that is not hex there is given as its own bytes.
    bool hex_text = m.encoding == 2 && !m.text.empty() && m.text.size() % 2 == 0;
    for (char c : m.text) hex_text = hex_text && std::isxdigit(static_cast<unsigned char>(c));
    if (hex_text) {
        std::string upper = m.text;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        w.key("data_hex").value(upper);
    } else {
        w.key("data_hex").value(hex_upper(m.text));
    }
    w.end_object();
    return w.text();
}

// The link asks for the HTTP form: its text is percent-encoded, so neither
// CR LF nor '<' can appear inside it, and only the sender is open (see
// EntryReader). The TCP form carries sender and text unchanged, one per
// line: a text holding CR LF and lines that look like the next entry, or a
// sender holding CR LF and lines that look like the date, time and encoding,
// cannot be told from the entries they imitate.
int bind_reply_socket(const std::string& path) {
    sockaddr_un a{};
    if (!unix_address(path, a)) {
        API_TRACE(1, "reply socket path too long: %s", path.c_str());
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        API_TRACE(1, "socket: %s", std::strerror(errno));
        return -1;
    }
    ::unlink(path.c_str());  // a stale file from an earlier run would block the bind
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        API_TRACE(1, "cannot bind %s: %s", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

InboxLink::InboxLink(std::string root, int timeout_ms)
    : root_(std::move(root)), timeout_ms_(timeout_ms), fd_(bind_reply_socket(root_ + RECVAPI_REPLY_PATH)) {}

InboxLink::~InboxLink() {
    if (fd_ >= 0) ::close(fd_);
}

void InboxLink::drain() {
    char scrap[16];
    while (::recv(fd_, scrap, sizeof scrap, MSG_DONTWAIT) >= 0) {
    }
}

Datagram take_datagram(int fd, std::string_view peer, std::span<char> buf, std::string& out) {
    sockaddr_un from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Datagram::none : Datagram::failed;
    const std::size_t path_len =
        from_len > offsetof(sockaddr_un, sun_path) ? from_len - offsetof(sockaddr_un, sun_path) : 0;
    if (std::string_view(from.sun_path, strnlen(from.sun_path, path_len)) != peer) return Datagram::none;
    if (static_cast<std::size_t>(n) > buf.size()) return Datagram::failed;  // truncated
    out.assign(buf.data(), static_cast<std::size_t>(n));
    return Datagram::taken;
}

bool InboxLink::send_request(const std::string& peer, const std::string& request) {
    sockaddr_un to{};
    if (!unix_address(peer, to)) return false;
    drain();
    if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(request.size())) {
        API_TRACE_FROM("exchange", 2, "request not sent to %s: %s", peer.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// The next datagram from inboxkeeper's socket; others are skipped and do
// not extend the wait.
bool InboxLink::receive(const std::string& peer, std::span<char> buf, std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const Datagram d = take_datagram(fd_, peer, buf, out);
        if (d != Datagram::none) return d == Datagram::taken;
    }
}

// One answer pair: its header's status, and its text in text; nullopt on
// a time-out or a pair that is not one.
std::optional<std::int32_t> InboxLink::answer_pair(const std::string& peer, std::span<char> buf, std::string& text) {
    std::string header;
    if (!receive(peer, buf, header)) {
        API_TRACE_FROM("exchange", 2, "no answer from %s within %d ms", peer.c_str(), timeout_ms_);
        return std::nullopt;
    }
    if (header.size() != 8) {
        API_TRACE_FROM("exchange", 2, "answer header of %zu bytes", header.size());
        return std::nullopt;
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(header.data());
    const std::int32_t status = get_i32(raw), length = get_i32(raw + 4);
    if ((status != ANSWER_MORE && status != ANSWER_FINAL) || length < 0) {
        API_TRACE_FROM("exchange", 2, "answer header %d %d", static_cast<int>(status), static_cast<int>(length));
        return std::nullopt;
    }
    if (!receive(peer, buf, text)) {
        API_TRACE_FROM("exchange", 2, "no answer text from %s within %d ms", peer.c_str(), timeout_ms_);
        return std::nullopt;
    }
    // A count comes with its terminator, fetched entries without.
    if (text.size() == static_cast<std::size_t>(length) + 1 && text.back() == '\0') text.pop_back();
    if (text.size() != static_cast<std::size_t>(length)) {
        API_TRACE_FROM("exchange", 2, "answer text of %zu bytes, header says %d", text.size(), static_cast<int>(length));
        return std::nullopt;
    }
    return status;
}

// Sends request and returns the text of every answer pair, the final one
// last; nullopt on a send failure, a time-out or a pair that is not one.
std::optional<std::vector<std::string>> InboxLink::exchange(const std::string& request) {
    if (fd_ < 0) return std::nullopt;
    if (request.size() > REQUEST_MAX) {
        API_TRACE(2, "request of %zu bytes refused", request.size());
        return std::nullopt;
    }
    const std::string peer = root_ + RECVAPI_PATH;
    if (!send_request(peer, request)) return std::nullopt;
    std::vector<char> buf(DATAGRAM_MAX);
    std::vector<std::string> texts;
    while (texts.size() < ANSWER_PAIRS_MAX) {
        std::string text;
        const auto status = answer_pair(peer, buf, text);
        if (!status) return std::nullopt;
        texts.push_back(std::move(text));
        if (*status == ANSWER_FINAL) return texts;
    }
    API_TRACE(2, "answer of more than %zu chunks", ANSWER_PAIRS_MAX);
    return std::nullopt;
}

std::optional<long> InboxLink::unread_count(const InboxFilter& filter) {
    if (!inbox_filter_valid(filter)) return std::nullopt;
    const std::string request = "http^|^querycount^|^" + sender_field(filter) + "^|^Nil^|^" + TOP_BOUND +
                                "^|^Nil^|^" + TOP_BOUND + "^|^Nil^|^";
    const auto texts = exchange(request);
    if (!texts || texts->size() != 1) return std::nullopt;
    const std::string& t = texts->front();
    if (!at(t, 0, "Count:") || t.size() == 6 || t.size() > 6 + 10) return std::nullopt;
    long n = 0;
    for (std::size_t i = 6; i < t.size(); ++i) {
        if (!is_digit(t[i])) return std::nullopt;
        n = n * 10 + (t[i] - '0');
    }
    return n;
}

std::optional<std::vector<ReceivedMessage>> InboxLink::fetch(int max, const InboxFilter& filter) {
    if (max < 1 || max > FETCH_MAX || !inbox_filter_valid(filter)) return std::nullopt;
    const std::string request = "http^|^recvmsg^|^" + std::to_string(max) + "^|^" + sender_field(filter) +
                                "^|^Nil^|^" + TOP_BOUND + "^|^Nil^|^" + TOP_BOUND + "^|^Nil^|^";
    const auto texts = exchange(request);
    if (!texts) return std::nullopt;
    std::vector<ReceivedMessage> out;
    for (const std::string& t : *texts) {
        if (!parse_http_answer(t, out)) {
            API_TRACE(1, "malformed answer chunk of %zu bytes; %zu message(s) read before it", t.size(), out.size());
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace gw::apigate
