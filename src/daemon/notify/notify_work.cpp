/*
 * Tracks detached tasks in one process-wide list, so that a stop can wait for them or cancel them.
 * Spawning lists an entry, and the task's completion handler takes it off and wakes the waiter.
 * One mutex guards the list, while cancelling only posts to each entry's strand.
 */
#include "daemon/notify/notify_work.hpp"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

namespace farwick {
namespace {

struct Entry {
  explicit Entry(Executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
};

struct Work {
  std::mutex mu;
  std::condition_variable ended;
  std::list<std::shared_ptr<Entry>> live;
};

Work& work() {
  static Work* w = new Work;  // never destroyed: detached work may end during exit
  return *w;
}

}  // namespace

void spawn_notification_work(Executor executor, Task<> task) {
  auto entry = std::make_shared<Entry>(executor);
  {
    std::lock_guard lock(work().mu);
    // Listed before the spawn: a task that ended first would find nothing to remove, and its entry
    // would stay for good.
    work().live.push_back(entry);
  }
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(entry->signal.slot(), [entry](std::exception_ptr) {
                   std::lock_guard lock(work().mu);
                   work().live.remove(entry);
                   work().ended.notify_all();
                 }));
}

void cancel_notification_work() {
  std::lock_guard lock(work().mu);
  for (auto& entry : work().live) {
    // The captured entry keeps the signal alive until the post runs, even if the task has ended by
    // then.
    asio::post(entry->strand, [entry] { entry->signal.emit(asio::cancellation_type::terminal); });
  }
}

bool finish_notification_work(std::chrono::milliseconds grace, std::chrono::milliseconds bound) {
  {
    std::unique_lock lock(work().mu);
    if (work().ended.wait_for(lock, grace, [] { return work().live.empty(); })) return true;
  }
  // Again and again: work a cancelled sender was starting meanwhile is cancelled in the next round.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Called before the lock is taken, as it locks the same non-recursive mutex.
    cancel_notification_work();
    std::unique_lock lock(work().mu);
    if (work().ended.wait_for(lock, std::chrono::milliseconds(50), [] { return work().live.empty(); })) return true;
    // Checked after the wait, so even a zero bound gets one round; 120 ms ends with the third,
    // near 150 ms.
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace farwick
