/*
 * Builds the pairing timing from its defaults, letting environment variables override the lifetime
 * and the poll interval.
 */
#include "lib/pairing_timing_env.hpp"

#include <cstdlib>

namespace farwick {
namespace {

void read_ms(const char* name, std::chrono::milliseconds& into) {
  const char* v = std::getenv(name);
  if (!v) return;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  // The whole value has to be a positive number: "500ms", "0" and "" leave the default.
  if (end != v && *end == '\0' && ms > 0) into = std::chrono::milliseconds(ms);
}

}  // namespace

PairingTiming pairing_timing_from_env() {
  PairingTiming timing;
  read_ms("FARWICK_PAIRING_LIFETIME_MS", timing.lifetime);
  read_ms("FARWICK_PAIRING_POLL_MS", timing.poll);
  return timing;
}

}  // namespace farwick
