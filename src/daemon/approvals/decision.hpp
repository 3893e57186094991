// A person's decision on one tool use, as the run hands it to the CLI. Apart from the broker, so
// that reading decisions from the branch needs no runtime.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace farwick {

struct ApprovalDecision {
  bool allow = false;
  std::string message;  // with a denial; empty: kApprovalDenied
  // With an allow, as approval_wire::Answer carries them to the CLI.
  nlohmann::json answers = nullptr;
  nlohmann::json updated_permissions = nullptr;
};

}  // namespace farwick
