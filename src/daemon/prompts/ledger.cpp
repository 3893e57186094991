/*
 * Tracks prompts by conversation and message key, with one mutex over all its state. Releasing a
 * prompt takes it out of the in-flight set and, if it finished, records it for a while;
 * hold_interrupted consults that record, hold does not. Cancel and change callbacks stay
 * registered as long as their RunEntry or ChangeWatch lives, and are copied under the lock but
 * called after it is dropped.
 */
#include "daemon/prompts/ledger.hpp"

#include <algorithm>

namespace farwick {

bool PromptLedger::hold(const PromptKey& key) {
  std::lock_guard lock(mutex_);
  return in_flight_.insert(key).second;
}

bool PromptLedger::hold_interrupted(const PromptKey& key) {
  std::lock_guard lock(mutex_);
  prune(Clock::now());
  if (finished_.contains(key)) return false;
  return in_flight_.insert(key).second;
}

void PromptLedger::release(const PromptKey& key, bool finished) {
  std::lock_guard lock(mutex_);
  in_flight_.erase(key);
  // Read under the lock, so finished_order_ stays sorted by time, as prune needs.
  const auto now = Clock::now();
  if (finished && finished_.insert(key).second) finished_order_.emplace_back(now, key);
  prune(now);
}

void PromptLedger::prune(Clock::time_point now) {
  // With the default limit of 1024, the 1025th finish drops the oldest; the loop stops at the
  // first entry within both limits, since later ones are younger.
  while (!finished_order_.empty() && (finished_order_.size() > limits_.finished_kept ||
                                      now - finished_order_.front().first > limits_.finished_age)) {
    finished_.erase(finished_order_.front().second);
    finished_order_.pop_front();
  }
}

PromptLedger::RunEntry::RunEntry(PromptLedger& ledger, PromptKey key, std::function<void()> cancel)
    : ledger_(ledger), key_(std::move(key)) {
  std::lock_guard lock(ledger_.mutex_);
  auto& early = ledger_.early_cancels_;
  if (auto it = std::find(early.begin(), early.end(), key_); it != early.end()) {
    // The request is used up here, so it stops one run only.
    early.erase(it);
    cancelled_early_ = true;
    return;
  }
  ledger_.running_[key_] = std::move(cancel);
}

PromptLedger::RunEntry::~RunEntry() {
  // Nothing was registered, and erasing by key could remove another entry's callback.
  if (cancelled_early_) return;
  std::lock_guard lock(ledger_.mutex_);
  ledger_.running_.erase(key_);
}

void PromptLedger::request_cancel(const PromptKey& key) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mutex_);
    if (auto it = running_.find(key); it != running_.end()) {
      cancel = it->second;
    } else {
      if (std::find(early_cancels_.begin(), early_cancels_.end(), key) != early_cancels_.end()) return;
      early_cancels_.push_back(key);
      if (early_cancels_.size() > limits_.early_cancels_kept) early_cancels_.pop_front();
      return;
    }
  }
  cancel();  // outside the lock: it may post to the run's strand
}

PromptLedger::ChangeWatch::ChangeWatch(PromptLedger& ledger, PromptKey key, std::function<void()> changed)
    : ledger_(ledger), key_(std::move(key)) {
  std::lock_guard lock(ledger_.mutex_);
  ledger_.watches_[key_] = std::move(changed);
}

PromptLedger::ChangeWatch::~ChangeWatch() {
  std::lock_guard lock(ledger_.mutex_);
  ledger_.watches_.erase(key_);
}

void PromptLedger::branch_changed(const PromptKey& key) {
  std::function<void()> changed;
  {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(key);
    if (it == watches_.end()) return;
    // The copy may be called just after its watch is destroyed, so the callback must own what it
    // touches.
    changed = it->second;
  }
  changed();
}

std::size_t PromptLedger::size() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size() + finished_order_.size() + running_.size() + early_cancels_.size();
}

}  // namespace farwick
