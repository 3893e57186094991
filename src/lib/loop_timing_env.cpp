/*
 * Builds each timing struct with its own defaults and lets environment variables replace single
 * fields, so an unset variable leaves its default standing.
 */
#include "lib/loop_timing_env.hpp"

#include <cstdlib>

namespace farwick {
namespace {

// Writes to `into` only when the whole text is a number above zero. "250" sets 250 ms; "250ms"
// stops at the "m", "" has no digits and "0" is not positive, so those three leave the default.
void read_ms(const char* name, std::chrono::milliseconds& into) {
  const char* v = std::getenv(name);
  if (!v) return;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  if (end != v && *end == '\0' && ms > 0) into = std::chrono::milliseconds(ms);
}

}  // namespace

LoopTiming loop_timing_from_env() {
  LoopTiming timing;
  read_ms("FARWICK_HEARTBEAT_INTERVAL_MS", timing.heartbeat_interval);
  read_ms("FARWICK_POLL_INTERVAL_MS", timing.poll_interval);
  read_ms("FARWICK_STREAM_FIRST_DELAY_MS", timing.stream_first_delay);
  read_ms("FARWICK_STREAM_BACKOFF_BASE_MS", timing.stream_backoff_base);
  read_ms("FARWICK_STREAM_BACKOFF_CAP_MS", timing.stream_backoff_cap);
  read_ms("FARWICK_STREAM_IDLE_MS", timing.stream_idle);
  read_ms("FARWICK_STREAM_RETRY_MS", timing.stream_retry_while_polling);
  read_ms("FARWICK_TOKEN_RENEW_AGE_MS", timing.token_renew_age);
  return timing;
}

UpdateTiming update_timing_from_env() {
  UpdateTiming timing;
  read_ms("FARWICK_UPDATE_FIRST_DELAY_MS", timing.first_delay);
  read_ms("FARWICK_UPDATE_INTERVAL_MS", timing.interval);
  return timing;
}

PairingTiming pairing_timing_from_env() {
  PairingTiming timing;
  read_ms("FARWICK_PAIRING_LIFETIME_MS", timing.lifetime);
  read_ms("FARWICK_PAIRING_POLL_MS", timing.poll);
  return timing;
}

}  // namespace farwick
