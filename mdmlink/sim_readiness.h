// The standard profile's readiness: the SIM (and its PIN) and the network
// asked for instead of waiting for a vendor's ready report.
#pragma once

namespace gw::mdmlink {

// The SIM or the network not ready (any more). Logs the change "<why>.
// Disabling the modem." once; status is the SIM status text.
void standard_sim_unready(const char* why, const char* status);
// One readiness check ("AT+CPIN?", the PIN if asked for,
// "AT+CREG?"/"AT+CEREG?"); 1 when ready (the modem is then enabled).
int poll_sim_readiness(int fd);
// The initialisation's wait: asks until ready, at most as long as the
// ready report is waited for.
void wait_until_ready(int fd);
// A modem that falls silent is restarting (or gone).
void check_modem_answers(int fd);

}  // namespace gw::mdmlink
