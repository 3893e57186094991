// Child::stop scans /proc/<pid>/stat with an istream, which throws when a process ends between
// the open and the read (ESRCH); a stop is safe to repeat, so it is tried again.
#pragma once

#include <chrono>
#include <exception>
#include <optional>

#include "support/child.hpp"

namespace farwick::testing {

inline std::optional<int> stop_child(Child& child, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  for (int attempt = 0;; ++attempt) {
    try {
      return child.stop(grace);
    } catch (const std::exception&) {
      if (attempt == 5) throw;
    }
  }
}

}  // namespace farwick::testing
