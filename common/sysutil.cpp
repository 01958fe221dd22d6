#include "sysutil.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace gw {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int run_system(const char* command) { return std::system(command); }

bool install_signal(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    return ::sigaction(sig, &sa, nullptr) == 0;
}

}  // namespace gw
