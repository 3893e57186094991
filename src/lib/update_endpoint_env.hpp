// A release host on this machine, for tests and demos of self-update: FARWICK_UPDATE_ENDPOINT (the
// manifest's address) together with FARWICK_UPDATE_PUBKEY (base64 of the minisign public key file
// that signs its releases). Taken only together and only for a loopback address, so a stray
// environment can never point an installation at another host or another key.
#pragma once

#include "updates/updater.hpp"

namespace farwick {

// Replaces the endpoint and the key when both variables are set and the address is loopback;
// logs why when they are set but not taken.
void apply_update_endpoint_env(UpdateSettings& settings);

}  // namespace farwick
