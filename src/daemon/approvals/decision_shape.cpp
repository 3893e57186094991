/*
 * Turns a decision read from the branch into the one the run gets: denials and tool uses
 * unchanged, plans with a mode, questions with their filtered answers.
 */
#include "daemon/approvals/decision_shape.hpp"

#include <set>

namespace farwick {

RunMode mode_after_plan(std::string_view then, RunMode limit) {
  // The person can choose between these two modes; the computer's limit is applied afterwards and
  // has the last word.
  const RunMode wanted = parse_mode_word(then) == RunMode::AcceptEdits ? RunMode::AcceptEdits : RunMode::Ask;
  return mode_within(wanted, limit);
}

ApprovalDecision shaped_decision(const ApprovalRequest& request, const ReadDecision& read, RunMode limit) {
  ApprovalDecision d = read.decision;
  if (!d.allow) return d;
  if (request.kind == ApprovalKind::Plan) {
    d.updated_permissions = nlohmann::json::array(
        {{{"type", "setMode"}, {"mode", cli_permission_mode(mode_after_plan(read.then, limit))}, {"destination", "session"}}});
  } else if (request.kind == ApprovalKind::Question) {
    std::set<std::string> asked;
    for (const auto& q : request.questions) {
      if (q.is_object() && q.contains("question") && q["question"].is_string()) asked.insert(q["question"].get<std::string>());
    }
    nlohmann::json answers = nlohmann::json::object();
    if (read.answers.is_object()) {
      for (const auto& [question, label] : read.answers.items()) {
        // Asked "A?" and "B?", answers {"A?": "yes", "C?": "no"} leave {"A?": "yes"}.
        if (label.is_string() && asked.count(question)) answers[question] = label;
      }
    }
    // Some answers missing is accepted; none left turns the allow into a denial.
    if (answers.empty()) return ApprovalDecision{false, std::string(kUnreadableAnswers)};
    d.answers = std::move(answers);
  }
  return d;
}

}  // namespace farwick
