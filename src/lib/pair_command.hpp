// `farwick pair` on the terminal: offers the account key to a new device under a one-time code
// (shown as text, QR code and link) and waits until a device took it or it expired. `farwick pair
// CODE` takes such an offer made elsewhere. Both sign in from the saved session and work beside a
// running relay.
#pragma once

#include <string>
#include <vector>

#include "state/app_state.hpp"

namespace farwick {

// The exit status: 0 paired, 1 nobody paired in time (or refused, or failed: the reason on
// stderr), 2 a usage mistake, 130 withdrawn with Ctrl-C.
int run_pair_command(SharedState state, const std::vector<std::string>& args);

}  // namespace farwick
