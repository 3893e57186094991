// Setting up the user's own Firebase project: the settings are checked against the services and
// only then saved, for this run and in config.json.
#pragma once

#include <string>
#include <vector>

#include "account/project_check.hpp"
#include "account/service_settings.hpp"
#include "platform/async.hpp"
#include "platform/result.hpp"
#include "state/app_state.hpp"

namespace farwick {

struct SetupOutcome {
  ServiceSettings settings;  // as saved (normalized)
  ProjectCheck check;
  bool saved = false;        // config.json and the settings in force were replaced
  std::string save_error;    // why it was not, when the check passed
};

// Normalizes `wanted`, checks it (check_project) and, when nothing failed, writes config.json
// owner-only with the other settings kept and puts the new values in force. Invalid (the faults
// of normalize_service_settings) before any request; otherwise the outcome, saved or not.
// Nothing is written unless the check passed.
Task<Result<SetupOutcome>> set_up_service(SharedState state, ServiceSettings wanted);

}  // namespace farwick
