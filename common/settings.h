// Every settings file the gateway reads, its keys and their defaults.
// Programs read settings through these names so that paths and defaults
// are written down once. Values are read when used (files are small and
// the GUI changes them at run time).
#pragma once

#include <optional>
#include <string>

namespace gw::settings {

// A key with the value its readers use when the file or line is missing.
struct Setting {
    const char* file;
    const char* key;
    const char* fallback;  // nullptr: no default value, callers decide
};

// /var/config/general_conf
inline constexpr const char* GENERAL_CONF = "/var/config/general_conf";
inline constexpr Setting LOG_LEVEL{GENERAL_CONF, "log_level", "3"};
inline constexpr int DEFAULT_LOG_LEVEL = 3;
// The modem driver msghub starts (argument 0 is this path too).
inline constexpr Setting DRIVER_PROGRAM{GENERAL_CONF, "driver-program", "/bin/mdmlink"};
// The delivery client msghub starts without a shell; missing: the stated
// shell command starts /bin/postrelay.
inline constexpr Setting POSTRELAY_PROGRAM{GENERAL_CONF, "postrelay-program", nullptr};

// /var/config/api.conf
inline constexpr const char* API_CONF = "/var/config/api.conf";
inline constexpr Setting PDU_STATUS{API_CONF, "pdu-status", ""};            // "enable": PDU mode
inline constexpr Setting PDU_COMBINESEND{API_CONF, "pdu-combinesend", ""};  // "enable": one concatenated message
inline constexpr Setting SEVENBIT_CHARSET{API_CONF, "sevenbit-charset", ""};  // "3gpp": GSM tables
inline constexpr Setting LAST_DONE{API_CONF, "last-done", nullptr};
inline constexpr Setting SEND_PACE{API_CONF, "send-pace", ""};  // "answers": exchanges end on the answer
inline constexpr Setting DELIVERY_REPORTS{API_CONF, "delivery-reports", ""};  // "enable": status reports asked for and matched
inline constexpr Setting DELIVERY_REPORT_TIMEOUT{API_CONF, "delivery-report-timeout", "1440"};  // minutes without a report: "sent, no report"
inline constexpr Setting DELIVERY_REPORT_PUSH{API_CONF, "delivery-report-push", ""};  // "enable": outcomes pushed with the push delivery
inline constexpr const char* ENABLE = "enable";
inline constexpr const char* DISABLE = "disable";
inline constexpr const char* CHARSET_3GPP = "3gpp";
inline constexpr const char* PACE_ANSWERS = "answers";
inline constexpr Setting RECV_JOIN{API_CONF, "recv-join", ""};  // "enable": parts of a long message joined
inline constexpr Setting RECV_JOIN_TIMEOUT{API_CONF, "recv-join-timeout", "20"};  // minutes an incomplete set waits

// /var/config/http_server_conf: delivery of received messages
inline constexpr const char* HTTP_SERVER_CONF = "/var/config/http_server_conf";
inline constexpr Setting DELIVERY_STATUS{HTTP_SERVER_CONF, "status", nullptr};  // missing is its own state
inline constexpr Setting DELIVERY_PROTOCOL{HTTP_SERVER_CONF, "protocol", "1"};  // 1 HTTP, 0 TCP
inline constexpr Setting DELIVERY_TIMEOUT{HTTP_SERVER_CONF, "timeout", nullptr};  // no timer
inline constexpr int PROTOCOL_TCP = 0;
inline constexpr int PROTOCOL_HTTP = 1;
inline constexpr int MIN_DELIVERY_TIMER_SECONDS = 30;

// Delivery target file "<http_server_conf>_<n>"; the appliance has target 1.
inline constexpr int DELIVERY_TARGET = 1;
std::string delivery_target_file(int target = DELIVERY_TARGET);
inline constexpr const char* TARGET_HOSTNAME = "hostname";          // default empty
inline constexpr const char* TARGET_PORT = "port";                  // default "80"
inline constexpr const char* TARGET_DEFAULT_PAGE = "default-page";  // default empty
inline constexpr const char* TARGET_AUTHENTICATION = "authentication";  // default 0
inline constexpr const char* TARGET_USERNAME = "username";
inline constexpr const char* TARGET_PASSWORD = "password";
inline constexpr const char* TARGET_SEND_ENC = "send-enc";          // default 0
inline constexpr const char* TARGET_SEND_MSGINDEX = "send_msgindex";  // default 0
inline constexpr const char* TARGET_MAX_MSGS = "max_msgs";          // default 1; <= 0 no limit
inline constexpr const char* DEFAULT_TARGET_PORT = "80";
// Encrypted delivery, off unless "tls=enable".
inline constexpr const char* TARGET_TLS = "tls";                    // "enable" turns TLS on
inline constexpr const char* TARGET_TLS_CA_FILE = "tls-ca-file";    // PEM bundle of trusted CAs
inline constexpr const char* TARGET_TLS_VERIFY = "tls-verify";      // "disable": no certificate check
inline constexpr const char* DEFAULT_TLS_TARGET_PORT = "443";
inline constexpr const char* DEFAULT_TLS_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr int DEFAULT_MAX_MSGS = 1;
inline constexpr int MAX_CREDENTIAL_LENGTH = 99;

// Modem settings file "/var/config/mdm%d_initstrings", by modem index
// (0 for the first modem).
std::string modem_settings_file(int modem_index);
inline constexpr const char* INITSTRING_MARK = "initstring";  // scanned line by line
inline constexpr const char* MODEM_SIM_NUMBER = "sim_number";
inline constexpr const char* MODEM_STATUS = "status";  // "enable": restart the driver when it ends
inline constexpr const char* MODEM_DEVICE = "device";  // the modem's serial device
inline constexpr const char* DEFAULT_MODEM_DEVICE = "/dev/ttyS0";
// "standard": any 27.005/27.007 modem (no vendor commands, readiness from
// "AT+CPIN?" and "AT+CREG?"); missing or anything else: the appliance's modem.
inline constexpr const char* MODEM_PROFILE = "modem-profile";
inline constexpr const char* PROFILE_STANDARD = "standard";
// "enable": the user's init-string lines replace the built-in init list.
inline constexpr const char* INIT_REPLACE = "init-replace";
// SIM PIN of a modem: its own file with one line "pin=NNNN", used only when
// neither group nor others may read or write it. The rejected-PIN record
// keeps a digest of the file a modem refused, never the PIN.
std::string sim_pin_file(int modem_index);
inline constexpr const char* SIM_PIN_KEY = "pin";
std::string pin_rejected_file(int modem_index);
inline constexpr const char* CSCS_PCCP437 = "AT+CSCS=\"PCCP437\"";
inline constexpr const char* CSCS_GSM = "AT+CSCS=\"GSM\"";
inline constexpr const char* CSCS_HEX = "AT+CSCS=\"HEX\"";

// /var/config/international_dialing: scanned line by line for a text.
inline constexpr const char* INTERNATIONAL_DIALING = "/var/config/international_dialing";
inline constexpr const char* INT_DIALING_PREFIX = "int-dialing=";
inline constexpr const char* MAX_DIGITS_PREFIX = "max-digits=";
inline constexpr int INTERNATIONAL_LINE_MAX = 29;

// Files read by one module each.
inline constexpr Setting MUNG_INCOMING_PLUS{"/var/config/mung.conf", "mung_incoming_sms_plus", nullptr};
inline constexpr const char* VERSION_FILE = "/var/config/version";
inline constexpr const char* VERSION_LINE = "Version :";
inline constexpr const char* HTTP_TIMEOUT_FILE = "/var/config/httptimeout";
inline constexpr const char* CSV_EXPORT_HTTP_TIMEOUT = "3600";
inline constexpr const char* TRIGGER_BROADCAST_FILE = "/var/config/trigger_broadcast";
inline constexpr const char* TRIGGER_CTRL_FILE = "/var/config/trigger_ctrl";
inline constexpr const char* PRECONF_SMS_FILE = "/var/config/preconf_sms";
inline constexpr const char* AUTHENTICATE_LIST_FILE = "/var/config/authenticate_list";
inline constexpr const char* AUTH_LIST_DAT = "/var/config/auth_list.dat";

// The value of a key, or nullopt when the file or the line is missing.
std::optional<std::string> read(const char* file, const char* key);
std::optional<std::string> read(const Setting& setting);

// The value, or the setting's default when missing (empty when it has none).
std::string value_or_default(const Setting& setting);

// Exact comparison: "enable" followed by a carriage return is not "enable".
bool equals(const Setting& setting, const char* expected);

// The destination digit limit from the international dialling file:
// 0 (no limit) unless the file enables it and names max-digits.
int international_digit_limit(const char* path = INTERNATIONAL_DIALING);

}  // namespace gw::settings
