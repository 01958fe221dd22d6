#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "admin_auth.h"
#include "api_http.h"
#include "api_server.h"
#include "api_store.h"
#include "gui_session.h"
#include "temp_dir.h"

namespace gw::apigate {
namespace {

namespace fs = std::filesystem;

using gw::test::TempDir;

TEST(ServerSettings, DefaultsAndRefusals) {
    TempDir dir;
    fs::create_directories(dir.path() / "var/config");
    const auto write = [&](const std::string& text) {
        std::ofstream(dir.path() / "var/config/api_server_conf") << text;
    };
    ServerSettings s;
    std::string why;
    ASSERT_TRUE(read_server_settings(dir.path().string(), s, why));
    EXPECT_TRUE(s.tls);
    EXPECT_EQ(s.listen, "0.0.0.0");
    EXPECT_EQ(s.port, 8443);

    write("tls=disable\n");
    s = {};
    ASSERT_TRUE(read_server_settings(dir.path().string(), s, why));
    EXPECT_FALSE(s.tls);
    EXPECT_EQ(s.listen, "127.0.0.1");  // plain HTTP stays on this host unless told otherwise
    EXPECT_EQ(s.port, 8080);

    for (const char* bad : {"tls=yes\n", "port=0\n", "port=65536\n", "port=80x\n", "listen=example.org\n",
                            "max-connections=0\n", "request-timeout=-1\n"}) {
        write(bad);
        s = {};
        EXPECT_FALSE(read_server_settings(dir.path().string(), s, why)) << bad;
    }
}

class GateTest : public ::testing::Test {
protected:
    TempDir dir;
    ApiStore store;
    std::time_t now = 1000;
    int routed = 0;
    AdminStore admins;
    std::optional<GuiAuth> gui;
    std::optional<Gatekeeper> gate;
    std::string key;

    void SetUp() override {
        ASSERT_TRUE(store.open((dir.path() / "api.db").string()));
        ASSERT_TRUE(admins.open((dir.path() / "api.db").string()));
        key = store.create_key("test", 1)->secret_key;
        gui.emplace(admins, [this] { return now; });
        gate.emplace(
            store, *gui, [this](const HttpRequest&, const Principal&) { ++routed; return json_response(200, "{}"); },
            [] { return json_response(200, R"({"status":"up"})"); }, [this] { return now; });
    }
    HttpRequest req(std::map<std::string, std::string> headers, const std::string& client = "192.0.2.1") {
        HttpRequest r;
        r.method = "GET";
        r.path = "/api/v1/messages";
        r.headers = std::move(headers);
        r.client = client;
        return r;
    }
};

TEST_F(GateTest, EveryEndpointButHealthNeedsAKey) {
    HttpRequest health = req({});
    health.path = "/api/v1/health";
    EXPECT_EQ(gate->handle(health).status, 200);
    EXPECT_EQ(gate->handle(req({})).status, 401);
    EXPECT_EQ(gate->handle(req({{"x-api-key", key + "x"}})).status, 401);
    EXPECT_EQ(routed, 0);
    EXPECT_EQ(gate->handle(req({{"x-api-key", key}})).status, 200);
    EXPECT_EQ(gate->handle(req({{"authorization", "Bearer " + key}})).status, 200);
    EXPECT_EQ(gate->handle(req({{"authorization", "Basic " + key}})).status, 401);
    EXPECT_EQ(routed, 2);
}

TEST_F(GateTest, FailedKeysAreLimitedPerAddress) {
    for (int i = 0; i < MAX_FAILED_KEYS; ++i) EXPECT_EQ(gate->handle(req({{"x-api-key", "guess"}})).status, 401);
    const HttpResponse blocked = gate->handle(req({{"x-api-key", key}}));  // even the right key now
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.headers.at(0), (std::pair<std::string, std::string>{"Retry-After", "60"}));
    EXPECT_EQ(gate->handle(req({{"x-api-key", key}}, "192.0.2.2")).status, 200);
    now += FAILED_KEY_WINDOW;
    EXPECT_EQ(gate->handle(req({{"x-api-key", key}})).status, 200);
}

}  // namespace
}  // namespace gw::apigate
