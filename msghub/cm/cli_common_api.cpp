#include "cli_common_api.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>

#include "file_handle.h"
#include "logging.h"

namespace gw::msghub {

namespace {

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

bool line_has_key(std::string_view line, std::string_view key) {
    return line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=';
}

// Lines as fgets with room for 255 characters reads them: a longer line
// comes in pieces, each compared on its own.
bool next_piece(std::FILE* f, std::string& line) {
    char buf[OPTION_LINE_MAX + 1];
    if (!std::fgets(buf, sizeof buf, f)) return false;
    line.assign(buf);
    return true;
}

bool copy_file(int from, int to) {
    char buf[4096];
    ssize_t n;
    if (::lseek(from, 0, SEEK_SET) < 0) return false;
    while ((n = ::read(from, buf, sizeof buf)) > 0)
        if (::write(to, buf, static_cast<std::size_t>(n)) != n) return false;
    return n == 0;
}

// rename() where it can; across file systems (/tmp and /var/config are
// separate mounts) the text is copied to a temporary file beside the
// target, which then replaces it, as "mv" would.
bool replace_file(const std::string& temp, const char* path) {
    if (::rename(temp.c_str(), path) == 0) return true;
    if (errno != EXDEV) return false;
    std::string near = std::string(path) + ".XXXXXX";
    const int to = ::mkstemp(near.data());
    if (to < 0) return false;
    const int from = ::open(temp.c_str(), O_RDONLY);
    bool ok = from >= 0 && copy_file(from, to) && ::fchmod(to, 0644) == 0;
    if (from >= 0) ::close(from);
    ok = ::close(to) == 0 && ok;
    if (ok) ok = ::rename(near.c_str(), path) == 0;
    if (!ok) ::unlink(near.c_str());
    ::unlink(temp.c_str());
    return ok;
}

bool create_with_line(const char* path, const std::string& line) {
    FilePtr out(std::fopen(path, "w"), &std::fclose);
    if (!out) return false;
    put(out.get(), line.c_str());
    const bool written = std::ferror(out.get()) == 0;
    return std::fclose(out.release()) == 0 && written;
}

}  // namespace

bool rewrite_option(const char* path, const char* key, const char* value, const char* temp_template) {
    const std::string new_line = std::string(key) + "=" + value + "\n";
    FilePtr in(std::fopen(path, "r"), &std::fclose);
    if (!in) return create_with_line(path, new_line);

    std::string temp = temp_template;
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        TRACE(2, "cannot create a temporary file for [%s]", path);
        return false;
    }
    FilePtr out(::fdopen(fd, "w"), &std::fclose);
    if (!out) {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    bool replaced = false;
    bool line_start = true;
    std::string line;
    while (next_piece(in.get(), line)) {
        if (line_start && line_has_key(line, key)) {
            put(out.get(), new_line.c_str());
            replaced = true;
            // The rest of an overlong matched line belongs to it.
            while (line.back() != '\n' && next_piece(in.get(), line)) {
            }
        } else {
            put(out.get(), line.c_str());
        }
        line_start = !line.empty() && line.back() == '\n';
    }
    if (!replaced) {
        if (!line_start) put(out.get(), "\n");  // keep the last line apart from the new one
        put(out.get(), new_line.c_str());
    }
    in.reset();
    const bool written = std::ferror(out.get()) == 0;
    if (std::fclose(out.release()) != 0 || !written) {
        ::unlink(temp.c_str());
        return false;
    }
    ::chmod(temp.c_str(), 0644);
    if (!replace_file(temp, path)) {
        ::unlink(temp.c_str());
        TRACE(2, "cannot replace [%s]", path);
        return false;
    }
    return true;
}

int cli_set_option(const char* path, const char* key, const char* value) {
    return rewrite_option(path, key, value, CLI_SET_TEMPLATE) ? 1 : 0;
}

int write_option(const char* path, const char* key, const char* value) {
    return rewrite_option(path, key, value, WRITE_OPTION_TEMPLATE) ? 0 : -1;
}

int cli_get_option(const char* path, const char* key, std::string& out) {
    FilePtr in(std::fopen(path, "r"), &std::fclose);
    if (!in) return 0;
    std::string line;
    while (next_piece(in.get(), line)) {
        if (!line_has_key(line, key)) continue;
        const auto end = line.find('\n');
        out = line.substr(std::strlen(key) + 1, end == std::string::npos ? std::string::npos
                                                                         : end - std::strlen(key) - 1);
        return 1;
    }
    return 0;
}

}  // namespace gw::msghub
