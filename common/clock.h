// Wall-clock and sleep behind one interface, so unit tests can run the
// system's long waits instantly with a fake.
#pragma once

#include <cstdint>
#include <sys/time.h>

namespace gw {

class Clock {
public:
    virtual ~Clock() = default;
    virtual timeval now() = 0;
    virtual void sleep_seconds(unsigned seconds) = 0;
    virtual void sleep_micros(std::int64_t micros) = 0;
    // Time for measuring spans: never set, so a clock set from a message or
    // the time client cannot stretch or shrink them. Read it only as a
    // difference (under compressed time it starts at an epoch-like value).
    virtual std::int64_t monotonic_micros();

    std::int64_t now_seconds() { return now().tv_sec; }
};

class RealClock final : public Clock {
public:
    timeval now() override;
    void sleep_seconds(unsigned seconds) override;
    void sleep_micros(std::int64_t micros) override;
    std::int64_t monotonic_micros() override;
};

// Time moves only when a test advances it or when code sleeps.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t start_seconds = 1'000'000'000, std::int64_t start_micros = 0);
    timeval now() override;
    void sleep_seconds(unsigned seconds) override;
    void sleep_micros(std::int64_t micros) override;

    void advance_seconds(std::int64_t seconds) { micros_ += seconds * 1'000'000; }
    void set(std::int64_t seconds, std::int64_t micros = 0) { micros_ = seconds * 1'000'000 + micros; }
    std::int64_t slept_micros() const { return slept_; }

private:
    std::int64_t micros_;
    std::int64_t slept_ = 0;
};

// Called before a real sleep and whenever a signal interrupts one, so a
// program can act on a termination request from normal context.
void set_sleep_interrupt_hook(void (*hook)());
void run_sleep_interrupt_hook();

// The process's clock; a real one unless a test installs another.
Clock& process_clock();
void set_process_clock(Clock* clock);  // nullptr restores the real clock

}  // namespace gw
