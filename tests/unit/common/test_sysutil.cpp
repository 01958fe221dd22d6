#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sysutil.h"

namespace {

TEST(CloseFd, ClosesOnceAndMarksClosed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int fd = fds[0];
    gw::close_fd(fd);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    gw::close_fd(fd);  // a closed one stays closed, nothing else is touched
    EXPECT_EQ(fd, -1);
    EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
    ::close(fds[1]);
}

TEST(RunSystem, GivesTheShellStatus) {
    const int status = gw::run_system("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

volatile sig_atomic_t seen = 0;
extern "C" void count_signal(int) { seen = seen + 1; }

// A blocked wait must end when the signal comes, so no SA_RESTART.
TEST(InstallSignal, HandlerRunsAndWaitsAreNotRestarted) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &before), 0);
    ASSERT_TRUE(gw::install_signal(SIGUSR2, count_signal));
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &now), 0);
    EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
    EXPECT_EQ(now.sa_handler, count_signal);
    seen = 0;
    ::raise(SIGUSR2);
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(gw::install_signal(SIGKILL, count_signal));
    ::sigaction(SIGUSR2, &before, nullptr);
}

}  // namespace
