// What a person's decision on a plan or a question tells the CLI: the mode a run goes on in after
// its plan is approved, and the answers to its questions. Tool uses pass as decided.
#pragma once

#include "daemon/approvals/broker.hpp"
#include "daemon/approvals/records.hpp"
#include "state/run_mode.hpp"

namespace farwick {

// Told to the model when the answers to its questions cannot be read.
inline constexpr std::string_view kUnreadableAnswers = "The answers from the remote client could not be read.";

// The mode an approved plan goes on in: "accept-edits" is Accept edits, anything else Ask; never
// looser than `limit`.
RunMode mode_after_plan(std::string_view then, RunMode limit);

// The decision handed to the run. An allowed plan carries a setMode to mode_after_plan; allowed
// questions carry the answers given for the request's own questions (text values only), and are
// denied with kUnreadableAnswers when none remain. Denials pass as they are.
ApprovalDecision shaped_decision(const ApprovalRequest& request, const ReadDecision& read, RunMode limit);

}  // namespace farwick
