#include "gui_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api_log.h"

namespace gw::apigate {

namespace {

constexpr std::size_t SETTINGS_FILE_MAX = 1u << 20;

bool line_has_key(std::string_view line, std::string_view key) {
    return line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=';
}

bool write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> settings_value(const std::string& path, const std::string& key) {
    const auto text = read_small_file(path, SETTINGS_FILE_MAX);
    if (!text) return std::nullopt;
    std::size_t pos = 0;
    while (pos < text->size()) {
        const std::size_t end = text->find('\n', pos);
        const std::string_view line = std::string_view(*text).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line_has_key(line, key)) return std::string(line.substr(key.size() + 1));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return std::nullopt;
}

std::string settings_text_with(const std::string& old_text,
                               const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<bool> done(changes.size(), false);
    std::string out;
    std::size_t pos = 0;
    while (pos < old_text.size()) {
        const std::size_t end = old_text.find('\n', pos);
        const std::string_view line =
            std::string_view(old_text).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        bool replaced = false;
        for (std::size_t i = 0; i < changes.size() && !replaced; ++i) {
            if (!line_has_key(line, changes[i].first)) continue;
            out += changes[i].first + "=" + changes[i].second + "\n";
            done[i] = replaced = true;
        }
        if (!replaced) {
            out += line;
            out += '\n';  // a last line without one gets its line feed, so an appended line stays apart
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    for (std::size_t i = 0; i < changes.size(); ++i)
        if (!done[i]) out += changes[i].first + "=" + changes[i].second + "\n";
    return out;
}

bool replace_file_safely(const std::string& path, const std::string& text, mode_t new_mode, bool force_mode) {
    struct stat old{};
    const bool exists = ::lstat(path.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        API_TRACE(2, "not a regular file, left alone: %s", path.c_str());
        return false;
    }
    const mode_t mode = (exists && !force_mode) ? (old.st_mode & 07777) : new_mode;
    std::string temp = directory_of(path) + "/.apigate-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        API_TRACE(2, "no temporary file beside %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    if (ok && exists && ::geteuid() == 0) ok = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    ok = ok && write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        API_TRACE(2, "could not rewrite %s: %s", path.c_str(), std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool set_settings(const std::string& path, const std::vector<std::pair<std::string, std::string>>& changes,
                  mode_t new_mode, bool force_mode) {
    struct stat st{};
    std::string old;
    if (::lstat(path.c_str(), &st) == 0) {
        const auto text = read_small_file(path, SETTINGS_FILE_MAX);
        if (!text) return false;
        old = *text;
    }
    return replace_file_safely(path, settings_text_with(old, changes), new_mode, force_mode);
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t max) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > max) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

}  // namespace gw::apigate
