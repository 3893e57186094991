// The one shared state object of the process; every field sits behind its own async mutex.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "state/app_config.hpp"
#include "state/async_mutex.hpp"

namespace farwick {

// What the running prompt is doing, for the control page: the CLI's current step in a few words
// ("Running: npm test") and the last line of its answer so far.
struct RunProgress {
  std::string step;
  std::string last_line;
  bool operator==(const RunProgress&) const = default;
};

struct AppState {
  explicit AppState(AppConfig c) : config(std::move(c)) {}

  Guarded<std::optional<std::string>> id_token;
  Guarded<std::optional<std::string>> uid;
  Guarded<std::optional<std::string>> email;
  Guarded<std::optional<std::string>> refresh_token;
  Guarded<AppConfig> config;
  Guarded<bool> daemon_running{false};
  Guarded<bool> busy{false};
  Guarded<std::optional<RunProgress>> progress;  // while a prompt runs
};

using SharedState = std::shared_ptr<AppState>;

}  // namespace farwick
