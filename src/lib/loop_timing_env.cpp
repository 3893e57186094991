#include "lib/loop_timing_env.hpp"

#include <cstdlib>

namespace farwick {

LoopTiming loop_timing_from_env() {
  LoopTiming timing;
  if (const char* v = std::getenv("FARWICK_HEARTBEAT_INTERVAL_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0) timing.heartbeat_interval = std::chrono::milliseconds(ms);
  }
  return timing;
}

}  // namespace farwick
