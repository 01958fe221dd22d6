#include "settings.h"

#include <cstdio>
#include <cstring>

#include "parsing.h"
#include "file_handle.h"

namespace gw::settings {

std::string delivery_target_file(int target) {
    return std::string(HTTP_SERVER_CONF) + "_" + std::to_string(target);
}

std::string modem_settings_file(int modem_index) {
    return "/var/config/mdm" + std::to_string(modem_index) + "_initstrings";
}

std::string sim_pin_file(int modem_index) { return "/var/config/mdm" + std::to_string(modem_index) + "_sim_pin"; }

// Beside the settings, not under /var/run: a record that a reboot wiped
// would let each boot spend one more of the SIM's few tries.
std::string pin_rejected_file(int modem_index) {
    return "/var/config/mdm" + std::to_string(modem_index) + "_pin_rejected";
}

std::optional<std::string> read(const char* file, const char* key) {
    std::string value;
    if (read_config_value(file, key, value) != 1) return std::nullopt;
    return value;
}

std::optional<std::string> read(const Setting& setting) { return read(setting.file, setting.key); }

std::string value_or_default(const Setting& setting) {
    if (auto value = read(setting)) return *value;
    return setting.fallback ? setting.fallback : "";
}

bool equals(const Setting& setting, const char* expected) {
    auto value = read(setting);
    return value && *value == expected;
}

int international_digit_limit(const char* path) {
    FilePtr file = open_file(path, "r");
    if (!file) return 0;
    int limit = 0;
    // Lines hold at most 29 characters, as the GUI writes them.
    char line[INTERNATIONAL_LINE_MAX + 1];
    while (std::fgets(line, sizeof line, file.get())) {
        if (std::strstr(line, "int-dialing=disable")) {
            limit = 0;
            break;
        }
        if (std::strstr(line, "max-digits")) {
            if (std::sscanf(line, "max-digits=%d", &limit) != 1) limit = 0;
            break;
        }
    }
    return limit;
}

}  // namespace gw::settings
