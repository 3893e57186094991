#include "daemon/prompts/admission.hpp"

#include "crypto/branch_texts.hpp"
#include "crypto/sealed_text.hpp"
#include "daemon/prompts/answer_texts.hpp"
#include "platform/log.hpp"

namespace farwick {
namespace {

Admission refused(std::string text, const std::string& why) {
  log_line("[e2e] Not run: " + why);
  return Admission{{}, std::move(text)};
}

std::string why_not_opened(const Error& e) {
  switch (e.kind) {
    case ErrorKind::NotEncrypted: return "the prompt is not end-to-end encrypted";
    case ErrorKind::NotAuthentic:
      return "the prompt does not open here (sealed under another key, forged, or moved from another place)";
    default: return "the prompt's sealed text is malformed";
  }
}

}  // namespace

Admission admit_prompt(const KeySnapshot& keys, RelayKeys& ran, const PendingPrompt& claimed) {
  if (!keys.strict()) {
    if (is_sealed_text(claimed.text)) return refused(kNoKeyRefusal, "the prompt is sealed and this computer has no key");
    return Admission{claimed.text, std::nullopt};
  }
  if (keys.state != KeySnapshot::State::Held) {
    return refused(kStrictRefusal, "the end-to-end key on this computer cannot be used");
  }
  auto opened = keys.texts.open(claimed.conversation, claimed.message, text_field::kText, claimed.text);
  if (!opened) return refused(kStrictRefusal, why_not_opened(opened.failure()));
  auto verdict = ran.admit(claimed.message);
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
  return Admission{std::move(*opened), std::nullopt};
}

}  // namespace farwick
