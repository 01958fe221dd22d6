// A received record counts as taken once the server has read it: one still
// queued when the server ends dies with its socket, and the modem must then
// keep the message.
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "mdmlink.h"
#include "unix_dgram.h"

namespace gw::test {
namespace {

using namespace gw::mdmlink;

class ServerHandOff : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        path = dir.file("UNIXSOCKET");
        server = bound_unix(path);
        ASSERT_EQ(start_unix_domain(path.c_str()), 0);
    }
    void TearDown() override {
        if (server >= 0) ::close(server);
        DriverTest::TearDown();
    }

    std::string path;
    int server = -1;
};

TEST_F(ServerHandOff, ARecordIsTakenOnceTheServerReadIt) {
    enum class Then { reads, ends, restarts, stalls };
    struct Case {
        const char* name;
        Then then;
        int taken;  // send_received_message: 0 taken, -1 not
        std::int64_t waited;
    } cases[] = {
        {"server reads it", Then::reads, 0, 0},
        {"server ends with it queued", Then::ends, -1, 0},
        {"server restarts with it queued", Then::restarts, -1, 0},
        {"server alive but not reading", Then::stalls, 0, SERVER_READ_WAIT_SECONDS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (server < 0) server = bound_unix(path);
        const std::int64_t before = clock.now_seconds();
        // The server's reaction comes between the send and the check.
        SocketFileId sent_to;
        ASSERT_TRUE(socket_file_id(path, sent_to));
        ASSERT_EQ(msghub_send_message(received_record(0, "+4911", "26/12/21", "06:00:00", "hello", 0)), 0);
        switch (c.then) {
            case Then::reads: EXPECT_NE(receive(server), "<none>"); break;
            case Then::ends:
                ::close(server);
                server = -1;
                break;
            case Then::restarts: server = (::close(server), bound_unix(path)); break;
            case Then::stalls: break;
        }
        EXPECT_EQ(server_has_read(sent_to, true) ? 0 : -1, c.taken);
        EXPECT_EQ(clock.now_seconds() - before, c.waited);
        if (server >= 0) {
            while (receive(server) != "<none>") {
            }
        }
    }
}

}  // namespace
}  // namespace gw::test
