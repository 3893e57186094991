// The one asynchronous runtime: standalone Asio with C++20 coroutines.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>

namespace farwick {

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// Suspends the calling coroutine for the given time without blocking its thread.
inline Task<> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(as_tuple_awaitable);
  (void)ec;  // a cancelled wait just ends early
}

}  // namespace farwick
