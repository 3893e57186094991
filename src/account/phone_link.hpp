// The link that sets a phone up: the web app's address, with everything the app needs to reach
// the user's project in the fragment (which a browser never sends to the web server).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "state/app_config.hpp"

namespace farwick {

struct PhoneLink {
  std::string webapp_url;          // where the app is served, e.g. https://PROJECT.web.app/
  std::string api_key;             // apiKey
  std::string db_url;              // databaseURL
  std::string auth_emulator_host;  // authEmulatorHost, only for a computer that uses the local emulator
  // Further values, appended in this order (a pairing code, say).
  std::vector<std::pair<std::string, std::string>> extra;
};

// "<webapp_url>#/connect?apiKey=…&databaseURL=…[&authEmulatorHost=…][&name=value…]", every value
// percent-encoded. The web app reads it on its first run (webapp/src/config.js).
std::string phone_link_url(const PhoneLink& link);

// The link for the settings in force (the emulator host from FIREBASE_AUTH_EMULATOR_HOST). Invalid,
// saying what to do, when the settings are missing or the web app's address is not known.
Result<PhoneLink> phone_link_for(const AppConfig& config);

}  // namespace farwick
