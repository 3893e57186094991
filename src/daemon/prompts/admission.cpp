#include "daemon/prompts/admission.hpp"

#include "crypto/branch_texts.hpp"
#include "crypto/sealed_text.hpp"
#include "daemon/attachments/attachment_files.hpp"
#include "daemon/prompts/answer_texts.hpp"
#include "platform/log.hpp"

namespace farwick {
namespace {

Admission refused(std::string text, const std::string& why) {
  log_line("[e2e] Not run: " + why);
  return Admission{{}, std::nullopt, std::move(text)};
}

std::string why_not_opened(const Error& e, const char* what) {
  switch (e.kind) {
    case ErrorKind::NotEncrypted: return std::string(what) + " is not end-to-end encrypted";
    case ErrorKind::NotAuthentic:
      return std::string(what) + " does not open here (sealed under another key, forged, or moved from another place)";
    default: return std::string(what) + " is malformed";
  }
}

// A plain prompt on a computer without a key: its settings when it carries readable ones (a client
// of today), else nothing (the run reads the conversation's fields, as older clients wrote them).
std::optional<PromptSettings> plain_settings(const std::optional<std::string>& value) {
  if (!value || is_sealed_text(*value)) return std::nullopt;
  auto parsed = parse_settings_text(*value);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Admission with_attachments(Admission admitted) {
  // Settings of another role are the callers' to refuse.
  if (!admitted.settings || !is_prompt_role(admitted.settings->role)) return admitted;
  auto count = attachment_count(*admitted.settings);
  if (!count) return refused(std::string(kAttachmentNotWhole), count.error());
  admitted.attachments = *count;
  return admitted;
}

Admission admit_prompt(const KeySnapshot& keys, RelayKeys& ran, const ClaimedPrompt& claimed,
                       std::string_view computer, bool account_encrypted) {
  const PendingPrompt& p = claimed.prompt;
  if (!keys.strict()) {
    if (is_sealed_text(p.text)) return refused(kNoKeyRefusal, "the prompt is sealed and this computer has no key");
    if (account_encrypted) {
      return refused(kNoKeyRefusal, "the account uses end-to-end encryption and this computer has no key");
    }
    auto settings = plain_settings(claimed.settings);
    if (settings && !is_prompt_role(settings->role)) {
      return refused(kStrictRefusal, "the message's settings do not say it is a prompt");
    }
    return with_attachments(Admission{p.text, std::move(settings), std::nullopt});
  }
  if (keys.state != KeySnapshot::State::Held) {
    return refused(kStrictRefusal, "the end-to-end key on this computer cannot be used");
  }
  auto opened = keys.texts.open(p.conversation, p.message, text_field::kText, p.text);
  if (!opened) return refused(kStrictRefusal, why_not_opened(opened.failure(), "the prompt"));
  if (!claimed.settings) return refused(kStrictRefusal, "the prompt carries no sealed settings");
  auto settings = bound_prompt_settings(keys.texts, p.conversation, p.message, *claimed.settings, computer);
  if (!settings) {
    const bool opened_fine = settings.kind() == ErrorKind::Refused || settings.kind() == ErrorKind::Invalid;
    return refused(kStrictRefusal, opened_fine ? settings.error() : why_not_opened(settings.failure(), "the prompt's settings"));
  }
  auto verdict = ran.admit(p.message);
  if (!verdict) {
    // Run unrecorded, it could be run again by setting it back to "pending".
    return refused("This computer could not record that this prompt ran, so it did not run it (" + verdict.error() + ").",
                   "could not record that it ran: " + verdict.error());
  }
  switch (*verdict) {
    case ReplayVerdict::Fresh: break;
    case ReplayVerdict::AlreadyRan: return refused(kReplayRefusal, "the prompt already ran on this computer");
    case ReplayVerdict::TooOld:
      return refused(kReplayRefusal, "the prompt was made before the prompts this computer keeps track of");
    case ReplayVerdict::NotAPushId: return refused(kStrictRefusal, "the prompt's key was not made by a client");
  }
  return with_attachments(Admission{std::move(*opened), std::move(*settings), std::nullopt});
}

}  // namespace farwick
