// Update checks owned by the core. One check runs at a time: a caller that comes while one runs
// gets that check's answer. A release found is installed once by this process (again only after
// its install failed). A front end starts the scheduled checks: one soon after start-up whether
// or not a window is ever shown, then, for a program that runs for months, one every interval.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async.hpp"
#include "platform/result.hpp"
#include "updates/updater.hpp"

namespace farwick {

// Late enough that start-up and the window come first, early enough to be done within seconds.
inline constexpr std::chrono::milliseconds kUpdateFirstDelay{3000};
inline constexpr std::chrono::milliseconds kUpdateInterval{std::chrono::hours(24)};

struct UpdateTiming {
  std::chrono::milliseconds first_delay = kUpdateFirstDelay;  // from start() to the first check
  std::chrono::milliseconds interval = kUpdateInterval;       // between repeated checks
};

class UpdateService {
 public:
  using Outcome = Result<std::optional<std::string>>;

  // `settings` is asked before each check, so an edited relay.json counts from the next one.
  UpdateService(Executor executor, std::function<UpdateSettings()> settings, UpdateTiming timing = {});
  ~UpdateService();  // stops the scheduled checks; an install under way runs to its end
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // One check, or the answer of the one in flight: null when there is no newer release, else the
  // text front ends show after "Update available: v"; the check's error text when it failed.
  Task<Outcome> check();

  // Scheduled checks: the first after `first_delay`, then every `interval` when `repeat`. Does
  // nothing while they run. A failed scheduled check is logged; the next one tries again.
  void start(bool repeat);
  // Cancels the scheduled checks, with a check of theirs in flight.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace farwick
