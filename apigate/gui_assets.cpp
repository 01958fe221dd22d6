#include "gui_assets.h"

#include <array>
#include <cstddef>

namespace gw::apigate {

namespace embedded {
// Written by the build from web/ (cmake/embed-file.cmake).
extern const unsigned char index_html[];
extern const std::size_t index_html_size;
extern const unsigned char app_js[];
extern const std::size_t app_js_size;
extern const unsigned char app_css[];
extern const std::size_t app_css_size;
}  // namespace embedded

namespace {

std::string_view bytes(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

const std::array<GuiFile, 4>& files() {
    static const std::array<GuiFile, 4> table = {{
        {"/", "text/html; charset=utf-8", bytes(embedded::index_html, embedded::index_html_size)},
        {"/index.html", "text/html; charset=utf-8", bytes(embedded::index_html, embedded::index_html_size)},
        {"/app.js", "text/javascript; charset=utf-8", bytes(embedded::app_js, embedded::app_js_size)},
        {"/app.css", "text/css; charset=utf-8", bytes(embedded::app_css, embedded::app_css_size)},
    }};
    return table;
}

}  // namespace

void add_security_headers(HttpResponse& response) {
    response.headers.emplace_back("Content-Security-Policy", CONTENT_SECURITY_POLICY);
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

const GuiFile* gui_file(std::string_view path) {
    for (const GuiFile& f : files())
        if (f.path == path) return &f;
    return nullptr;
}

HttpResponse gui_file_response(const HttpRequest& request) {
    const GuiFile* f = gui_file(request.path);
    if (!f) return error_response({404, "not_found", "no such page"});
    if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse r = error_response({405, "method_not_allowed", "use GET"});
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    HttpResponse r;
    r.status = 200;
    r.content_type = std::string(f->content_type);
    r.cache_control = "no-cache";
    r.body = std::string(f->body);
    return r;
}

}  // namespace gw::apigate
