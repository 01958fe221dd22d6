// A server state for the msghub fuzz targets, rooted in the work
// directory, with its peers' sockets bound there (and on loopback ports)
// so nothing it sends blocks or fails for want of a listener.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "addressbook.h"
#include "clock.h"
#include "fuzz_support.h"
#include "job_file.h"
#include "loopback_udp.h"
#include "msghub.h"
#include "triggers.h"

namespace gw::fuzz {

// Never blocks: the server's reads on it must not wait out the fuzzer.
inline int bound_udp(int& port) {
    const int fd = gw::test::bound_udp(port);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

inline void drain(int fd) {
    char buf[8192];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
}

class FuzzHub {
public:
    FuzzHub() {
        driver_ = bound_udp(driver_port_);
        lb_ = bound_udp(lb_port_);
    }

    // A fresh state and an empty job store for every input.
    msghub::HubState& fresh() {
        const std::string root = work_dir() + "/root";
        if (hub_) msghub::close_hub(*hub_);
        std::filesystem::remove_all(root);
        for (const char* d : {"/var/Jobs", "/var/run", "/var/tmp", "/var/config", "/var/AddressBook", "/tmp"})
            std::filesystem::create_directories(root + d);
        hub_ = std::make_unique<msghub::HubState>();
        msghub::HubState& hub = *hub_;
        hub.root = root;
        hub.clock = &clock_;
        hub.book.paths.dir = root + "/var/AddressBook/";
        hub.book.paths.init_marker = root + "/var/run/init_address_book";
        auto& files = addressbook::trigger_files();
        files = {root + "/var/config/trigger_broadcast", root + "/var/config/trigger_ctrl",
                 root + "/var/config/preconf_sms", root + "/var/config/authenticate_list", root + "/var/run/temp_file"};
        msghub::init_sqlite(hub);
        msghub::count_pending_jobs(hub);
        msghub::init_hp_jobexist(hub);
        hub.driver_port = driver_port_;
        hub.lb_out_port = lb_port_;
        hub.modem_cmd_sockfd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        hub.lb_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        hub.sql_sockfd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        hub.inboxsql_sockfd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        hub.run_command = [](const char*) { return 0; };
        hub.spawn_driver = [](const std::string&) { return static_cast<pid_t>(-1); };
        hub.set_system_clock = [](std::time_t) { return 0; };
        hub.gui_payload_wait_ms = 0;
        drain(driver_);
        drain(lb_);
        return hub;
    }

private:
    FakeClock clock_{1'700'000'000};
    std::unique_ptr<msghub::HubState> hub_;
    int driver_ = -1, lb_ = -1;
    int driver_port_ = 0, lb_port_ = 0;
};

}  // namespace gw::fuzz
