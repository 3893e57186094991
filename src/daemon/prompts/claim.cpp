/*
 * Turns a pending message node into one marked processing by this computer. claim_prompt reads the
 * node through compare_and_set; its compute step asks plan_claim what the node allows, then
 * own_conversation whether the conversation is this computer's, and only then writes. The last
 * plan and the ownership result live outside that step, because the switch on the outcome needs
 * them to tell why nothing was written. A name newly put on the conversation is taken back when
 * the prompt is left alone after all.
 */
#include "daemon/prompts/claim.hpp"

#include <optional>

#include "daemon/prompts/conversation_owner.hpp"
#include "platform/branch_schema.hpp"
#include "platform/json_mend.hpp"
#include "platform/log.hpp"

namespace farwick {
namespace {

using ojson = nlohmann::ordered_json;

// Invalid UTF-8 becomes the replacement character here; a plain dump() would throw on it.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// A claim whose reply was lost may still have been written: only our own mark counts as ours.
bool claimed_by(std::string_view node, std::string_view computer) {
  auto value = parse_mended(node);
  if (!value) return false;
  auto message = schema::read_message(*value);
  return message && message->processing_on(computer);
}

}  // namespace

ClaimPlan plan_claim(std::string_view message_body, std::string_view computer, std::string_view host) {
  auto value = parse_mended(message_body);
  if (!value) return {ClaimPlan::Kind::Unreadable, {}, {}, false};
  if (value->is_null()) return {ClaimPlan::Kind::Deleted, {}, {}, false};
  auto message = schema::read_message(*value);
  if (!message || !message->pending_prompt()) return {ClaimPlan::Kind::NotPending, {}, {}, false};
  ClaimPlan plan{ClaimPlan::Kind::Claimable, {}, message->text, message->cancel};
  (*value)[schema::kStatus] = schema::kProcessing;
  (*value)[schema::kClaimedBy] = schema::claim_record(computer, host);
  // The whole message goes back, not just the two fields set above, so the write keeps its other
  // fields.
  plan.body = dump(*value);
  return plan;
}

Task<Claim> claim_prompt(BranchClient& db, const PendingPrompt& p, const std::string& computer,
                         const std::string& host) {
  ClaimPlan plan;
  std::optional<Owned> owned;
  CasChange change;
  change.compute = [&](std::string_view node) -> Task<CasStep> {
    plan = plan_claim(node, computer, host);
    if (plan.kind != ClaimPlan::Kind::Claimable) co_return CasStep::leave();
    // Asked once, even when compute runs again: a second call would find the name already ours and
    // report taken_now false, and the name would then not be given back.
    if (!owned) owned = co_await own_conversation(db, p.conversation, computer);
    if (owned->ownership != Ownership::Ours) co_return CasStep::leave();
    co_return CasStep::write(plan.body);
  };
  change.landed = [&](std::string_view node) { return claimed_by(node, computer); };
  const CasOutcome done = co_await db.compare_and_set(schema::message(p.conversation, p.message), std::move(change));

  const bool taken_now = owned && owned->taken_now;
  switch (done.kind) {
    case CasOutcome::Kind::Written: co_return Claim{PromptOutcome::Answered, std::move(plan.text), plan.cancelled};
    case CasOutcome::Kind::ReadFailed:
      log_line("[daemon] Could not read a prompt to claim it (tried again later): " + done.error.text);
      co_return Claim{};
    case CasOutcome::Kind::WriteFailed:
      log_line("[daemon] Could not claim a prompt (tried again later): " + done.error.text);
      co_return Claim{};
    case CasOutcome::Kind::KeptChanging:
      log_line("[daemon] Left alone: the prompt kept changing while it was claimed");
      break;
    case CasOutcome::Kind::Left:
      if (plan.kind == ClaimPlan::Kind::Unreadable) {
        log_line("[daemon] Could not read a prompt to claim it (tried again later): the reply is not JSON");
        co_return Claim{};
      }
      // A claimable node that was left means the step stopped at ownership, so owned is set here.
      if (plan.kind == ClaimPlan::Kind::Claimable) {  // left for the conversation's sake
        // own_conversation has already logged why; a default Claim means RetryLater.
        if (owned->ownership == Ownership::Unknown) co_return Claim{};
        log_line("[daemon] Left alone: the conversation runs on another computer");
        co_return Claim{PromptOutcome::LeftAlone, {}, false};
      }
      log_line(plan.kind == ClaimPlan::Kind::Deleted ? "[daemon] Left alone: the prompt was deleted"
                                                     : "[daemon] Left alone: the prompt was taken or changed");
      break;
  }
  // Reached when the prompt was deleted, taken or kept changing. The retry cases return earlier
  // with the name in place, so the next try finds it Ours.
  if (taken_now) co_await give_back_conversation(db, p.conversation, computer);
  co_return Claim{PromptOutcome::LeftAlone, {}, false};
}

}  // namespace farwick
