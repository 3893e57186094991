/*
 * Makes a phone's set-up link in two steps: phone_link_for checks the settings and gathers them
 * into a PhoneLink, and phone_link_url writes that out as an address. A caller may add pairs to
 * `extra` in between.
 */
#include "account/phone_link.hpp"

#include <cstdlib>

#include "account/service_settings.hpp"
#include "platform/url_encode.hpp"

namespace farwick {

std::string phone_link_url(const PhoneLink& link) {
  std::string url = link.webapp_url + "#/connect?apiKey=" + percent_encode(link.api_key) +
                    "&databaseURL=" + percent_encode(link.db_url);
  if (!link.auth_emulator_host.empty()) url += "&authEmulatorHost=" + percent_encode(link.auth_emulator_host);
  for (const auto& [name, value] : link.extra) url += "&" + percent_encode(name) + "=" + percent_encode(value);
  return url;
}

Result<PhoneLink> phone_link_for(const AppConfig& config) {
  if (auto problem = service_settings_problem(config)) {
    return Error{"The Firebase project is not set up yet (" + *problem + "); run `farwick setup` first",
                 ErrorKind::Invalid};
  }
  auto webapp = webapp_url_of(config);
  if (!webapp) {
    return Error{"The web app's address is not known: run `farwick setup` and give it (the address where "
                 "`firebase deploy --only hosting` put the web app, like https://PROJECT.web.app)",
                 ErrorKind::Invalid};
  }
  // Filled by position: the empty braces stand for the emulator host, set below when the variable
  // exists, and for `extra`, which is left to the caller.
  PhoneLink link{*webapp, config.firebase_api_key, config.firebase_db_url, {}, {}};
  if (const char* emu = std::getenv("FIREBASE_AUTH_EMULATOR_HOST")) link.auth_emulator_host = emu;
  return link;
}

}  // namespace farwick
