// What the relay knows of the prompts it handles: the ones in flight here (from before their
// claim until their done mark), the ones it finished recently, and how to cancel a running one.
// One ledger per relay service, shared by its loops; thread-safe. Finished prompts are kept so
// that the recovery of interrupted runs never answers one a second time when its done mark was
// lost; they are forgotten by age or count, so a relay that runs for months stays small.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace farwick {

struct PromptKey {
  std::string conversation;
  std::string message;
  auto operator<=>(const PromptKey&) const = default;
};

struct LedgerLimits {
  std::size_t finished_kept = 1024;
  std::chrono::steady_clock::duration finished_age = std::chrono::hours(24);
  std::size_t early_cancels_kept = 64;  // cancels asked for before their run started
};

class PromptLedger {
 public:
  explicit PromptLedger(LedgerLimits limits = {}) : limits_(limits) {}
  PromptLedger(const PromptLedger&) = delete;
  PromptLedger& operator=(const PromptLedger&) = delete;

  // Takes the prompt for this process; false when it is in flight here already.
  bool hold(const PromptKey& key);
  // The same for the recovery of an interrupted run: also false for a prompt finished here.
  bool hold_interrupted(const PromptKey& key);
  void release(const PromptKey& key, bool finished);

  // A run in progress, reachable by request_cancel while the entry lives.
  class RunEntry {
   public:
    RunEntry(PromptLedger& ledger, PromptKey key, std::function<void()> cancel);
    ~RunEntry();
    RunEntry(const RunEntry&) = delete;
    RunEntry& operator=(const RunEntry&) = delete;
    // A cancel came before the run started: the run must not start (and is not registered).
    bool cancelled_early() const { return cancelled_early_; }

   private:
    PromptLedger& ledger_;
    PromptKey key_;
    bool cancelled_early_ = false;
  };

  // Asks the run of this prompt to stop, from any thread: its cancel function is called. When no
  // run of it has started yet the request is kept (the latest few) for the run to find.
  void request_cancel(const PromptKey& key);

  // While it lives, `changed` is called (from any thread) for each branch_changed of the prompt:
  // a run waiting for something written in the branch reads it at once instead of at its next look.
  class ChangeWatch {
   public:
    ChangeWatch(PromptLedger& ledger, PromptKey key, std::function<void()> changed);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

   private:
    PromptLedger& ledger_;
    PromptKey key_;
  };

  // The branch changed while this prompt runs (the event stream tells).
  void branch_changed(const PromptKey& key);

  // Entries held of every kind: what a test watches to see the ledger stay bounded.
  std::size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  void prune(Clock::time_point now);  // with mutex_ held

  LedgerLimits limits_;
  mutable std::mutex mutex_;
  std::set<PromptKey> in_flight_;
  std::set<PromptKey> finished_;
  std::deque<std::pair<Clock::time_point, PromptKey>> finished_order_;  // oldest first
  std::map<PromptKey, std::function<void()>> running_;
  std::deque<PromptKey> early_cancels_;
  std::map<PromptKey, std::function<void()>> watches_;
};

}  // namespace farwick
