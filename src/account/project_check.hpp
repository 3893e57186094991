// Whether a Firebase project's settings work, asked of the services themselves with requests that
// leave nothing behind: the identity service must accept the key with password sign-in switched
// on, strangers should not be able to create accounts, and the database address must answer as a
// Realtime Database whose rules refuse strangers.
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
  bool sign_up_open = false;  // anyone can create an account in the project (a warning)
};

struct ProjectCheck {
  std::vector<CheckFinding> findings;  // the identity service's first (sign-in, sign-up), then the database's

  bool passed() const;                        // no Failed finding
  bool sign_up_open() const;
  std::vector<std::string> texts(CheckFinding::Level level) const;
};

// A password sign-in with an address that has no account: the reply says whether the key is
// valid and password sign-in is on, and nobody is signed in or created.
Task<CheckFinding> check_identity_service(std::string api_key);

// Where sign-up is switched off in the console, by its own names.
inline constexpr const char* kCloseSignUpSteps =
    "in the Firebase console open Build → Authentication → Settings → User actions, untick Enable create "
    "(sign-up) and press Save";

// Whether anyone with the Web API key (which is public: it is in the web app) can create an
// account: a sign-up with a throw-away address, whose account is deleted at once when it is made.
// Open sign-up is a warning that, once the owner's account exists (`owner_signed_up`), says how to
// close it; before that, to close it once the owner's account is made.
Task<CheckFinding> check_sign_up(std::string api_key, bool owner_signed_up);

// A shallow read of the database's root without a token: "Permission denied" is a database with
// closed rules; a value is one open to anyone (a warning); anything else is no database.
Task<CheckFinding> check_database(std::string db_url);

// All three, in that order, on settings that normalize_service_settings has passed; sign-up only
// when the key works.
Task<ProjectCheck> check_project(ServiceSettings settings, bool owner_signed_up);

}  // namespace farwick
