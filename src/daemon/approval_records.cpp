/*
 * Passes approval details out unchanged and reads a decision back strictly, so an unrecognised
 * value counts as no decision.
 */
#include "daemon/approval_records.hpp"

namespace farwick {

nlohmann::ordered_json stored_details(const std::string& details) { return details; }

std::optional<ApprovalDecision> read_decision(const schema::ApprovalEntry& entry) {
  // A message stored beside an allow is dropped.
  if (entry.decision == schema::kAllow) return ApprovalDecision{true, {}};
  if (entry.decision == schema::kDeny) return ApprovalDecision{false, entry.message};
  return std::nullopt;
}

}  // namespace farwick
