// How a request and its decision are stored on the prompt's `approvals/{id}` record. Details go
// out through stored_details and decisions come in through read_decision only, so that sealing
// them for the branch changes these two functions and nothing else.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "daemon/approval_broker.hpp"
#include "platform/branch_schema.hpp"

namespace farwick {

// The value of `details` as written: the text as it is, for now.
nlohmann::ordered_json stored_details(const std::string& details);

// A person's decision on the record: "allow", or "deny" with its message; nothing for no decision,
// the relay's own "timeout", or anything else.
std::optional<ApprovalDecision> read_decision(const schema::ApprovalEntry& entry);

}  // namespace farwick
