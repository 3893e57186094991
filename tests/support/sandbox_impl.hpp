#pragma once

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <future>

namespace farwick::testing {

template <class T>
std::optional<T> run_task(std::function<Task<T>()> make, std::chrono::seconds deadline, unsigned threads) {
  asio::thread_pool pool(threads);
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(pool, [&]() -> Task<> { done.set_value(co_await make()); }, asio::detached);
  if (fut.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    pool.stop();
    pool.join();
    return std::nullopt;
  }
  T v = fut.get();
  // Joined without stopping first: a handler still finishing on another pool's thread (an awaited
  // co_spawn there) may hold work on this pool, and stopping now would let it touch the pool after
  // it is gone. Bounded, in case a task left work behind.
  std::atomic<bool> joined{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 100 && !joined; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!joined) pool.stop();
  });
  pool.join();
  joined = true;
  watchdog.join();
  return v;
}

}  // namespace farwick::testing
