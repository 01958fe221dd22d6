#include "fileio.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gw {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> read_file(const char* path, std::size_t from_end) {
    int fd;
    while ((fd = ::open(path, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0) return std::nullopt;
    if (from_end) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) > from_end)
            ::lseek(fd, static_cast<off_t>(static_cast<std::size_t>(st.st_size) - from_end), SEEK_SET);
    }
    std::string bytes;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

bool write_file(const char* path, std::string_view data) {
    int fd;
    while ((fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0 && errno == EINTR) {
    }
    if (fd < 0) return false;
    const bool written = write_all(fd, data);
    return ::close(fd) == 0 && written;
}

}  // namespace gw
