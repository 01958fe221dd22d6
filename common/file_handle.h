// The stdio stream owner the programs share.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace gw {

struct FileCloser {
    // A stream dropped without close_file is one whose outcome no longer
    // matters (a read, or a write already given up on).
    void operator()(std::FILE* f) const {
        if (f) (void)std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

inline FilePtr open_file(const char* path, const char* mode) { return FilePtr(std::fopen(path, mode)); }
inline FilePtr open_file(const std::string& path, const char* mode) { return open_file(path.c_str(), mode); }

// Writes text up to its NUL. A failure also stays in the stream's error
// flag, so writers that go on and check close_file need not test each one.
inline bool put(std::FILE* f, const char* text) { return std::fputs(text, f) != EOF; }

// Closes a written stream; false when a write or the last flush failed, so
// the caller can tell a short file from a whole one.
inline bool close_file(FilePtr& f) {
    std::FILE* raw = f.release();
    if (!raw) return false;
    const bool clean = std::ferror(raw) == 0;
    return std::fclose(raw) == 0 && clean;
}

}  // namespace gw
