#include "daemon/prompts/handling.hpp"

#include "daemon/cycle/loop_stop.hpp"
#include "daemon/notify/notifier.hpp"
#include "daemon/prompts/admission.hpp"
#include "daemon/attachments/branch_attachments.hpp"
#include "daemon/prompts/answer.hpp"
#include "daemon/prompts/attachment_handover.hpp"
#include "daemon/prompts/claim.hpp"
#include "daemon/prompts/run.hpp"
#include "crypto/prompt_settings.hpp"
#include "crypto/sealed_text.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

using namespace std::chrono_literals;

// Short limits for the writes after a stop: the program is usually on its way out.
HttpLimits stop_write_limits() {
  HttpLimits limits;
  limits.connect = 2s;
  limits.total = 3s;
  return limits;
}

// What records the keys of the answers written for this prompt, so none is ever admitted as one.
WrittenKey written_by(const Cycle& c) {
  if (!c.keys) return {};
  return [keys = c.keys](const std::string& message) { return keys->record_written(message); };
}

Task<> claim_into(BranchClient& db, const Cycle& c, const PendingPrompt& p, Claim& out) {
  out = co_await claim_prompt(db, p, c.computer, c.host);
}

Task<> hand_over_into(BranchClient& db, const BranchTexts& texts, const PendingPrompt& p, int count,
                      Result<AttachmentHandover>& out) {
  out = co_await hand_over_attachments(db, texts, p, count);
}

// The files' data leaves the branch once the prompt is answered (their names and thumbnails stay).
Task<> drop_chunks(HttpClient& http, Cycle& c, const PromptKey& key, int count) {
  if (count == 0) co_return;
  BranchClient db = branch_of(http, c);
  auto dropped = co_await drop_attachment_chunks(db, key.conversation, key.message, count);
  if (!dropped && dropped.kind() != ErrorKind::Cancelled) {
    log_line("[attachments] Could not remove the data of prompt " + key.message + "'s attachments: " + dropped.error());
  }
}

}  // namespace

Task<PromptOutcome> handle_prompt(HttpClient& http, Cycle& c, PromptLedger& ledger, const PendingPrompt& pending) {
  const PromptKey key{pending.conversation, pending.message};
  // Already running here (a second notice of the same prompt): the claim would only fail.
  if (!ledger.hold(key)) co_return PromptOutcome::LeftAlone;
  BranchClient db = branch_of(http, c);
  // The key as it is now seals and opens everything of this prompt, whatever changes meanwhile.
  const KeySnapshot keys = c.keys ? c.keys->snapshot(c.uid) : KeySnapshot{};
  // Without a key a plain prompt runs only while this computer has never seen the account use
  // encryption (its `_encryption` in a branch read, its key, or a sealed prompt).
  const bool account_encrypted = c.keys && !keys.strict() && c.keys->remembers_encryption(c.uid);
  Claim claim;
  co_await shielded(claim_into(db, c, pending, claim));  // a claim cut short could hang the prompt
  if (claim.outcome != PromptOutcome::Answered) {
    ledger.release(key, false);
    co_return claim.outcome;
  }
  // The text as claimed: the remote client may have edited it since the branch was read.
  PendingPrompt p{pending.conversation, pending.message, std::move(claim.text)};
  Admission admitted{p.text, std::nullopt, std::nullopt};
  std::vector<PictureBlock> pictures;
  std::vector<std::string> add_dirs;
  if (c.keys) {
    admitted = admit_prompt(keys, *c.keys, ClaimedPrompt{p, claim.settings}, c.computer, account_encrypted);
  } else if (claim.settings) {
    if (auto plain = parse_settings_text(*claim.settings)) admitted.settings = std::move(*plain);
    admitted = with_attachments(std::move(admitted));
  }
  if (c.keys && !keys.strict() && is_sealed_text(p.text)) c.keys->remember_encryption(c.uid);
  if (!admitted.refusal) {
    p.text = std::move(admitted.text);
    // Its files, checked whole before anything runs (read under a shield: cut short, the prompt
    // would hang claimed).
    Result<AttachmentHandover> handed = Error{"not handed over", ErrorKind::Failed};
    BranchClient files_db = branch_of(http, c);
    co_await shielded(hand_over_into(files_db, keys.texts, p, admitted.attachments, handed));
    if (handed) {
      p.text = std::move(handed->text);
      pictures = std::move(handed->pictures);
      add_dirs = std::move(handed->add_dirs);
    } else {
      admitted.refusal = handed.error();
    }
  }
  if (admitted.refusal) {
    // Claimed, so answered; never run.
    schema::Answer refusal{*admitted.refusal, true};
    BranchClient answer_db = branch_of(http, c);
    co_await shielded(deliver_answer(answer_db, key, std::move(refusal), keys.texts, written_by(c)));
    co_await shielded(drop_chunks(http, c, key, admitted.attachments));
    ledger.release(key, true);
    co_return PromptOutcome::Answered;
  }
  // Cancelled while it waited: the run sees the request before it starts and never starts.
  if (claim.cancelled) ledger.request_cancel(key);
  // Named by its key, never by its text: the log is readable where the prompt was sealed.
  log_line("[daemon] Processing: prompt " + p.message + " of conversation " + p.conversation);
  co_await c.state.busy.set(true);

  // Claimed from here on: the prompt ends with an answer, the CLI's or the stop's.
  PromptAnswer ran = co_await run_claimed_prompt(http, c, ledger, p, keys.texts, std::move(admitted.settings),
                                                 std::move(pictures), std::move(add_dirs));
  schema::Answer answer{std::move(ran.text), ran.error, ran.cost_usd, ran.duration_ms};
  answer.mode = std::move(ran.mode);
  answer.model = std::move(ran.model);
  answer.changes = std::move(ran.changes);
  const RunEnd end{ran.stopped ? RunEnd::How::Interrupted
                   : ran.error && !ran.cancelled ? RunEnd::How::Failed
                                                 : RunEnd::How::Answered,
                   answer.text, ran.cancelled ? std::optional<std::int64_t>(0) : ran.duration_ms};
  if (ran.stopped) {
    log_line("[daemon] Stopped while the CLI ran; answering that the prompt was not finished");
    HttpClient quick(co_await asio::this_coro::executor, stop_write_limits());
    BranchClient quick_db = branch_of(quick, c);
    co_await shielded(deliver_answer(quick_db, key, std::move(answer), keys.texts, written_by(c)));
  } else {
    BranchClient after_run = branch_of(http, c);  // with a token the run may have renewed
    co_await shielded(deliver_answer(after_run, key, std::move(answer), keys.texts, written_by(c)));
  }
  if (!ran.stopped) co_await shielded(drop_chunks(http, c, key, admitted.attachments));
  const BranchClient notify_db = branch_of(http, c);
  co_await notify_run_end(notify_db, keys.texts, key.conversation, key.message, end);
  ledger.release(key, true);
  co_await c.state.busy.set(false);
  co_return PromptOutcome::Answered;
}

}  // namespace farwick
