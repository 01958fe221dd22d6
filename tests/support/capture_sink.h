// Records what the logging layer would hand to the system logger and to
// standard error, with the identity in force for each entry.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging.h"

namespace gw::test {

struct LogEntry {
    std::string ident;
    int facility;
    int priority;
    std::string text;
};

// Some tests run a program's loop on a thread of its own beside the code
// under test: entries arrive one at a time. (Readers look after the join.)
class CaptureSink final : public LogSink {
public:
    void open(const char* ident, int facility) override {
        std::lock_guard lock(mutex_);
        ident_ = ident;
        facility_ = facility;
    }
    void write(int priority, const std::string& text) override {
        std::lock_guard lock(mutex_);
        entries.push_back({ident_, facility_, priority, text});
    }
    void close() override {
        std::lock_guard lock(mutex_);
        ident_.clear();
    }
    void error_output(const std::string& text) override {
        std::lock_guard lock(mutex_);
        stderr_lines.push_back(text);
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.text);
        return out;
    }
    void clear() {
        entries.clear();
        stderr_lines.clear();
    }

    std::vector<LogEntry> entries;
    std::vector<std::string> stderr_lines;

private:
    std::string ident_;
    int facility_ = 0;
    std::mutex mutex_;
};

// Drops everything: for benchmarks, where trace lines are not what is measured.
class NullSink final : public LogSink {
public:
    void open(const char*, int) override {}
    void write(int, const std::string&) override {}
    void close() override {}
    void error_output(const std::string&) override {}
};

// Installs a capture sink and a fresh log state for one test.
class ScopedCapture {
public:
    ScopedCapture() {
        reset_log_state();
        set_log_sink(&sink);
    }
    ~ScopedCapture() {
        set_log_sink(nullptr);
        reset_log_state();
    }
    CaptureSink sink;
};

}  // namespace gw::test
