// The settings the GUI shows and changes: read from the settings files;
// changed through msghub's settings commands where one exists (the push
// switch, the delivery timer) and else by rewriting the key's line.
// Passwords and the PIN are written, never read back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api_http.h"

namespace gw::apigate {

// Sends one GUI command (under the backend lock); the reply or nullopt.
using HubAsk = std::function<std::optional<std::string>(const std::string& command)>;

inline constexpr std::size_t MAX_SETTING_TEXT = 99;  // the delivery client's buffers hold 100 bytes
inline constexpr int MAX_DELIVERY_INTERVAL = 86400;

std::string settings_json(const std::string& root);

// section: "delivery", "modem", "sending" or "log"; body: a JSON object of
// the fields to change (others stay). Everything is checked before
// anything is written; the answer is the settings as they now are.
HttpResponse put_settings(const std::string& root, std::string_view section, std::string_view body,
                          const HubAsk& ask);

// Checks of single values; nullopt when good.
std::optional<ApiError> validate_hostname(std::string_view host, std::string_view field = "hostname");
std::optional<ApiError> validate_page(std::string_view page, std::string_view field = "page");
std::optional<ApiError> validate_device(std::string_view device, std::string_view field = "device");

}  // namespace gw::apigate
