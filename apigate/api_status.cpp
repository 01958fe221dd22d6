#include "api_status.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api_log.h"
#include "byteorder.h"
#include "delivery_status.h"
#include "logging.h"

namespace gw::apigate {

namespace {

constexpr std::size_t TIME_WORDS = 11;
constexpr std::size_t TIME_OFFSET = 8;
// Copies made by cleanup while msghub may rewrite a record of the old file.
constexpr int CLEANUP_PASSES = 3;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now so that a failed close is seen.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

bool read_at(int fd, void* out, std::size_t n, off_t offset) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// One write call, so that a reader never sees half a record from us.
bool write_once(int fd, std::string_view data, off_t offset) {
    for (;;) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(data.size());
    }
}

bool write_all_at(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

struct Layout {
    std::uint64_t records = 0;  // whole records (a torn last one does not count)
    std::uint32_t first_id = 0;
};

// Record count and first id of an open file; nullopt on a read error.
std::optional<Layout> layout_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    Layout l;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < API_STATUS_HEADER + API_STATUS_RECORD) return l;
    l.records = (size - API_STATUS_HEADER) / API_STATUS_RECORD;
    unsigned char id[4];
    if (!read_at(fd, id, sizeof id, API_STATUS_HEADER)) return std::nullopt;
    l.first_id = static_cast<std::uint32_t>(get_i32(id));
    return l;
}

// Offset of the record of id, when the file holds it.
std::optional<off_t> offset_of(const Layout& l, std::uint32_t id) {
    if (l.records == 0 || id < l.first_id) return std::nullopt;
    const std::uint64_t index = id - l.first_id;
    if (index >= l.records) return std::nullopt;
    return static_cast<off_t>(API_STATUS_HEADER + index * API_STATUS_RECORD);
}

std::time_t time_of(const unsigned char* record) {
    std::int32_t w[TIME_WORDS];
    bool any = false;
    for (std::size_t i = 0; i < TIME_WORDS; ++i) {
        w[i] = get_i32(record + TIME_OFFSET + 4 * i);
        any = any || w[i] != 0;
    }
    if (!any) return 0;
    std::tm tm{};
    tm.tm_sec = w[0];
    tm.tm_min = w[1];
    tm.tm_hour = w[2];
    tm.tm_mday = w[3];
    tm.tm_mon = w[4];
    tm.tm_year = w[5];
    // The record's own offset from UTC, not today's zone rules.
    return ::timegm(&tm) - static_cast<std::time_t>(w[9]);
}

bool sync_dir_of(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return d && ::fsync(d.get()) == 0;
}

}  // namespace

std::string encode_status_record(std::uint32_t id, int status, std::time_t now) {
    unsigned char record[API_STATUS_RECORD] = {};
    put_i32(record, static_cast<std::int32_t>(id));
    put_u16(record + 4, static_cast<std::uint16_t>((static_cast<unsigned>(status) & 0x3ffu) << 6));
    std::tm tm{};
    localtime_r(&now, &tm);
    const std::int32_t words[TIME_WORDS] = {tm.tm_sec,  tm.tm_min,  tm.tm_hour, tm.tm_mday,
                                            tm.tm_mon,  tm.tm_year, tm.tm_wday, tm.tm_yday,
                                            tm.tm_isdst, static_cast<std::int32_t>(tm.tm_gmtoff), 0};
    for (std::size_t i = 0; i < TIME_WORDS; ++i) put_i32(record + TIME_OFFSET + 4 * i, words[i]);
    return std::string(reinterpret_cast<const char*>(record), sizeof record);
}

ApiStatusFile::ApiStatusFile(std::string path) : path_(std::move(path)) {}

