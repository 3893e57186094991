#include "daemon/relay_service.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <vector>

#include "daemon/notify/notify_work.hpp"
#include "platform/log.hpp"

namespace farwick {

using Strand = asio::strand<Executor>;

// One start of the loops, until both have ended. Each loop's signal is emitted on the loop's
// own strand, so it never races the loop's steps.
struct RelayService::Run {
  explicit Run(const Executor& ex) : control(asio::make_strand(ex)), loops{Loop(ex), Loop(ex)} {}

  struct Loop {
    explicit Loop(const Executor& ex) : strand(asio::make_strand(ex)) {}
    Strand strand;
    asio::cancellation_signal cancel;
    bool ended = false;  // on the loop's strand
  };

  Strand control;  // the awaiting stops' timers live here
  Loop loops[2];

  std::mutex mu;
  std::condition_variable all_ended;
  int live = 2;
  std::vector<std::function<void()>> wake;  // the awaiting stops, woken on `control`

  void cancel() {
    for (auto& loop : loops) {
      asio::dispatch(loop.strand, [&loop] {
        if (!loop.ended) loop.cancel.emit(asio::cancellation_type::terminal);
      });
    }
  }

  bool ended() {
    std::lock_guard lk(mu);
    return live == 0;
  }

  // On the loop's strand.
  void loop_ended(Loop& loop, std::exception_ptr failure) {
    loop.ended = true;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log_line(std::string("[daemon] A relay loop ended on an error: ") + e.what());
      } catch (...) {
        log_line("[daemon] A relay loop ended on an error");
      }
    }
    std::vector<std::function<void()>> to_wake;
    {
      std::lock_guard lk(mu);
      if (--live > 0) return;
      to_wake.swap(wake);
    }
    all_ended.notify_all();
    for (auto& w : to_wake) w();
  }
};

RelayService::RelayService(Executor executor, SharedState state, LoopTiming timing, LedgerLimits limits)
    : executor_(std::move(executor)),
      state_(std::move(state)),
      timing_(timing),
      ledger_(std::make_shared<PromptLedger>(limits)),
      keys_(RelayKeys::for_settings_folder()) {}

// How long a stop lets the pushes in flight go on (an interrupted run's, most of all), and then
// waits for the cancelled rest.
constexpr std::chrono::seconds kNotificationGrace{2};

RelayService::~RelayService() { stop_blocking(); }

void RelayService::start() {
  std::lock_guard lk(mu_);
  if (run_) return;
  auto run = std::make_shared<Run>(executor_);
  auto& poll = run->loops[0];
  auto& beat = run->loops[1];
  // The handlers hold the run, so it outlives both loops whoever stops waiting for them.
  asio::co_spawn(poll.strand, relay_messages(state_, ledger_, keys_, timing_.relay()),
                 asio::bind_cancellation_slot(poll.cancel.slot(), [run, &poll](std::exception_ptr e) {
                   run->loop_ended(poll, e);
                 }));
  asio::co_spawn(beat.strand, heartbeat_loop(state_, keys_, timing_.heartbeat_first_delay, timing_.heartbeat_interval),
                 asio::bind_cancellation_slot(beat.cancel.slot(), [run, &beat](std::exception_ptr e) {
                   run->loop_ended(beat, e);
                 }));
  run_ = std::move(run);
}

bool RelayService::running() const {
  std::lock_guard lk(mu_);
  return run_ != nullptr;
}

std::shared_ptr<RelayService::Run> RelayService::take_run() {
  std::lock_guard lk(mu_);
  return std::exchange(run_, nullptr);
}

bool RelayService::stop_blocking(std::chrono::milliseconds bound) {
  auto run = take_run();
  if (!run) return true;
  run->cancel();
  std::unique_lock lk(run->mu);
  const bool ended = run->all_ended.wait_for(lk, bound, [&] { return run->live == 0; });
  lk.unlock();
  (void)finish_notification_work(kNotificationGrace, kNotificationGrace);
  return ended;
}

Task<bool> RelayService::stop(std::chrono::milliseconds bound) {
  auto run = take_run();
  if (!run) co_return true;
  run->cancel();
  // The timer is only touched on the run's control strand: armed there, cancelled there when
  // the loops end.
  auto wait_for_end = [run, bound]() -> Task<> {
    auto timer = std::make_shared<asio::steady_timer>(run->control, bound);
    {
      std::lock_guard lk(run->mu);
      if (run->live == 0) co_return;
      run->wake.push_back([run, timer] { asio::post(run->control, [timer] { timer->cancel(); }); });
    }
    auto [ec] = co_await timer->async_wait(as_tuple_awaitable);
    (void)ec;  // cancelled: the loops ended; expired: the bound passed
  };
  co_await asio::co_spawn(run->control, wait_for_end(), asio::use_awaitable);
  cancel_notification_work();
  co_return run->ended();
}

}  // namespace farwick
