// The loops' pauses as the process environment sets them: FARWICK_HEARTBEAT_INTERVAL_MS shortens
// the heartbeat pause for demos and tests that cannot wait half a minute. Read once at start-up.
#pragma once

#include "daemon/relay_service.hpp"

namespace farwick {

LoopTiming loop_timing_from_env();

}  // namespace farwick
