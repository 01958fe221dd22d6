#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "admin_auth.h"
#include "api_server.h"
#include "api_store.h"
#include "gui_assets.h"
#include "gui_session.h"

namespace gw::apigate {
namespace {

namespace fs = std::filesystem;

std::string source_file(const std::string& name) {
    std::ifstream f(std::string(GW_WEB_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> values(const HttpResponse& r, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : r.headers)
        if (n == name) out.push_back(v);
    return out;
}

class AssetGateTest : public ::testing::Test {
protected:
    fs::path dir;
    ApiStore store;
    AdminStore admins{HashCost{1, 8, 1}};
    std::optional<GuiAuth> gui;
    std::optional<Gatekeeper> gate;

    void SetUp() override {
        char tmpl[] = "/tmp/apigate-assets-test.XXXXXX";
        dir = ::mkdtemp(tmpl);
        ASSERT_TRUE(store.open((dir / "api.db").string()));
        ASSERT_TRUE(admins.open((dir / "api.db").string()));
        gui.emplace(admins, [] { return std::time_t{1000}; });
        gate.emplace(
            store, *gui, [](const HttpRequest&, const Principal&) { return json_response(200, "{}"); },
            [] { return json_response(200, R"({"status":"up"})"); }, [] { return std::time_t{1000}; });
    }
    void TearDown() override { fs::remove_all(dir); }
    HttpResponse get(const std::string& method, const std::string& path) {
        HttpRequest r;
        r.method = method;
        r.path = path;
        r.client = "192.0.2.1";
        return gate->handle(r);
    }
};

TEST_F(AssetGateTest, ServesTheEmbeddedFilesAsTheSourceHasThem) {
    struct Case { std::string path, file, type; };
    for (const Case& c : {Case{"/", "index.html", "text/html; charset=utf-8"},
                          Case{"/index.html", "index.html", "text/html; charset=utf-8"},
                          Case{"/app.js", "app.js", "text/javascript; charset=utf-8"},
                          Case{"/app.css", "app.css", "text/css; charset=utf-8"}}) {
        for (const std::string method : {"GET", "HEAD"}) {
            const HttpResponse r = get(method, c.path);
            EXPECT_EQ(r.status, 200) << method << c.path;
            EXPECT_EQ(r.content_type, c.type) << c.path;
            EXPECT_EQ(r.cache_control, "no-cache") << c.path;
            EXPECT_FALSE(r.body.empty());
            EXPECT_EQ(r.body, source_file(c.file)) << c.path;  // the server sends no body for HEAD
        }
    }
    struct Refusal { std::string method, path; int status; };
    for (const Refusal& c : {Refusal{"POST", "/", 405}, Refusal{"PUT", "/app.js", 405}, Refusal{"GET", "/app.js/", 404},
                             Refusal{"GET", "/../app.js", 404}, Refusal{"GET", "/index.htm", 404},
                             Refusal{"GET", "/favicon.ico", 404}, Refusal{"GET", "//app.js", 404},
                             Refusal{"GET", "/%61pp.js", 404}, Refusal{"GET", "/gui/", 404}, Refusal{"GET", "", 404}}) {
        const HttpResponse r = get(c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.content_type, "application/json; charset=utf-8") << c.path;
        EXPECT_EQ(r.body.rfind(R"({"error":{"code":")", 0), 0u) << c.path << r.body;
    }
}

TEST_F(AssetGateTest, EveryAnswerCarriesTheSecurityHeadersOnce) {
    const std::pair<std::string, std::string> wanted[] = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
         "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Content-Type-Options", "nosniff"},
    };
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/"}, {"GET", "/app.js"}, {"GET", "/nothing"}, {"GET", "/api/v1/health"}, {"GET", "/api/v1/messages"},
             {"GET", "/gui/session"}, {"POST", "/gui/login"}, {"GET", "/api/v1/gui/dashboard"}}) {
        const HttpResponse r = get(method, path);
        for (const auto& [name, value] : wanted)
            EXPECT_EQ(values(r, name), std::vector<std::string>{value}) << method << " " << path << " " << name;
    }
}

}  // namespace
}  // namespace gw::apigate