std::optional<std::uint32_t> ApiStatusFile::allocate(std::time_t now) {
    bool created = true;
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    }
    Fd f(fd);
    if (!f) {
        API_TRACE(2, "cannot open %s: %s", path_.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    // Readers of other users look at it too, whatever our umask.
    if (created && ::fchmod(f.get(), 0644) != 0) return std::nullopt;
    const auto l = layout_of(f.get());
    if (!l) return std::nullopt;

    std::string data;
    off_t offset;
    std::uint32_t id;
    struct stat st{};
    if (::fstat(f.get(), &st) != 0) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) < API_STATUS_HEADER) {
        id = 1;
        data.assign(API_STATUS_HEADER, '\0');
        offset = 0;
    } else {
        const std::uint64_t next = l->records == 0 ? 1 : std::uint64_t{l->first_id} + l->records;
        if (next == 0 || next > UINT32_MAX) {
            API_TRACE(2, "no message id is left in %s", path_.c_str());
            return std::nullopt;
        }
        id = static_cast<std::uint32_t>(next);
        // A torn last record (a crash mid-write) is overwritten.
        offset = static_cast<off_t>(API_STATUS_HEADER + l->records * API_STATUS_RECORD);
    }
    data += encode_status_record(id, API_STATUS_ACCEPTED, now);
    if (!write_once(f.get(), data, offset) || ::fsync(f.get()) != 0 || !f.close()) {
        API_TRACE(2, "cannot write a record to %s: %s", path_.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    return id;
}

std::optional<ApiStatusRecord> ApiStatusFile::read(std::uint32_t id) const {
    Fd f(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return std::nullopt;
    const auto l = layout_of(f.get());
    if (!l) return std::nullopt;
    const auto offset = offset_of(*l, id);
    if (!offset) return std::nullopt;
    unsigned char record[API_STATUS_RECORD];
    if (!read_at(f.get(), record, sizeof record, *offset)) return std::nullopt;
    if (static_cast<std::uint32_t>(get_i32(record)) != id) return std::nullopt;
    return ApiStatusRecord{id, get_u16(record + 4) >> 6, time_of(record)};
}

bool ApiStatusFile::mark(std::uint32_t id, int status, std::time_t now) {
    Fd f(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!f) return false;
    const auto l = layout_of(f.get());
    if (!l) return false;
    const auto offset = offset_of(*l, id);
    if (!offset) return false;
    return write_once(f.get(), encode_status_record(id, status, now), *offset) && ::fsync(f.get()) == 0 &&
           f.close();
}

bool ApiStatusFile::cleanup(std::size_t keep) {
    if (keep == 0) keep = 1;
    Fd f(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return errno == ENOENT;
    struct stat st{};
    if (::fstat(f.get(), &st) != 0) return false;
    const auto l = layout_of(f.get());
    if (!l) return false;
    if (l->records <= keep) return true;

    const off_t from = static_cast<off_t>(API_STATUS_HEADER + (l->records - keep) * API_STATUS_RECORD);
    std::string header(API_STATUS_HEADER, '\0');
    std::string kept(keep * API_STATUS_RECORD, '\0');
    if (!read_at(f.get(), header.data(), header.size(), 0) || !read_at(f.get(), kept.data(), kept.size(), from))
        return false;

    std::string temp = path_ + ".XXXXXX";
    Fd t(::mkstemp(temp.data()));
    if (!t) {
        API_TRACE(2, "no temporary file beside %s: %s", path_.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = ::fchmod(t.get(), st.st_mode & 07777) == 0 && write_all_at(t.get(), header, 0) &&
              write_all_at(t.get(), kept, API_STATUS_HEADER);
    // msghub may have rewritten a kept record meanwhile; its change must
    // not be lost with the old file.
    for (int pass = 0; ok && pass < CLEANUP_PASSES; ++pass) {
        std::string again(kept.size(), '\0');
        ok = read_at(f.get(), again.data(), again.size(), from);
        if (!ok || again == kept) break;
        kept = std::move(again);
        ok = write_all_at(t.get(), kept, API_STATUS_HEADER);
    }
    ok = ok && ::fsync(t.get()) == 0;
    ok = t.close() && ok;
    ok = ok && ::rename(temp.c_str(), path_.c_str()) == 0;
    if (!ok) {
        API_TRACE(2, "cannot clean %s: %s", path_.c_str(), std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    sync_dir_of(path_);
    return true;
}

StatusDescription describe_status(int status) {
    switch (status) {
        case API_STATUS_ACCEPTED: return {"queued", "waiting to be sent"};
        case API_STATUS_SENDING: return {"sending", "being sent"};
        case 6: return {"sending", "handed to another gateway unit"};
        case 8: return {"sending", "another gateway unit is sending it"};
        case API_STATUS_SENT: return {"sent", "sent to every recipient"};
        case API_STATUS_PARTLY_FAILED: return {"partly_failed", "not sent to some recipients"};
        // Written for a request file msghub could not use, and when no
        // recipient was reached: either way nobody got it.
        case API_STATUS_FAILED: return {"failed", "not sent to any recipient"};
        case 7: return {"failed", "another gateway unit reported an error"};
        case API_STATUS_NO_RECIPIENT: return {"failed", "a recipient name or group is not in the address book"};
        case API_STATUS_STORE_FULL: return {"failed", "the job store is full"};
        case 610: return {"failed", "the action request was refused"};
        case 611: return {"failed", "the broadcast was refused or found no recipient"};
        // With delivery reports on, after "sent": what the network said.
        case dlr::API_STATUS_DELIVERED: return {"delivered", "delivered to every recipient"};
        case dlr::API_STATUS_PARTLY_DELIVERED: return {"partly_delivered", "delivered to some recipients"};
        case dlr::API_STATUS_NOT_DELIVERED: return {"not_delivered", "not delivered to any recipient"};
        case dlr::API_STATUS_NO_REPORT: return {"sent_no_report", "sent, no delivery report came in time"};
        default: return {"sending", "in progress"};
    }
}

}  // namespace gw::apigate
