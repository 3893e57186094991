// The control page's "Pair a device": at most one offer at a time, published by the tray and seen
// through on the command table's runtime while the page asks how it stands. Owned by the command
// table; an offer still open when the program ends simply expires.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "account/pairing_flow.hpp"
#include "platform/async.hpp"
#include "platform/result.hpp"
#include "state/app_state.hpp"

namespace farwick {

class PagePairing {
 public:
  // Publishes a new offer (withdrawing one still open) and starts waiting for it on `ex`:
  //   {"code", "link" (empty without the web app's address), "qrSvg", "expires" (ms since the epoch),
  //    "expiresIn" (ms)}
  Task<Result<nlohmann::ordered_json>> start(SharedState state, Executor ex, PairingTiming timing);

  // {"state": "none" | "waiting" | "paired" | "expired" | "cancelled" | "failed", "expires", "error"}
  nlohmann::ordered_json status() const;

  // Withdraws the open offer (the wait ends as "cancelled" once it is removed); nothing when none.
  void cancel();

  struct Run;

 private:
  std::shared_ptr<Run> current() const;

  mutable std::mutex mutex_;
  std::shared_ptr<Run> current_;
};

}  // namespace farwick
