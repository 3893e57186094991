// A person's decision on one tool use, as the run hands it to the CLI. Apart from the broker, so
// that reading decisions from the branch needs no runtime.
#pragma once

#include <string>

namespace farwick {

struct ApprovalDecision {
  bool allow = false;
  std::string message;  // with a denial; empty: kApprovalDenied
};

}  // namespace farwick
