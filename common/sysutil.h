// Process-level helpers the daemons share: descriptors, shell commands and
// signal handlers.
#pragma once

namespace gw {

// Closes fd when it is open and marks it closed.
void close_fd(int& fd);

// The shell command's status as std::system gives it.
int run_system(const char* command);

// Installs handler for sig with nothing blocked and no SA_RESTART: the
// daemons' waits must end when a signal arrives. False when refused.
bool install_signal(int sig, void (*handler)(int));

}  // namespace gw
