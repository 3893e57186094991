#include "lib/update_endpoint_env.hpp"

#include <cstdlib>
#include <string>

#include "platform/log.hpp"
#include "updates/download_address.hpp"

namespace farwick {

void apply_update_endpoint_env(UpdateSettings& settings) {
  const char* endpoint = std::getenv("FARWICK_UPDATE_ENDPOINT");
  const char* key = std::getenv("FARWICK_UPDATE_PUBKEY");
  if (!endpoint && !key) return;
  if (!endpoint || !*endpoint || !key || !*key) {
    log_line("[updater] FARWICK_UPDATE_ENDPOINT and FARWICK_UPDATE_PUBKEY are taken only together; ignored");
    return;
  }
  if (!is_loopback_address(endpoint)) {
    log_line("[updater] FARWICK_UPDATE_ENDPOINT ignored: only an address on this machine is taken");
    return;
  }
  settings.endpoints = {endpoint};
  settings.pubkey_base64 = key;
}

}  // namespace farwick
