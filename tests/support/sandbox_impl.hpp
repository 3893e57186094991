#pragma once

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
  pool.stop();
  pool.join();
  return v;
}

}  // namespace farwick::testing
