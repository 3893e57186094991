/*
 * Keeps the field that ties a conversation to one computer: sets it when no computer is named, and
 * clears it when the prompt it was set for is not run. own_conversation and give_back_conversation
 * both judge the node as just read through ownership_of and write conditionally. unname_if_gone
 * looks at the conversation's messages instead, and clears the name once none are left.
 */
#include "daemon/prompts/conversation_owner.hpp"

#include "platform/branch_schema.hpp"
#include "platform/json_mend.hpp"
#include "platform/log.hpp"

namespace farwick {
namespace {

// Only a string names a computer; anything else there is taken over like an empty field.
Ownership ownership_of(std::string_view node, const std::string& computer) {
  // For computer "A", a node holding "A" is Ours and "B" is Theirs; null, a number or text that
  // does not parse is Unknown, which own_conversation takes as free.
  auto value = parse_mended(node);
  if (!value || !value->is_string()) return Ownership::Unknown;
  return value->get_ref<const std::string&>() == computer ? Ownership::Ours : Ownership::Theirs;
}

}  // namespace

Task<Owned> own_conversation(BranchClient& db, const std::string& conversation, const std::string& computer) {
  Ownership seen = Ownership::Unknown;
  CasChange change;
  change.compute = [&](std::string_view node) -> Task<CasStep> {
    seen = ownership_of(node, computer);
    if (seen != Ownership::Unknown) co_return CasStep::leave();
    co_return CasStep::write(nlohmann::json(computer).dump());
  };
  change.landed = [&](std::string_view node) { return ownership_of(node, computer) == Ownership::Ours; };
  const CasOutcome done = co_await db.compare_and_set(schema::conversation_computer(conversation), std::move(change));
  switch (done.kind) {
    case CasOutcome::Kind::Written: co_return Owned{Ownership::Ours, true};
    // compute leaves the node only after seeing Ours or Theirs, so seen is never Unknown here.
    case CasOutcome::Kind::Left: co_return Owned{seen, false};
    case CasOutcome::Kind::ReadFailed:
      log_line("[daemon] Could not read the conversation's computer (tried again later): " + done.error.text);
      break;
    case CasOutcome::Kind::WriteFailed:
      log_line("[daemon] Could not name this computer on the conversation (tried again later): " + done.error.text);
      break;
    case CasOutcome::Kind::KeptChanging:
      log_line("[daemon] Could not name this computer on the conversation (tried again later): it kept changing");
      break;
  }
  // Unknown with taken_now false, which claim_prompt turns into a later try.
  co_return Owned{};
}

Task<> give_back_conversation(BranchClient& db, const std::string& conversation, const std::string& computer) {
  CasChange change;
  change.compute = [&](std::string_view node) -> Task<CasStep> {
    // Removed only while it still names this computer, so a name another one has written since
    // stays.
    co_return ownership_of(node, computer) == Ownership::Ours ? CasStep::remove() : CasStep::leave();
  };
  CasOptions once;
  once.tries = 1;
  (void)co_await db.compare_and_set(schema::conversation_computer(conversation), std::move(change), std::move(once));
}

Task<> unname_if_gone(BranchClient& db, const std::string& conversation) {
  // A shallow read brings the message keys without their contents, enough to tell whether any
  // remain.
  auto read = co_await db.get(schema::messages(conversation), "shallow=true");
  if (!read_whole(read)) co_return;
  if (auto now = parse_mended(read->body); now && now->is_null()) {
    (void)co_await db.remove(schema::conversation_computer(conversation));
  }
}

}  // namespace farwick
