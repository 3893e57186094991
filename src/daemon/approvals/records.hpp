// How a request and its decision are stored on the prompt's `approvals/{id}` record. Details go
// out through stored_details and decisions come in through read_decision only: with the account
// key both are sealed at their place (approvals/<id>/details, approvals/<id>/decision and
// approvals/<id>/message), so no one with only the database reads a request or decides one.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/branch_texts.hpp"
#include "daemon/approvals/decision.hpp"
#include "platform/branch_schema.hpp"
#include "platform/result.hpp"

namespace farwick {

// Where a request is: the prompt's conversation and message, and the request's id.
struct ApprovalPlace {
  std::string_view conversation;
  std::string_view message;
  std::string_view id;
};

// The value of `details` as written: sealed at its place with a key, the text as it is without.
Result<nlohmann::ordered_json> stored_details(const BranchTexts& texts, const ApprovalPlace& at,
                                              const std::string& details);

// What a person reads before deciding, each text sealed at its own place (tool, details, and a
// plan's Markdown or a question's JSON text).
struct RequestTexts {
  std::string_view kind = schema::kKindTool;
  std::string tool;
  std::string details;
  std::string body;  // the plan, or the questions as JSON text
};
// The whole approvals/<id> record as written.
Result<nlohmann::ordered_json> stored_request(const BranchTexts& texts, const ApprovalPlace& at,
                                              const RequestTexts& request);

// The value of `decision` the relay records when no decision came in time: "timeout", sealed.
Result<nlohmann::ordered_json> stored_timeout(const BranchTexts& texts, const ApprovalPlace& at);

struct ReadDecision {
  ApprovalDecision decision;
  // Not empty: the decision does not open at this request's place (plain on a computer with a
  // key, copied from another request, forged) and counts as a denial; why, for the log.
  std::string refused;
  // With an allow of a plan: the mode word that follows (opened; "" when none or unreadable). Of a
  // question: the answers as they opened, null when there are none or they do not open or parse.
  std::string then;
  nlohmann::json answers = nullptr;
};

// A person's decision on the record: "allow", or "deny" with its message; a decision that does
// not open is a denial. Nothing for no decision, the relay's own "timeout", or another word.
std::optional<ReadDecision> read_decision(const BranchTexts& texts, const ApprovalPlace& at,
                                          const schema::ApprovalEntry& entry);

}  // namespace farwick
