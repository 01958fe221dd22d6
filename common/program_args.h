// What every program of the gateway does with its command line: --help
// and --version, and a one-line refusal of anything it does not take.
// Start-up failures are reported on one line with the failing step and
// the system's reason, and "needs root" where root would have helped.
#pragma once

#include <optional>
#include <string>

namespace gw {

// The project's version, as its build names it.
const char* program_version();

// Handles the arguments before the program does anything else. A program
// takes `operands` plain arguments; a lone "--help" prints usage on
// standard output and "--version" the name and version, both ending the
// program with status 0; an option it does not know or one argument too
// many is refused on standard error with status 2. nullopt: go on (fewer
// operands than wanted are left to the program).
std::optional<int> standard_arguments(int argc, char** argv, const char* name, const char* usage,
                                      int operands = 0);

inline constexpr int USAGE_ERROR_STATUS = 2;

// "<name>: [needs root: ]cannot <what>: <reason of err>" on standard error;
// the root hint when err is a permission error and the effective user is
// not root; without a reason (err 0) the line ends after <what>.
void report_startup_failure(const char* name, const std::string& what, int err);

}  // namespace gw
