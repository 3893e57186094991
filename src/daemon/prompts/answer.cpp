#include "daemon/prompts/answer.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "daemon/prompts/answer_texts.hpp"
#include "crypto/push_id.hpp"
#include "daemon/prompts/conversation_owner.hpp"
#include "platform/json_mend.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

using ojson = nlohmann::ordered_json;

constexpr int kDoneTries = 3;
constexpr std::chrono::milliseconds kDonePause{500};

bool is_null(std::string_view node) {
  auto value = parse_mended(node);
  return value && value->is_null();
}

// The done mark, written only over the status as last read: a message deleted meanwhile stays
// deleted (an unconditional write would bring back a stub holding only "status"). Left
// "processing", the prompt would wait for an answer it already has until the next start: a
// passing failure is tried again after a short pause.
Task<> mark_done(BranchClient& db, const PromptKey& p, std::optional<HttpResponse> status_read) {
  CasChange change;
  change.compute = [](std::string_view node) -> Task<CasStep> {
    if (is_null(node)) co_return CasStep::leave();  // deleted meanwhile
    co_return CasStep::write(nlohmann::json(schema::kDone).dump());
  };
  change.landed = [](std::string_view node) {
    auto value = parse_mended(node);
    return value && *value == schema::kDone;
  };
  CasOptions options;
  options.tries = kDoneTries;
  options.first_read = std::move(status_read);
  options.retry_pause = kDonePause;
  const CasOutcome done =
      co_await db.compare_and_set(schema::message_field(p.conversation, p.message, schema::kStatus), std::move(change),
                                  std::move(options));
  switch (done.kind) {
    case CasOutcome::Kind::Written: break;
    case CasOutcome::Kind::Left: log_line("[daemon] The prompt was deleted before its done mark"); break;
    case CasOutcome::Kind::KeptChanging:
      log_line("[daemon] Could not mark the prompt done: its status kept changing");
      break;
    case CasOutcome::Kind::ReadFailed:
    case CasOutcome::Kind::WriteFailed: log_line("[daemon] Could not mark the prompt done: " + done.error.text); break;
  }
}

Task<> remove_progress(BranchClient& db, const PromptKey& p) {
  (void)co_await db.remove(schema::message_field(p.conversation, p.message, schema::kProgress));
}

// The key of the answer to `prompt`: made now, but never before the prompt's own key, so that
// clients, which find a prompt's answer after it in key order, still do when the device that
// wrote the prompt has a clock ahead of this computer's.
Result<std::string> answer_key(const std::string& prompt) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::int64_t at = now.count();
  if (const auto made = push_id_time(prompt)) at = std::max(at, *made + 1);
  return make_push_id(at);
}

// The answer record under a new message key. Written again after a failure, a PUT lands once.
Task<Result<HttpResponse>> write_answer(BranchClient& db, const PromptKey& prompt, schema::Answer answer,
                                        const BranchTexts& texts, const WrittenKey& wrote) {
  const std::string& conversation = prompt.conversation;
  answer.prompt = prompt.message;  // clients place the answer under its prompt by this
  if (!texts.sealing()) {
    const ojson record = schema::answer_record(answer);
    co_return co_await db.post(schema::messages(conversation),
                               record.dump(-1, ' ', false, ojson::error_handler_t::replace));
  }
  auto key = answer_key(prompt.message);
  if (!key) co_return key.failure();
  if (wrote) {
    // Unrecorded, it still cannot run: its settings would not open as a prompt's.
    if (auto kept = wrote(*key); !kept) log_line("[e2e] Could not record the answer's key: " + kept.error());
  }
  auto sealed = texts.seal(conversation, *key, text_field::kText, utf8_lossy(answer.text));
  if (!sealed) co_return sealed.failure();
  answer.text = std::move(*sealed);
  if (!answer.changes.empty()) {
    // What the run changed names the project's files: sealed like the text, or left out.
    auto changes = texts.seal(conversation, *key, text_field::kChanges, answer.changes);
    answer.changes = changes ? std::move(*changes) : std::string();
  }
  const ojson record = schema::answer_record(answer);
  co_return co_await db.put(schema::message(conversation, *key), record.dump());
}

}  // namespace

Task<> deliver_answer(BranchClient& db, PromptKey p, schema::Answer answer) {
  BranchTexts none;
  co_await deliver_answer(db, std::move(p), std::move(answer), std::move(none));
}

Task<> deliver_answer(BranchClient& db, PromptKey p, schema::Answer answer, BranchTexts texts, WrittenKey wrote) {
  // A prompt deleted while it ran gets no answer: posting one would bring back a conversation
  // the remote client removed.
  std::vector<std::string> want_etag{kWantEtag};
  auto status = co_await db.send("GET", schema::message_field(p.conversation, p.message, schema::kStatus), std::nullopt,
                                 std::move(want_etag));
  std::optional<HttpResponse> status_read;
  if (read_whole(status)) {
    if (is_null(status->body)) {
      log_line("[daemon] The prompt was deleted while it ran; no answer written");
      // A progress write that came after the deletion left the message as a stub holding only
      // that: remove it, so the conversation the remote client removed stays removed.
      co_await remove_progress(db, p);
      co_await unname_if_gone(db, p.conversation);
      co_return;
    }
    status_read = std::move(status.value());
  }
  // An unreadable status is no reason to drop the answer.
  const bool failed = answer.error;
  auto sent = co_await write_answer(db, p, std::move(answer), texts, wrote);
  if (written(sent)) {
    log_line("[daemon] Response sent");
  } else {
    log_line("[daemon] Could not write the answer: " + failure_of(sent));
  }
  // Marked done whatever became of the answer: run again, the prompt would have effects twice.
  co_await mark_done(db, p, std::move(status_read));
  // A run that did not end with the CLI's answer (cancelled, stopped, interrupted, failed) leaves
  // no progress behind: the web app would show it under the prompt as if it still ran. An
  // answered run keeps only its last step, which a remote client that polls shows as its last
  // line; its text and chunks go, as the answer holds them and every client that opens the
  // conversation would download them again. One PATCH of nulls: it removes those two fields and
  // writes nothing where the message has gone meanwhile.
  if (failed) {
    co_await remove_progress(db, p);
  } else {
    const ojson collapse = {{schema::kProgressText, nullptr}, {schema::kProgressChunks, nullptr}};
    (void)co_await db.patch(schema::message_field(p.conversation, p.message, schema::kProgress), collapse.dump());
  }
}

Task<> answer_interrupted(BranchClient& db, PromptKey p, std::string computer, BranchTexts texts,
                          WrittenKey wrote) {
  // A fresh look: the remote client may have deleted or resent it since the branch was read.
  auto read = co_await db.get(schema::message(p.conversation, p.message));
  if (!read_whole(read)) {
    log_line("[daemon] Could not look at an interrupted prompt: " + failure_of(read));
    co_return;
  }
  auto now = parse_mended(read->body);
  if (!now) co_return;
  auto message = schema::read_message(*now);
  if (!message || !message->processing_on(computer)) co_return;
  log_line("[daemon] Answering a prompt whose run was interrupted");
  schema::Answer answer{kInterruptedAnswer, true};
  co_await deliver_answer(db, std::move(p), std::move(answer), std::move(texts), std::move(wrote));
}

}  // namespace farwick
