// How the relay's loops meet a stop: the relay service cancels each loop through the cancellation
// slot of its coroutine; the loops look at that between their steps, and shield the writes that
// must not be cut short.
#pragma once

#include "platform/async.hpp"

namespace farwick {

// True once the running loop has been asked to stop.
inline Task<bool> stop_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Runs `task` out of the stop's reach (a coroutine of its own with no cancellation slot): an
// answer once produced is written in full. The caller still sees the stop afterwards.
inline Task<> shielded(Task<> task) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::co_spawn(executor, std::move(task),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace farwick
