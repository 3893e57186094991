// The hosted services' three settings (Web API key, database address, web app address): their
// form, checked here without the network, and the defaults derived from the project.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/firebase_web_config.hpp"
#include "platform/result.hpp"
#include "state/app_config.hpp"

namespace farwick {

struct ServiceSettings {
  std::string api_key;
  std::string db_url;
  std::string webapp_url;  // "" : the project's Firebase Hosting address (default_webapp_url)

  bool operator==(const ServiceSettings&) const = default;
};

// The settings as typed or pasted, trimmed, with trailing slashes off the database address and a
// slash after a bare web app host. Invalid, one line per fault and each saying what to copy from
// where, when the key is empty or holds more than letters, digits, '-' and '_' (it goes into
// addresses as it is), or an address is not https:// (http:// only on this computer), the
// database address has a path, query or user name, or an address has a query or fragment.
Result<ServiceSettings> normalize_service_settings(const ServiceSettings& raw);

// From a pasted web configuration: its key and database address, and the web app's address it
// names, else the one its project serves (see default_webapp_url).
ServiceSettings service_settings_from(const FirebaseWebConfig& config);

// https://PROJECT.web.app, Firebase Hosting's address: PROJECT from the project id, else from an
// auth domain PROJECT.firebaseapp.com, else from a default database PROJECT-default-rtdb.…;
// nothing when none of them names the project.
std::optional<std::string> default_webapp_url(std::string_view project_id, std::string_view auth_domain,
                                              std::string_view db_url);

// The web app's address in force: the saved one, else the default derived from the database address.
std::optional<std::string> webapp_url_of(const AppConfig& config);

// Why the settings in force cannot be used to reach the services (missing or malformed key or
// database address), in one line that says where the console shows the value; nothing when they can.
std::optional<std::string> service_settings_problem(const AppConfig& config);

}  // namespace farwick
