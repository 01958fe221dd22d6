#include "api_send.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api_log.h"
#include "fileio.h"
#include "logging.h"

namespace gw::apigate {

namespace {

using Kind = SendOutcome::Kind;

struct RequestFile {
    std::string path;      // as we open it (root + appliance path)
    std::string hub_path;  // as msghub sees it
    dev_t dev = 0;
    ino_t ino = 0;
};

// mkstemps makes it 0600: msghub runs as root, reads it, moves it away and
// deletes it; nobody else needs to read the message.
std::optional<RequestFile> write_request_file(const std::string& root, std::uint32_t id, int priority,
                                              std::string_view text) {
    const std::string suffix = "-" + std::to_string(id) + "-0-" + std::to_string(priority);
    std::string path = root + REQUEST_FILE_TEMPLATE + suffix;
    const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) {
        API_TRACE(2, "no request file for message %u: %s", id, std::strerror(errno));
        return std::nullopt;
    }
    struct stat st{};
    bool ok = write_all(fd, text) && ::fsync(fd) == 0 && ::fstat(fd, &st) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        API_TRACE(2, "request file %s not written: %s", path.c_str(), std::strerror(errno));
        ::unlink(path.c_str());
        return std::nullopt;
    }
    RequestFile f;
    f.hub_path = path.substr(root.size());
    f.path = std::move(path);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    return f;
}

enum class Reclaim { removed, taken };

// Takes the request file back if msghub has not taken it. msghub moves the
// file away (or reads and deletes it) before it writes anything at that
// path, so the file still being ours means msghub never began with it. The
// rename is atomic: once it is ours, msghub can no longer find it, and a
// request datagram it serves late is refused for the missing file. What we
// moved but is not ours (msghub's job request, only there while msghub
// works on it) goes straight back.
Reclaim reclaim(const RequestFile& f) {
    const std::string aside = f.path + "~";
    if (::rename(f.path.c_str(), aside.c_str()) != 0) return Reclaim::taken;  // gone, or not ours to move
    struct stat st{};
    if (::lstat(aside.c_str(), &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) {
        ::unlink(aside.c_str());
        return Reclaim::removed;
    }
    if (::rename(aside.c_str(), f.path.c_str()) != 0)
        API_TRACE(1, "msghub's file %s could not be put back: %s", f.path.c_str(), std::strerror(errno));
    return Reclaim::taken;
}

SendOutcome failure(Kind kind, std::uint32_t id, int status, int http, std::string code, std::string message) {
    SendOutcome o;
    o.kind = kind;
    o.id = id;
    o.status = status;
    o.error = ApiError{http, std::move(code), std::move(message)};
    return o;
}

// What a status msghub has recorded says about the request.
SendOutcome by_status(std::uint32_t id, int status) {
    const std::string ref = "message " + std::to_string(id);
    switch (status) {
        case API_STATUS_NO_RECIPIENT:
            return failure(Kind::refused, id, status, 422, "unknown_recipient",
                           ref + ": a recipient name or group is not in the address book");
        case API_STATUS_STORE_FULL:
            return failure(Kind::refused, id, status, 503, "unavailable", ref + ": the job store is full");
        case API_STATUS_FAILED:  // msghub could not use the request file
        case 7:
        case 610:
        case 611:
            return failure(Kind::refused, id, status, 500, "not_accepted", ref + ": not accepted for sending");
        default: {
            SendOutcome o;
            o.kind = Kind::dispatched;
            o.id = id;
            o.status = status;
            return o;
        }
    }
}

}  // namespace

Sender::Sender(HubLink& hub, ApiStatusFile& status, std::string root)
    : hub_(hub), status_(status), root_(std::move(root)) {}

SendOutcome Sender::submit(std::string_view text, int priority, std::time_t now) {
    if (text.size() > MAX_REQUEST_FILE)
        return failure(Kind::refused, 0, 0, 400, "text_too_long", "the message is too long");
    if (text.empty() || text.find('\0') != std::string_view::npos || priority < 1 || priority > 3)
        return failure(Kind::refused, 0, 0, 500, "internal_error", "the request could not be built");

    const auto id = status_.allocate(now);
    if (!id) return failure(Kind::refused, 0, 0, 500, "internal_error", "the message status file cannot be written");
    const std::string ref = "message " + std::to_string(*id);
    const auto file = write_request_file(root_, *id, priority, text);
    if (!file) {
        status_.mark(*id, API_STATUS_FAILED, now);
        return failure(Kind::refused, *id, API_STATUS_FAILED, 500, "internal_error",
                       ref + ": the request file cannot be written");
    }

    const auto reply = hub_.request(SEND_API_COMMAND + file->hub_path);
    auto status_now = [&] {
        const auto r = status_.read(*id);
        return r ? r->status : API_STATUS_ACCEPTED;
    };

    if (!reply) {
        if (reclaim(*file) == Reclaim::removed) {
            status_.mark(*id, API_STATUS_FAILED, now);
            return failure(Kind::unavailable, *id, API_STATUS_FAILED, 503, "unavailable",
                           "msghub did not answer; " + ref + " was not sent");
        }
        // msghub has the file: it answered too late, or works on it still.
        const int status = status_now();
        if (status != API_STATUS_ACCEPTED) return by_status(*id, status);
        return failure(Kind::unavailable, *id, status, 503, "unavailable",
                       "msghub did not answer in time; " + ref + " may still be sent");
    }

    // Once msghub has recorded a status, that decides (a stored request may
    // even have been dispatched before we look).
    const int status = status_now();
    if (status != API_STATUS_ACCEPTED) return by_status(*id, status);
    if (*reply == "OK") {
        SendOutcome o;
        o.kind = Kind::queued;
        o.id = *id;
        o.status = status;
        return o;
    }
    // An empty reply with nothing recorded: msghub refused the file before
    // it began (it records "sending" before anything can go out).
    if (!reply->empty()) API_TRACE(2, "unexpected reply to %s: [%s]", ref.c_str(), reply->c_str());
    reclaim(*file);
    status_.mark(*id, API_STATUS_FAILED, now);
    return failure(Kind::dropped, *id, API_STATUS_FAILED, 500, "not_accepted", ref + ": msghub did not accept it");
}

}  // namespace gw::apigate
