// Whether a Firebase project's settings work, asked of the services themselves with requests that
// change nothing: the identity service must accept the key with password sign-in switched on, and
// the database address must answer as a Realtime Database whose rules refuse strangers.
#pragma once

#include <string>
#include <vector>

#include "account/service_settings.hpp"
#include "platform/async.hpp"

namespace farwick {

struct CheckFinding {
  enum Level { Passed, Warning, Failed };
  Level level = Passed;
  std::string text;  // one line; a warning or failure says what to do in the console
  bool no_network = false;  // failed because the service could not be reached at all
};

struct ProjectCheck {
  std::vector<CheckFinding> findings;  // the identity service's first, then the database's

  bool passed() const;                        // no Failed finding
  std::vector<std::string> texts(CheckFinding::Level level) const;
};

// A password sign-in with an address that has no account: the reply says whether the key is
// valid and password sign-in is on, and nobody is signed in or created.
Task<CheckFinding> check_identity_service(std::string api_key);

// A shallow read of the database's root without a token: "Permission denied" is a database with
// closed rules; a value is one open to anyone (a warning); anything else is no database.
Task<CheckFinding> check_database(std::string db_url);

// Both, in that order, on settings that normalize_service_settings has passed.
Task<ProjectCheck> check_project(ServiceSettings settings);

}  // namespace farwick
