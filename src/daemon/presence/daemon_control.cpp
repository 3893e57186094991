/*
 * Switches the daemon through one flag in AppState and derives the status word from it.
 */
#include "daemon/presence/daemon_control.hpp"

namespace farwick {

Task<> start_daemon(AppState& state) { co_await state.daemon_running.set(true); }

Task<> stop_daemon(AppState& state) { co_await state.daemon_running.set(false); }

Task<std::string> get_status(AppState& state) {
  const bool running = co_await state.daemon_running.get();
  const bool signed_in = (co_await state.id_token.get()).has_value();
  // A missing token outranks the switch: a running daemon still reads "disconnected".
  if (!signed_in) co_return "disconnected";
  co_return running ? "connected" : "authenticated";
}

}  // namespace farwick
