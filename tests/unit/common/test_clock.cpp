#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

#include "clock.h"

namespace {

TEST(FakeClock, MovesOnlyWhenAdvancedOrSleptAndCarriesMicros) {
    gw::FakeClock clock(1000, 999'999);
    EXPECT_EQ(clock.now().tv_sec, 1000);
    EXPECT_EQ(clock.now().tv_usec, 999'999);
    clock.sleep_micros(1);
    EXPECT_EQ(clock.now().tv_sec, 1001);
    EXPECT_EQ(clock.now().tv_usec, 0);
    clock.sleep_seconds(60);
    clock.sleep_micros(0);
    clock.sleep_micros(-5'000'000);  // no sleep at all, never back in time
    EXPECT_EQ(clock.now_seconds(), 1061);
    EXPECT_EQ(clock.slept_micros(), 60'000'001);
    clock.advance_seconds(10);  // time passing is no sleep
    EXPECT_EQ(clock.now_seconds(), 1071);
    EXPECT_EQ(clock.slept_micros(), 60'000'001);
    // Spans measured on a fake clock follow it.
    const std::int64_t before = clock.monotonic_micros();
    clock.sleep_micros(250'000);
    EXPECT_EQ(clock.monotonic_micros() - before, 250'000);
    clock.set(5, 7);
    EXPECT_EQ(clock.now().tv_sec, 5);
    EXPECT_EQ(clock.now().tv_usec, 7);
}

TEST(ProcessClock, ATestClockStandsInUntilItIsTakenAway) {
    gw::FakeClock fake(42);
    gw::set_process_clock(&fake);
    EXPECT_EQ(&gw::process_clock(), &fake);
    EXPECT_EQ(gw::process_clock().now_seconds(), 42);
    gw::set_process_clock(nullptr);
    EXPECT_NE(dynamic_cast<gw::RealClock*>(&gw::process_clock()), nullptr);
}

std::atomic<int> hook_calls{0};
void count_hook() { ++hook_calls; }
void ignore_signal(int) {}

TEST(RealClock, ASignalRunsTheHookAndTheSleepGoesOnForItsWholeLength) {
    struct sigaction action{}, old{};
    action.sa_handler = ignore_signal;  // no SA_RESTART: the sleep sees EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    hook_calls = 0;
    gw::set_sleep_interrupt_hook(count_hook);
    gw::RealClock clock;

    clock.sleep_micros(0);
    EXPECT_EQ(hook_calls, 1);  // before every sleep, even one of nothing

    const pthread_t sleeper = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!done) ::pthread_kill(sleeper, SIGUSR1);
        }
    });
    const std::int64_t start = clock.monotonic_micros();
    clock.sleep_micros(300'000);
    const std::int64_t slept = clock.monotonic_micros() - start;
    done = true;
    signaller.join();
    gw::set_sleep_interrupt_hook(nullptr);
    ::sigaction(SIGUSR1, &old, nullptr);

    EXPECT_GE(slept, 300'000);
    EXPECT_GE(hook_calls, 3);  // the first call, and one for each interruption
}

}  // namespace
