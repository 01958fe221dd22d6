// The web GUI's files, compiled into the program (web/), and the security
// headers every answer carries.
#pragma once

#include <string_view>
#include <utility>

#include "api_http.h"

namespace gw::apigate {

inline constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Content-Security-Policy, X-Frame-Options, Referrer-Policy,
// X-Content-Type-Options.
void add_security_headers(HttpResponse& response);

struct GuiFile {
    std::string_view path;  // as requested: "/app.js"
    std::string_view content_type;
    std::string_view body;
};

// The embedded file for a request path ("/" is the page), or nullptr.
const GuiFile* gui_file(std::string_view path);
// GET or HEAD of a file; 404 or 405 in JSON otherwise.
HttpResponse gui_file_response(const HttpRequest& request);

}  // namespace gw::apigate
