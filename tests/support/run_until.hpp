// Runs a test's own single-threaded runtime until a condition holds, within a generous deadline.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace farwick::testing {

inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace farwick::testing
