// The top of daemon/: the relay service and its loops (relay_loop polling, stream_relay following
// the stream), which join the rooms below; no room includes these files.
//
// The relay service: the relay loop and the heartbeat loop as one object that a front end starts
// and that quitting stops. Stopping cancels both loops through Asio's cancellation, which also
// cancels a fetch in flight and ends a running CLI with its process group. It owns the prompt
// ledger its loops share, and the account key they seal and open with (cycle/relay_keys.hpp).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "daemon/presence/heartbeat.hpp"
#include "daemon/prompts/ledger.hpp"
#include "daemon/cycle/relay_keys.hpp"
#include "daemon/relay_loop.hpp"
#include "daemon/relay_timing.hpp"
#include "platform/async.hpp"
#include "state/app_state.hpp"

namespace farwick {

// The loops' pauses; the defaults are the program's.
struct LoopTiming {
  std::chrono::milliseconds poll_interval = kPollInterval;
  std::chrono::milliseconds heartbeat_first_delay = kHeartbeatFirstDelay;
  std::chrono::milliseconds heartbeat_interval = kHeartbeatInterval;
  // The event stream's (see RelayTiming).
  std::chrono::milliseconds stream_first_delay = RelayTiming{}.stream_first_delay;
  std::chrono::milliseconds stream_backoff_base = RelayTiming{}.stream_backoff_base;
  std::chrono::milliseconds stream_backoff_cap = RelayTiming{}.stream_backoff_cap;
  std::chrono::milliseconds stream_idle = RelayTiming{}.stream_idle;
  std::chrono::milliseconds stream_retry_while_polling = RelayTiming{}.stream_retry_while_polling;
  std::chrono::milliseconds token_renew_age = RelayTiming{}.token_renew_age;

  RelayTiming relay() const {
    return RelayTiming{poll_interval,      stream_first_delay,         stream_backoff_base, stream_backoff_cap,
                       stream_idle,        stream_retry_while_polling, token_renew_age};
  }
};

// Long enough for a stopped prompt's answer to be written on a working network.
inline constexpr std::chrono::seconds kRelayStopBound{8};

class RelayService {
 public:
  RelayService(Executor executor, SharedState state, LoopTiming timing = {}, LedgerLimits limits = {});
  // Stops the loops (blocking, bounded); the runtime must still be running.
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // Starts both loops, each on a strand of its own; does nothing while they run.
  void start();
  bool running() const;

  // Cancels both loops and waits until they have ended, at most `bound`. True when they ended;
  // after a stop the service can be started again. Loops that outlive the bound finish on
  // their own (they claim no new prompt).
  Task<bool> stop(std::chrono::milliseconds bound = kRelayStopBound);
  // The same for a thread outside the runtime (quit, signals): blocks the caller. Never call it
  // from a runtime thread: the loops may need that thread to end.
  bool stop_blocking(std::chrono::milliseconds bound = kRelayStopBound);

  // What the loops know of the prompts they handle; kept across stops and starts.
  const PromptLedger& ledger() const { return *ledger_; }

  struct Run;

 private:
  std::shared_ptr<Run> take_run();

  Executor executor_;
  SharedState state_;
  LoopTiming timing_;
  std::shared_ptr<PromptLedger> ledger_;  // shared with loops that may outlive a bounded stop
  std::shared_ptr<RelayKeys> keys_;       // likewise
  mutable std::mutex mu_;
  std::shared_ptr<Run> run_;  // the loops started last, until they are asked to stop
};

}  // namespace farwick
