#include "statistics.h"

#include "mailbox_records.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "byteorder.h"
#include "delivery_status.h"
#include "logging.h"
#include "settings.h"
#include "settings_commands.h"
#include "unix_socket.h"
#include "wire_formats.h"

namespace gw::msghub {

namespace {

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

FilePtr open_file(const std::string& path, const char* mode) { return FilePtr(std::fopen(path.c_str(), mode), &std::fclose); }

// Stores the value in the byte order of the machine; memcpy is used because out need not be
// aligned.
void put_u16(unsigned char* out, std::uint16_t value) { std::memcpy(out, &value, sizeof value); }

bool read_at(std::FILE* f, long offset, unsigned char* out, std::size_t n) {
    return std::fseek(f, offset, SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

// The seek does more than set the position: C requires one between a read and a following write on
// a stream opened for update.
bool write_at(std::FILE* f, long offset, const unsigned char* data, std::size_t n) {
    return std::fseek(f, offset, SEEK_SET) == 0 && std::fwrite(data, 1, n, f) == n;
}

void create_zeros(const std::string& path, std::size_t bytes) {
    // O_EXCL makes the open fail when the file exists, so existing counters are left as they are
    // and the function returns quietly.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return;
    const std::string zeros(bytes, '\0');
    if (::write(fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size()))
        TRACE(2, "cannot fill [%s]", path.c_str());
    ::close(fd);
}

}  // namespace

void init_counter_files(HubState& hub) {
    create_zeros(hub.at(SMS_STATS_FILE), 4 * SMS_STATS_COUNTERS);
    create_zeros(hub.at(TRIG_STAT_FILE), 4 * TRIG_STAT_COUNTERS);
}

namespace {

// With push delivery on, the customer's server may have the outcomes too;
// postrelay posts them once, as it posts records (no retry).
void push_recipient_status(HubState& hub, const dlr::RecipientStatus& s) {
    const auto push = settings::read(hub.at(settings::API_CONF).c_str(), settings::DELIVERY_REPORT_PUSH.key);
    const auto delivery = settings::read(hub.at(settings::HTTP_SERVER_CONF).c_str(), settings::DELIVERY_STATUS.key);
    if (!push || *push != settings::ENABLE || !delivery || *delivery != settings::ENABLE) return;
    const std::time_t when = static_cast<std::time_t>(s.updated);
    std::tm tm{};
    localtime_r(&when, &tm);
    char date[40], time[40];
    (void)std::snprintf(date, sizeof date, "%02d/%02d/%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
    (void)std::snprintf(time, sizeof time, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string text = dlr::encode_status_push({s.id, s.number, s.state, s.code, date, time});
    text.push_back('\0');
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (send_unix(fd, hub.at(POSTRELAY_SOCKET), text.data(), text.size()) < 0)
        TRACE(3, "delivery status of message %u not handed to postrelay: %s", s.id, std::strerror(errno));
    ::close(fd);
}

}  // namespace

bool record_recipient_status(HubState& hub, std::string_view report) {
    dlr::RecipientReport r;
    if (!dlr::decode_recipient_report(report, r)) {
        TRACE(2, "recipient status not understood: [%s]", std::string(report).c_str());
        return false;
    }
    TRACE(5, "recipient status of message %u: [%s] %d %d", r.id, r.number.c_str(), r.state, r.code);
    const dlr::RecipientStatus s{r.id, r.state, r.code, hub.clock->now_seconds(), r.number};
    const bool written = dlr::update_recipient_status(hub.at(dlr::RECIPIENT_STATUS_FILE), s);
    if (!written) TRACE(2, "cannot write the recipient status of message %u", r.id);
    if (r.state != dlr::DLR_SENT && r.state != dlr::DLR_FAILED) push_recipient_status(hub, s);
    return written;
}

int update_api_stat(HubState& hub, std::uint32_t message_id, int status) {
    FilePtr f = open_file(hub.at(API_STAT_FILE), "r+");
    if (!f) return 0;
    unsigned char first[API_STAT_RECORD];
    if (!read_at(f.get(), API_STAT_HEADER, first, sizeof first)) return 0;
    const auto first_id = static_cast<std::uint32_t>(get_i32(first));
    // Keeps the subtraction below from wrapping round to a huge record number.
    if (message_id < first_id) return 0;
    // Only records the front end has made: an id far beyond them would
    // grow the file without bound.
    struct stat st{};
    // Records lie in order of id. With first id 100, id 102 is at 4 + 2 * 72 = 148, and the file
    // must have at least 220 bytes. The wide type keeps the product from overflowing.
    const unsigned long long offset =
        API_STAT_HEADER + static_cast<unsigned long long>(message_id - first_id) * API_STAT_RECORD;
    if (::fstat(::fileno(f.get()), &st) != 0 || offset + API_STAT_RECORD > static_cast<unsigned long long>(st.st_size)) {
        TRACE(2, "no status record for message id %u", message_id);
        return 0;
    }

    unsigned char record[API_STAT_RECORD] = {};
    put_i32(record, static_cast<std::int32_t>(message_id));
    // The status takes the upper ten bits of the 16-bit field: 6 is stored as 384 and 606 as
    // 38784.
    put_u16(record + 4, static_cast<std::uint16_t>((static_cast<unsigned>(status) & 0x3ff) << 6));
    const std::time_t now = hub.clock->now_seconds();
    std::tm tm{};
    localtime_r(&now, &tm);
    const std::int32_t words[11] = {tm.tm_sec,  tm.tm_min,  tm.tm_hour,  tm.tm_mday,
                                    tm.tm_mon,  tm.tm_year, tm.tm_wday,  tm.tm_yday,
                                    tm.tm_isdst, static_cast<std::int32_t>(tm.tm_gmtoff), 0};
    // The eleven words fill bytes 8 to 51. The month counts from 0 and the year from 1900, as in
    // struct tm.
    for (int i = 0; i < 11; ++i) put_i32(record + 8 + 4 * i, words[i]);
    if (status == API_STATUS_LB_DONE) {
        // Code 0 puts one address and id into the record itself; code 1 puts a list of ids into
        // the slave file. With another code these bytes stay zero.
        if (hub.lb.code == 0) {
            std::memcpy(record + 52, &hub.lb.address, 4);
            record[56] = static_cast<unsigned char>((hub.lb.first & 7) << 5);
            put_i32(record + 60, hub.lb.second);
        } else if (hub.lb.code == 1) {
            record[56] = static_cast<unsigned char>((hub.lb.first & 7) << 5);
            add_slave_msgids(hub, record);
        }
    } else if (status == API_STATUS_LB_FAILED) {
        add_slave_msgids(hub, record);
    }
    // Neither 0 nor 1, so the next record does not take over this result.
    hub.lb.code = -1;
    // Buffered data may fail only when it is flushed, so success is reported after the flush.
    const bool ok = write_at(f.get(), static_cast<long>(offset), record, sizeof record) && std::fflush(f.get()) == 0;
    return ok ? 1 : 0;
}

void add_slave_msgids(HubState& hub, unsigned char* record) {
    const std::string slave_path = hub.at(SLAVE_MSGID_FILE);
    create_zeros(slave_path, SLAVE_HEADER);
    FilePtr in = open_file(hub.at(SLAVE_MSGID_INPUT), "r");
    if (!in) return;
    FilePtr out = open_file(slave_path, "r+");
    if (!out) return;
    unsigned char header[SLAVE_HEADER] = {};
    if (!read_at(out.get(), 0, header, sizeof header)) return;
    const std::int32_t total = get_i32(header + 4);

    std::int32_t added = 0;
    char line[512];
    if (std::fseek(out.get(), 0, SEEK_END) != 0) return;  // appending anywhere else would overwrite records
    while (std::fgets(line, sizeof line, in.get())) {
        char* semi = std::strchr(line, ';');
        if (!semi) break;
        char* colon = std::strchr(line, ':');
        if (colon && colon < semi) *colon = '\0';
        *semi = '\0';
        in_addr address{};
        if (inet_pton(AF_INET, line, &address) != 1) address.s_addr = 0;
        char* cursor = semi + 1;
        while (char* end = std::strchr(cursor, ';')) {
            *end = '\0';
            unsigned char entry[SLAVE_ENTRY];
            std::memcpy(entry, record, 4);
            std::memcpy(entry + 4, &address.s_addr, 4);
            put_i32(entry + 8, static_cast<std::int32_t>(std::strtol(cursor, nullptr, 10)));
            if (std::fwrite(entry, 1, sizeof entry, out.get()) != sizeof entry) break;
            ++added;
            cursor = end + 1;
        }
    }
    if (added == 0) return;
    put_i32(record + 64, total);
    put_u16(record + 68, static_cast<std::uint16_t>((static_cast<unsigned>(added) & 0x7ff) << 5));
    put_i32(header + 4, total + added);
    write_at(out.get(), 0, header, sizeof header);
}

void bump_sms_stat(HubState& hub, int offset) {
    FilePtr f = open_file(hub.at(SMS_STATS_FILE), "r+");
    if (!f || offset < 0) return;
    unsigned char raw[4];
    if (!read_at(f.get(), offset, raw, sizeof raw)) return;
    const std::int32_t value = get_i32(raw);
    (void)std::fprintf(stderr, "1 - %d\n", offset);
    (void)std::fprintf(stderr, "2 - %d\n", value);
    put_i32(raw, value + 1);
    const bool ok = write_at(f.get(), offset, raw, sizeof raw);
    (void)std::fprintf(stderr, "3 - %d\n", value + 1);
    (void)std::fprintf(stderr, "4 - %d\n", ok ? 1 : 0);
}

long send_outbox_add(HubState& hub, const std::string& record_path) {
    const std::string message = "add " + record_path;
    return send_unix(hub.sql_sockfd, hub.at(SQL_PEER_PATH), message.c_str(), message.size() + 1);
}

void set_outbox_status(HubState& hub, int value) {
    const std::string& path = hub.lb.outbox_path;
    if (path.empty()) return;
    {
        // The file starts with the length of a list, and the status word follows that list: length
        // 20 puts it at 24. The scope closes the file, and so flushes it, before the other program
        // is told of it.
        FilePtr f = open_file(path, "r+");
        if (!f) return;
        unsigned char raw[4];
        if (!read_at(f.get(), 0, raw, sizeof raw)) return;
        const std::int32_t list_length = get_i32(raw);
        if (list_length < 0) return;
        put_i32(raw, value);
        write_at(f.get(), static_cast<long>(list_length) + 4, raw, sizeof raw);
    }
    // A record that could not be offered is removed instead of being left behind.
    if (send_outbox_add(hub, path) < 0) ::unlink(path.c_str());
}

int send_to_inboxkeeper(HubState& hub, int type, int value, std::string_view text, bool trace_failure) {
    const std::string peer = hub.at(INBOXSQL_PEER_PATH);
    TypedHeader header{type, value};
    // For a received message the value argument is replaced by the body size with its NUL: "abc"
    // gives 4. The body then follows as a second datagram.
    if (type == TYPED_RECEIVED_MESSAGE) header.value = static_cast<std::int32_t>(text.size() + 1);
    const std::string bytes = encode_typed_header(header);
    if (send_unix(hub.inboxsql_sockfd, peer, bytes.data(), bytes.size()) < 0) {
        if (trace_failure) TRACE(2, "message to the inbox failed: [%s]", peer.c_str());
        return -1;
    }
    if (type == TYPED_RECEIVED_MESSAGE) {
        std::string body(text);
        body.push_back('\0');
        // The header alone is no record: the caller keeps it.
        if (send_unix(hub.inboxsql_sockfd, peer, body.data(), body.size()) < 0) {
            if (trace_failure) TRACE(2, "record to the inbox failed: [%s]", peer.c_str());
            return -1;
        }
    }
    return 1;
}

}  // namespace gw::msghub
