// The per-field mutex: waiters are suspended, not blocking, and served in request order.
#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

TEST(AsyncMutex, HandsTheLockOverInRequestOrder) {
  asio::io_context io;  // one thread: if a waiter blocked it, nothing else could run
  AsyncMutex m;
  std::vector<int> order;
  asio::co_spawn(io, [&]() -> Task<> {
    auto held = co_await m.lock();
    // Queue ten waiters while the lock is held, then release it.
    for (int i = 0; i < 10; ++i) {
      asio::co_spawn(io, [&, i]() -> Task<> {
        auto g = co_await m.lock();
        order.push_back(i);
        co_await sleep_for(std::chrono::milliseconds(1));  // hold across a suspension
      }, asio::detached);
      co_await asio::post(io, asio::use_awaitable);
    }
    order.push_back(-1);
  }, asio::detached);
  io.run();
  std::vector<int> expected{-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, GuardsAFieldAcrossThreads) {
  Guarded<long> counter{0};
  testing::run_void_task([&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> done{0};
    for (int t = 0; t < 8; ++t) {
      asio::co_spawn(ex, [&]() -> Task<> {
        for (int i = 0; i < 500; ++i) {
          auto v = co_await counter.lock();
          long seen = *v;
          co_await asio::post(ex, asio::use_awaitable);  // give another task every chance to interleave
          *v = seen + 1;
        }
        ++done;
      }, asio::detached);
    }
    while (done < 8) co_await sleep_for(std::chrono::milliseconds(2));
  }, std::chrono::seconds(60), 4);
  EXPECT_EQ(testing::run_task<long>([&] { return counter.get(); }).value_or(-1), 4000);
}

}  // namespace
}  // namespace farwick
