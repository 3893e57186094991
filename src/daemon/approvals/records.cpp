#include "daemon/approvals/records.hpp"

#include "platform/text.hpp"

namespace farwick {

Result<nlohmann::ordered_json> stored_details(const BranchTexts& texts, const ApprovalPlace& at,
                                              const std::string& details) {
  auto sealed = texts.seal(at.conversation, at.message, text_field::approval_details(at.id), utf8_lossy(details));
  if (!sealed) return sealed.failure();
  return nlohmann::ordered_json(std::move(*sealed));
}

Result<nlohmann::ordered_json> stored_timeout(const BranchTexts& texts, const ApprovalPlace& at) {
  auto sealed = texts.seal(at.conversation, at.message, text_field::approval_decision(at.id), schema::kTimedOut);
  if (!sealed) return sealed.failure();
  return nlohmann::ordered_json(std::move(*sealed));
}

std::optional<ReadDecision> read_decision(const BranchTexts& texts, const ApprovalPlace& at,
                                          const schema::ApprovalEntry& entry) {
  if (entry.decision.empty()) return std::nullopt;
  auto word = texts.open(at.conversation, at.message, text_field::approval_decision(at.id), entry.decision);
  if (!word) {
    const char* why = word.kind() == ErrorKind::NotEncrypted ? "it is not end-to-end encrypted"
                                                             : "it does not open at this request's place";
    return ReadDecision{ApprovalDecision{false, {}}, std::string("a decision counted as a denial: ") + why};
  }
  if (*word == schema::kAllow) return ReadDecision{ApprovalDecision{true, {}}, {}};
  if (*word != schema::kDeny) return std::nullopt;
  std::string message;
  if (!entry.message.empty()) {
    // A message that does not open is left out: the model is told the plain denial.
    auto opened = texts.open(at.conversation, at.message, text_field::approval_message(at.id), entry.message);
    if (opened) message = std::move(*opened);
  }
  return ReadDecision{ApprovalDecision{false, std::move(message)}, {}};
}

}  // namespace farwick
