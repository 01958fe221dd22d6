#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "api_http.h"
#include "api_server.h"
#include "temp_dir.h"
#include "api_store.h"
#include "tls_cert.h"

namespace gw::apigate {
namespace {

namespace fs = std::filesystem;

using gw::test::TempDir;

TEST(PercentDecoding, KeepsPlusAndRefusesBrokenEscapes) {
    struct Case { std::string in; bool ok; std::string out; };
    for (const Case& c : {Case{"Ann%20Lee", true, "Ann Lee"}, Case{"+4915", true, "+4915"}, Case{"%2b%2B", true, "++"},
                          Case{"%", false, ""}, Case{"%4", false, ""}, Case{"%zz", false, ""}, Case{"a%00b", false, ""},
                          Case{"%C3%A9", true, "\xc3\xa9"}}) {
        std::string out;
        EXPECT_EQ(percent_decode(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(QueryValues, FindsDecodesAndRefusesRepeats) {
    ApiError e;
    EXPECT_EQ(query_value("start=11&name=Ann%20Lee", "name", &e), "Ann Lee");
    EXPECT_EQ(query_value("start=11", "name", &e), std::nullopt);
    EXPECT_TRUE(e.code.empty());
    EXPECT_EQ(query_value("name&x=1", "name", &e), "");
    EXPECT_EQ(query_value("name=a&name=b", "name", &e), std::nullopt);
    EXPECT_EQ(e.code, "invalid_query");
    EXPECT_EQ(query_names("a=1&&b&c=%41"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(FailureLimiter, BlocksAnAddressAfterTooManyFailuresUntilTheWindowEnds) {
    FailureLimiter limiter(3, 60, 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(limiter.blocked_for("10.0.0.1", 100), 0);
        limiter.failed("10.0.0.1", 100);
    }
    EXPECT_EQ(limiter.blocked_for("10.0.0.1", 110), 50);
    EXPECT_EQ(limiter.blocked_for("10.0.0.2", 110), 0);  // others are not held back
    EXPECT_EQ(limiter.blocked_for("10.0.0.1", 160), 0);
    // Bounded: a flood of addresses forgets the oldest, never grows.
    limiter.failed("a", 200);
    limiter.failed("b", 200);
    limiter.failed("c", 200);
    for (int i = 0; i < 3; ++i) limiter.failed("c", 200);
    EXPECT_GT(limiter.blocked_for("c", 201), 0);
}

class StoreTest : public ::testing::Test {
protected:
    TempDir dir;
    ApiStore store;
    void SetUp() override { ASSERT_TRUE(store.open((dir.path() / "api.db").string())) << store.why(); }
};

TEST_F(StoreTest, KeysAreCheckedAgainstASaltedHashAndCanBeRevoked) {
    const auto a = store.create_key("shop", 1000);
    const auto b = store.create_key("crm", 1001);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->secret_key.rfind("gw_" + a->info.id + "_", 0), 0u);
    EXPECT_EQ(store.check_key(a->secret_key), a->info.id);
    EXPECT_EQ(store.check_key(b->secret_key), b->info.id);
    std::string forged = a->secret_key;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(store.check_key(forged), std::nullopt);
    // Another key's secret under this key's id.
    EXPECT_EQ(store.check_key("gw_" + a->info.id + b->secret_key.substr(11)), std::nullopt);
    for (const char* junk : {"", "gw_", "gw_zzzzzzzz_" "0123456789012345678901234567890123456789012", "Bearer x"})
        EXPECT_EQ(store.check_key(junk), std::nullopt) << junk;
    ASSERT_TRUE(store.revoke_key(a->info.id));
    EXPECT_EQ(store.check_key(a->secret_key), std::nullopt);
    EXPECT_EQ(store.check_key(b->secret_key), b->info.id);
    EXPECT_FALSE(store.revoke_key("00000000"));
    const auto keys = store.list_keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys[0].revoked);
    EXPECT_FALSE(keys[1].revoked);

    // The database never holds the secret.
    std::ifstream f(dir.path() / "api.db", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(a->secret_key.substr(12)), std::string::npos);
}

TEST_F(StoreTest, MessagesAreListedNewestFirstAndAnswersAreKeptPerKey) {
    for (std::uint32_t id = 1; id <= 5; ++id) ASSERT_TRUE(store.add_message({id, 100 + static_cast<long>(id), 2}, "k1"));
    const auto page = store.messages(1, 2);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].id, 4u);
    EXPECT_EQ(page[1].id, 3u);
    EXPECT_EQ(store.message_count(), 5);
    EXPECT_EQ(store.message(3)->created, 103);

    ASSERT_TRUE(store.keep_answer("k1", "retry-1", {202, R"({"id":1})", "h"}, 1000));
    EXPECT_EQ(store.answer_for("k1", "retry-1", 1001)->body, R"({"id":1})");
    EXPECT_EQ(store.answer_for("k2", "retry-1", 1001), std::nullopt);  // keys do not share answers
    EXPECT_EQ(store.answer_for("k1", "retry-1", 1000 + IDEMPOTENCY_KEEP_SECONDS + 1), std::nullopt);
}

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

TEST(SelfSignedCertificate, NamesTheHostAndItsAddressesAndKeepsTheKeyPrivate) {
    TempDir dir;
    const CertFiles files{(dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string()};
    std::string why;
    ASSERT_TRUE(make_self_signed(files, "gw-1<x>", {"gw-1", "localhost", "127.0.0.1", "::1"}, why)) << why;
    EXPECT_EQ(fs::status(files.key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string fp = certificate_fingerprint(files.cert, why);
    EXPECT_EQ(fp.size(), 32u * 3 - 1);
    ASSERT_TRUE(write_combined_pem(files, (dir.path() / "both.pem").string(), why)) << why;

    // An independent reader of the certificate.
    const std::string out = (dir.path() / "text").string();
    const std::string cmd = "openssl x509 -in " + files.cert + " -noout -text -fingerprint -sha256 > " + out + " 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no openssl here";
    std::ifstream f(out);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Subject: CN = gw-1x"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:gw-1, DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos)
        << text;
    EXPECT_NE(text.find("sha256 Fingerprint=" + fp), std::string::npos) << text;
}

}  // namespace
}  // namespace gw::apigate
