#include "clock.h"

#include <cerrno>
#include <ctime>

namespace gw {

// A fake clock is never set behind the program's back: one time serves both.
std::int64_t Clock::monotonic_micros() {
    const timeval tv = now();
    return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
}

timeval RealClock::now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

std::int64_t RealClock::monotonic_micros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void RealClock::sleep_seconds(unsigned seconds) {
    sleep_micros(static_cast<std::int64_t>(seconds) * 1'000'000);
}

void RealClock::sleep_micros(std::int64_t micros) {
    run_sleep_interrupt_hook();
    if (micros <= 0) return;
    // Relative sleep only: under compressed time an absolute monotonic
    // deadline would never arrive.
    timespec left{static_cast<time_t>(micros / 1'000'000), static_cast<long>((micros % 1'000'000) * 1000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) run_sleep_interrupt_hook();
}

FakeClock::FakeClock(std::int64_t start_seconds, std::int64_t start_micros)
    : micros_(start_seconds * 1'000'000 + start_micros) {}

timeval FakeClock::now() {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(micros_ / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(micros_ % 1'000'000);
    return tv;
}

void FakeClock::sleep_seconds(unsigned seconds) { sleep_micros(static_cast<std::int64_t>(seconds) * 1'000'000); }

void FakeClock::sleep_micros(std::int64_t micros) {
    if (micros <= 0) return;
    micros_ += micros;
    slept_ += micros;
}

namespace {
void (*interrupt_hook)() = nullptr;
RealClock real_clock;
Clock* current_clock = &real_clock;
}  // namespace

void set_sleep_interrupt_hook(void (*hook)()) { interrupt_hook = hook; }
void run_sleep_interrupt_hook() {
    if (interrupt_hook) interrupt_hook();
}

Clock& process_clock() { return *current_clock; }

void set_process_clock(Clock* clock) { current_clock = clock ? clock : &real_clock; }

}  // namespace gw
