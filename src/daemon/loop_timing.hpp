// The loops' pauses. The defaults are the program's; FARWICK_HEARTBEAT_INTERVAL_MS shortens the
// heartbeat pause for demos and tests that cannot wait half a minute.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "daemon/heartbeat.hpp"

namespace farwick {

inline std::chrono::milliseconds heartbeat_interval_from_env() {
  if (const char* v = std::getenv("FARWICK_HEARTBEAT_INTERVAL_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kHeartbeatInterval;
}

}  // namespace farwick
