#include "daemon/sessions/terminal_use.hpp"

namespace farwick::sessions {

// Other processes' folders are not readable without entitlements here: the transcript's last
// change decides instead.
std::optional<std::vector<CliProcess>> foreign_cli_processes() { return std::nullopt; }

}  // namespace farwick::sessions
