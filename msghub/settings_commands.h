// The GUI's settings and device commands: modem reset, job cancel, the
// delivery timer and switch (with the start and stop of the delivery
// client), the international dialling limit and the signal command. They
// act on the server's state, so they live beside it; the command parser
// reaches them through GuiDeviceCommands.
#pragma once

#include <string>
#include <string_view>

#include "Parse_Cgi.h"
#include "msghub.h"

namespace gw::msghub {

inline constexpr const char* POSTRELAY_START_COMMAND = "(/bin/postrelay >/dev/null 2>&1) &";
inline constexpr const char* POSTRELAY_STOP_COMMAND = "killall -TERM postrelay";
inline constexpr const char* POSTRELAY_SOCKET = "/var/run/UNIXSOCKETHTTP";
inline constexpr const char* API_STATS_CLEANUP_FORMAT = "api_stats_cleanup %d &";
inline constexpr int SIGNAL_LISTENER_PORT = 32000;
inline constexpr int POSTRELAY_START_DELAY = 2;  // seconds after telling the inbox
inline constexpr int INBOX_NONPOLLING_SWITCH = 4;  // typed message to the inbox
// The driver's command word for a new signal-strength command.
inline constexpr const char* SIGNAL_COMMAND_PREFIX = "cmd signal_strength_cmd ";
inline constexpr const char* RESET_MODEM_COMMAND = "cmd reset_modem";
inline constexpr const char* INTERNATIONAL_COMMAND_PREFIX = "cmd set_international_num_dial ";

class HubDeviceCommands final : public GuiDeviceCommands {
public:
    explicit HubDeviceCommands(HubState& hub) : hub_(hub) {}
    std::string modem_reset(std::string_view rest) override;
    std::string jobs_cancel(std::string_view rest) override;
    std::string set_sms_http(std::string_view rest, const std::string& result_text) override;
    std::string get_international(const std::string& field) override;
    std::string add_international(const std::string& field, const std::string& value) override;
    std::string add_modem(std::string_view rest) override;

private:
    HubState& hub_;
};

// The delivery client's timer message ("set-sms-timer  T^|^" with its NUL).
void sendmessagetopostrelay(HubState& hub, std::string_view timer);

// One GUI command against the server's book, trigger files and settings.
std::string hub_gui_command(HubState& hub, std::string_view payload);

}  // namespace gw::msghub
