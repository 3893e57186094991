// Test knobs for pairing: FARWICK_PAIRING_LIFETIME_MS (an offer's lifetime, 10 minutes unless set)
// and FARWICK_PAIRING_POLL_MS (how often a waiting offer is looked at), whole positive milliseconds.
#pragma once

#include "account/pairing_flow.hpp"

namespace farwick {

PairingTiming pairing_timing_from_env();

}  // namespace farwick
