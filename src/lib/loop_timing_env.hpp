// The loops' pauses as the process environment sets them, for demos, tests and benchmarks that
// cannot wait the program's own pauses; read once at start-up. Each is a whole number of
// milliseconds above zero (anything else is ignored):
//   FARWICK_HEARTBEAT_INTERVAL_MS       the heartbeat's pause
//   FARWICK_POLL_INTERVAL_MS            the pause between polls
//   FARWICK_STREAM_FIRST_DELAY_MS       before the event stream is first opened
//   FARWICK_STREAM_BACKOFF_BASE_MS      the first pause before reopening it (doubling from there)
//   FARWICK_STREAM_BACKOFF_CAP_MS       the longest such pause
//   FARWICK_STREAM_IDLE_MS              silence after which the stream is taken for dead
//   FARWICK_STREAM_RETRY_MS             while polling, the pause before the stream is tried again
//   FARWICK_TOKEN_RENEW_AGE_MS          the age at which the relay renews its ID token
//   FARWICK_UPDATE_FIRST_DELAY_MS       from start-up to the first update check
//   FARWICK_UPDATE_INTERVAL_MS          between update checks of a program that checks repeatedly
//   FARWICK_PAIRING_LIFETIME_MS         a pairing offer's lifetime (10 minutes unless set)
//   FARWICK_PAIRING_POLL_MS             how often a waiting pairing offer is looked at
#pragma once

#include "account/pairing_flow.hpp"
#include "daemon/relay_service.hpp"
#include "updates/update_service.hpp"

namespace farwick {

LoopTiming loop_timing_from_env();
UpdateTiming update_timing_from_env();
PairingTiming pairing_timing_from_env();

}  // namespace farwick
