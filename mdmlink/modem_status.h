// The modem's status and the driver's statistics: SIM state from the
// modem's reports, signal strength and its LEDs, the rates and the
// statistics file.
#pragma once

#include <string>

namespace gw::mdmlink {

void update_sim_status(const std::string& text);
void update_signal_strength(int fd);
int toggle_gpio_pins(int rssi);
void update_rates(int minutes);
void read_statistics_file(int modem_index);
void write_statistics_file();  // async-signal-safe: the SIGUSR1 handler calls it

}  // namespace gw::mdmlink
