// The stdio stream owner the programs share.
#pragma once

#include <cstdio>
#include <memory>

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

// Closes a written stream; false when a write or the last flush failed, so
// the caller can tell a short file from a whole one.
inline bool close_file(FilePtr& f) {
    std::FILE* raw = f.release();
    if (!raw) return false;
    const bool clean = std::ferror(raw) == 0;
    return std::fclose(raw) == 0 && clean;
}

}  // namespace gw
