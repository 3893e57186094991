#include "updates/update_service.hpp"

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "state/async_mutex.hpp"
#include "updates/update_check.hpp"
#include "updates/update_install.hpp"

namespace farwick {

using Strand = asio::strand<Executor>;

// Scheduled checks, from start() until they end. The signal is emitted on the strand the checks
// run on, so it never races their steps.
struct Schedule {
  explicit Schedule(const Executor& ex) : strand(asio::make_strand(ex)) {}
  Strand strand;
  asio::cancellation_signal cancel;
};

struct UpdateService::State {
  State(Executor ex, std::function<UpdateSettings()> s, UpdateTiming t)
      : executor(std::move(ex)), settings(std::move(s)), timing(t) {}

  Executor executor;
  std::function<UpdateSettings()> settings;
  UpdateTiming timing;
  AsyncMutex one_at_a_time;  // held for the whole of a check

  std::mutex mu;  // guards what follows
  std::uint64_t checks_ended = 0;
  Outcome last = std::optional<std::string>{};
  std::optional<std::string> installing;  // the version whose install runs
  std::set<std::string> installed;        // versions this process put in place
  std::shared_ptr<Schedule> schedule;

  // True when the caller is to start the install of `version`: none runs and it is not in place.
  // One install at a time: a newer release found meanwhile is installed by a later check.
  bool claim_install(const std::string& version) {
    std::lock_guard lk(mu);
    if (installing || installed.contains(version)) return false;
    installing = version;
    return true;
  }
  void install_ended(const std::string& version, bool ok) {
    std::lock_guard lk(mu);
    installing.reset();
    if (ok) installed.insert(version);
  }
};

namespace {

using State = UpdateService::State;
using Outcome = UpdateService::Outcome;

Task<bool> stopped() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

Task<Outcome> check_now(std::shared_ptr<State> s, UpdateSettings settings) {
  auto found = co_await find_update(settings);
  if (!found) co_return Error{found.error()};
  if (!found.value()) co_return std::optional<std::string>{};
  FoundUpdate& update = *found.value();
  if (update.package && s->claim_install(update.version)) {
    start_install(s->executor, std::move(*update.package), settings,
                  [s, version = update.version](bool ok) { s->install_ended(version, ok); });
  }
  co_return std::optional<std::string>{std::move(update.news)};
}

Task<Outcome> shared_check(std::shared_ptr<State> s) {
  std::uint64_t seen = 0;
  {
    std::lock_guard lk(s->mu);
    seen = s->checks_ended;
  }
  auto turn = co_await s->one_at_a_time.lock();
  {
    // A check ended while this call waited its turn: it is this call's answer too.
    std::lock_guard lk(s->mu);
    if (s->checks_ended != seen) co_return s->last;
  }
  Outcome outcome = co_await check_now(s, s->settings());
  // A check cut short by a stop is nobody else's answer: a caller waiting for it checks itself.
  if (co_await stopped()) co_return outcome;
  std::lock_guard lk(s->mu);
  s->last = outcome;
  ++s->checks_ended;
  co_return outcome;
}

Task<> scheduled_checks(std::shared_ptr<State> s, bool repeat) {
  co_await asio::this_coro::throw_if_cancelled(false);  // a stop is looked at between steps
  co_await sleep_for(s->timing.first_delay);
  while (!co_await stopped()) {
    auto outcome = co_await shared_check(s);
    if (!outcome && !co_await stopped()) {
      update_log(s->settings(), "[updater] Update check failed: " + outcome.error());
    }
    if (!repeat) break;
    co_await sleep_for(s->timing.interval);
  }
}

}  // namespace

UpdateService::UpdateService(Executor executor, std::function<UpdateSettings()> settings, UpdateTiming timing)
    : state_(std::make_shared<State>(std::move(executor), std::move(settings), timing)) {}

UpdateService::~UpdateService() { stop(); }

Task<UpdateService::Outcome> UpdateService::check() { return shared_check(state_); }

void UpdateService::start(bool repeat) {
  std::lock_guard lk(state_->mu);
  if (state_->schedule) return;
  auto schedule = std::make_shared<Schedule>(state_->executor);
  // The handler holds the schedule, so its signal outlives the checks whoever stops them.
  asio::co_spawn(schedule->strand, scheduled_checks(state_, repeat),
                 asio::bind_cancellation_slot(schedule->cancel.slot(), [schedule](std::exception_ptr) {}));
  state_->schedule = std::move(schedule);
}

void UpdateService::stop() {
  std::shared_ptr<Schedule> schedule;
  {
    std::lock_guard lk(state_->mu);
    schedule = std::exchange(state_->schedule, nullptr);
  }
  if (!schedule) return;
  asio::dispatch(schedule->strand, [schedule] { schedule->cancel.emit(asio::cancellation_type::terminal); });
}

}  // namespace farwick
