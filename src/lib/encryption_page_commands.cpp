/*
 * Answers the control page's encryption requests by turning the outcomes of the account and
 * pairing code into JSON. The encryption commands and the join first need the settings folder and
 * then the signed-in account's branch, and either one missing ends the command with an error. The
 * pairing commands share the PagePairing object in the context: start begins an offer there, and
 * status and cancel act on that same object. The context is held by reference, so it must outlive
 * a suspended command.
 */
#include "lib/encryption_page_commands.hpp"

#include "account/encryption_setup.hpp"
#include "account/pairing_flow.hpp"
#include "crypto/crypto_primitives.hpp"
#include "lib/account_branch.hpp"
#include "lib/loop_timing_env.hpp"
#include "state/paths.hpp"

namespace farwick {
namespace {

Error no_folder() { return Error{"No home folder is known, so there is no settings folder", ErrorKind::Io}; }

const char* how_name(TurnedOn how) {
  switch (how) {
    case TurnedOn::MadeKey:
      return "made";
    case TurnedOn::Published:
      return "published";
    case TurnedOn::AlreadyOn:
      return "already";
    case TurnedOn::ReplacedKey:
      return "replaced";
  }
  // Reached only by a value outside the four enumerators.
  return "made";
}

// An empty text means no problem and becomes null, so the page can test the field directly.
Json problem_json(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

}  // namespace

Task<CommandOutcome> get_encryption_command(CommandContext& c, std::vector<std::string>) {
  const auto folder = settings_folder();
  if (!folder) co_return no_folder();
  auto opened = co_await open_account_branch(c.state, c.executor);
  if (!opened) co_return opened.failure();
  // Problems with the key or the record are returned as fields of a successful answer; only a
  // missing folder or an unopened account fails the command.
  const EncryptionState s = co_await encryption_state(opened.value()->branch(), *folder);
  Json out;
  out["on"] = s.on;
  out["keyId"] = s.key_id;
  out["fingerprint"] = s.fingerprint;
  out["problem"] = problem_json(s.local_problem);
  if (s.published) {
    out["account"] = Json{{"keyId", s.published->key_id}, {"fingerprint", key_fingerprint(s.published->key_id)}};
  } else {
    out["account"] = nullptr;
  }
  out["accountProblem"] = problem_json(s.published_problem);
  out["agrees"] = s.agrees();
  co_return out;
}

Task<CommandOutcome> turn_encryption_on_command(CommandContext& c, std::vector<std::string>) {
  const auto folder = settings_folder();
  if (!folder) co_return no_folder();
  auto opened = co_await open_account_branch(c.state, c.executor);
  if (!opened) co_return opened.failure();
  // The false is new_key: this command does not ask for the account's key to be replaced.
  auto on = co_await turn_encryption_on(opened.value()->branch(), *folder, false);
  if (!on) co_return on.failure();
  Json out;
  out["how"] = how_name(on->how);
  out["keyId"] = on->key_id;
  out["fingerprint"] = on->fingerprint;
  co_return out;
}

Task<CommandOutcome> start_pairing_command(CommandContext& c, std::vector<std::string>) {
  auto started = co_await c.pairing->start(c.state, c.executor, pairing_timing_from_env());
  if (!started) co_return started.failure();
  co_return Json(std::move(started.value()));
}

Task<CommandOutcome> get_pairing_command(CommandContext& c, std::vector<std::string>) {
  co_return Json(c.pairing->status());
}

Task<CommandOutcome> cancel_pairing_command(CommandContext& c, std::vector<std::string>) {
  c.pairing->cancel();
  co_return Json(nullptr);
}

// args[0] is the pairing code and must be present. Each early exit wipes it first; otherwise it is
// moved on into take_pairing_offer.
Task<CommandOutcome> join_with_code_command(CommandContext& c, std::vector<std::string> args) {
  const auto folder = settings_folder();
  if (!folder) {
    wipe(args[0]);
    co_return no_folder();
  }
  auto opened = co_await open_account_branch(c.state, c.executor);
  if (!opened) {
    wipe(args[0]);
    co_return opened.failure();
  }
  auto taken = co_await take_pairing_offer(opened.value()->branch(), std::move(args[0]), *folder);
  if (!taken) co_return taken.failure();
  Json out;
  out["keyId"] = taken->key_id;
  out["fingerprint"] = taken->fingerprint;
  co_return out;
}

}  // namespace farwick
