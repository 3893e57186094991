/*
 * Seals a request's texts into the values of its record and opens the decision that comes back.
 * Each text is sealed under a field name built from the request's id, and read_decision opens with
 * the same conversation, message and kind of field name, so both sides have to agree on the place.
 * The writers stop at the first text that fails to seal and hand that error on, so a partly filled
 * record is not returned.
 */
#include "daemon/approvals/records.hpp"

#include "platform/text.hpp"

namespace farwick {

Result<nlohmann::ordered_json> stored_details(const BranchTexts& texts, const ApprovalPlace& at,
                                              const std::string& details) {
  auto sealed = texts.seal(at.conversation, at.message, text_field::approval_details(at.id), utf8_lossy(details));
  if (!sealed) return sealed.failure();
  return nlohmann::ordered_json(std::move(*sealed));
}

Result<nlohmann::ordered_json> stored_request(const BranchTexts& texts, const ApprovalPlace& at,
                                              const RequestTexts& request) {
  auto tool = texts.seal(at.conversation, at.message, text_field::approval_tool(at.id), utf8_lossy(request.tool));
  if (!tool) return tool.failure();
  auto details = stored_details(texts, at, request.details);
  if (!details) return details.failure();
  // The body stays null for kKindTool, even when request.body holds text. A kind that is neither
  // that nor kKindPlan goes under the questions field.
  nlohmann::ordered_json body = nullptr;
  if (request.kind != schema::kKindTool) {
    const std::string field = request.kind == schema::kKindPlan ? text_field::approval_plan(at.id)
                                                                : text_field::approval_questions(at.id);
    auto sealed = texts.seal(at.conversation, at.message, field, utf8_lossy(request.body));
    if (!sealed) return sealed.failure();
    body = std::move(*sealed);
  }
  return schema::approval_record(std::move(*tool), std::move(*details), request.kind, std::move(body));
}

Result<nlohmann::ordered_json> stored_timeout(const BranchTexts& texts, const ApprovalPlace& at) {
  auto sealed = texts.seal(at.conversation, at.message, text_field::approval_decision(at.id), schema::kTimedOut);
  if (!sealed) return sealed.failure();
  return nlohmann::ordered_json(std::move(*sealed));
}

// The word is opened first, since it settles which other fields matter: then and answers after an
// allow, message after a deny.
std::optional<ReadDecision> read_decision(const BranchTexts& texts, const ApprovalPlace& at,
                                          const schema::ApprovalEntry& entry) {
  if (entry.decision.empty()) return std::nullopt;
  auto word = texts.open(at.conversation, at.message, text_field::approval_decision(at.id), entry.decision);
  if (!word) {
    const char* why = word.kind() == ErrorKind::NotEncrypted ? "it is not end-to-end encrypted"
                                                             : "it does not open at this request's place";
    // refused is filled only here, which sets this denial apart from one a person made.
    return ReadDecision{ApprovalDecision{false, {}}, std::string("a decision counted as a denial: ") + why, {}, nullptr};
  }
  if (*word == schema::kAllow) {
    ReadDecision allow{ApprovalDecision{true, {}}, {}, {}, nullptr};
    if (!entry.then.empty()) {
      auto then = texts.open(at.conversation, at.message, text_field::approval_then(at.id), entry.then);
      // A follow-up that does not open leaves then empty, and the allow still stands.
      if (then) allow.then = std::move(*then);
    }
    if (!entry.answers.empty()) {
      auto answers = texts.open(at.conversation, at.message, text_field::approval_answers(at.id), entry.answers);
      if (answers) {
        // Exceptions are off, so bad JSON gives a discarded value, which fails is_object() and
        // leaves answers null; so does valid JSON such as [1].
        auto parsed = nlohmann::json::parse(*answers, nullptr, false);
        if (parsed.is_object()) allow.answers = std::move(parsed);
      }
    }
    return allow;
  }
  if (*word != schema::kDeny) return std::nullopt;
  std::string message;
  if (!entry.message.empty()) {
    // A message that does not open is left out: the model is told the plain denial.
    auto opened = texts.open(at.conversation, at.message, text_field::approval_message(at.id), entry.message);
    if (opened) message = std::move(*opened);
  }
  return ReadDecision{ApprovalDecision{false, std::move(message)}, {}, {}, nullptr};
}

}  // namespace farwick
