/*
 * Converts prompt settings to and from JSON text and seals or opens that text at a place given by
 * conversation and message. One table of names and members drives both directions, so the writer
 * and the reader agree on the fields. The conversation variants reuse the prompt functions with a
 * fixed message part. The strictest reader, bound_prompt_settings, adds checks of the role and the
 * computer after opening and parsing.
 */
#include "crypto/prompt_settings.hpp"

#include <nlohmann/json.hpp>

#include "state/strict_json.hpp"

namespace farwick {
namespace {

struct Field {
  const char* name;
  std::string PromptSettings::* member;
};
// A new string setting needs an entry here to be written and read. The order is also the order of
// the names in the JSON text.
constexpr Field kFields[] = {
    {"role", &PromptSettings::role},       {"computer", &PromptSettings::computer},
    {"mode", &PromptSettings::mode},       {"project", &PromptSettings::project},
    {"model", &PromptSettings::model},     {"effort", &PromptSettings::effort},
    {"session", &PromptSettings::session}, {"attachments", &PromptSettings::attachments},
};

}  // namespace

bool is_prompt_role(std::string_view role) { return role == kSettingsRolePrompt || role == kSettingsRoleAttachedPrompt; }

// Role and count must agree both ways. "3" gives 3 and "10" gives 1, then 1 * 10 + 0 = 10; "0",
// "03" and "11" are refused, as is any count beside the plain prompt role.
Result<int> attachment_count(const PromptSettings& settings) {
  const Error forged{"the prompt's settings do not agree on its attachments", ErrorKind::Refused};
  if (settings.role == kSettingsRolePrompt) {
    if (!settings.attachments.empty()) return forged;
    return 0;
  }
  if (settings.role != kSettingsRoleAttachedPrompt) return forged;
  const std::string& n = settings.attachments;
  // At most two digits keeps the sum below from overflowing, and barring a leading zero leaves one
  // spelling for each count.
  if (n.empty() || n.size() > 2 || n[0] == '0') return forged;
  int count = 0;
  for (char ch : n) {
    if (ch < '0' || ch > '9') return forged;
    count = count * 10 + (ch - '0');
  }
  if (count > kMostAttachments) return forged;
  return count;
}

std::string settings_text(const PromptSettings& settings) {
  // The ordered type keeps the order of insertion, so equal settings give the same text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& f : kFields) {
    // Left out when empty, while the other fields are written even if empty.
    if (f.member == &PromptSettings::attachments && settings.attachments.empty()) continue;
    out[f.name] = settings.*f.member;
  }
  // Compact output. Invalid UTF-8 is replaced with U+FFFD; the default handler would throw
  // instead.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<PromptSettings> parse_settings_text(std::string_view text) {
  // A repeated name could be read one way here and another way by a client.
  auto doc = parse_strict_json(text, RepeatedKeys{.anywhere = true, .watched = {}});
  const Error invalid{"the prompt's settings are not a record of strings", ErrorKind::Invalid};
  if (!doc || !doc->is_object()) return invalid;
  PromptSettings out;
  for (const auto& f : kFields) {
    auto it = doc->find(f.name);
    if (it == doc->end()) continue;
    // One field of the wrong type refuses the whole record; a missing one just keeps its empty
    // default. The role's value is not judged here.
    if (!it->is_string()) return invalid;
    out.*f.member = it->get<std::string>();
  }
  return out;
}

Result<std::string> seal_prompt_settings(const BranchTexts& texts, std::string_view conversation,
                                         std::string_view message, const PromptSettings& settings) {
  // The place given here has to be given again to open the value.
  return texts.seal(conversation, message, text_field::kSettings, settings_text(settings));
}

Result<std::string> seal_conversation_settings(const BranchTexts& texts, std::string_view conversation,
                                               const PromptSettings& settings) {
  return seal_prompt_settings(texts, conversation, kConversationPlace, settings);
}

Result<PromptSettings> open_prompt_settings(const BranchTexts& texts, std::string_view conversation,
                                            std::string_view message, std::string_view value) {
  auto opened = texts.open(conversation, message, text_field::kSettings, value);
  if (!opened) return opened.failure();
  return parse_settings_text(*opened);
}

Result<PromptSettings> open_conversation_settings(const BranchTexts& texts, std::string_view conversation,
                                                  std::string_view value) {
  return open_prompt_settings(texts, conversation, kConversationPlace, value);
}

// The role is tested before the computer, so an answer's record is refused as not being a prompt
// whichever computer it names. The number of attachments is not examined here; attachment_count
// does that.
Result<PromptSettings> bound_prompt_settings(const BranchTexts& texts, std::string_view conversation,
                                             std::string_view message, std::string_view value,
                                             std::string_view computer) {
  auto opened = open_prompt_settings(texts, conversation, message, value);
  if (!opened) return opened.failure();
  if (!is_prompt_role(opened->role)) {
    return Error{"the message's settings do not say it is a prompt", ErrorKind::Refused};
  }
  if (opened->computer != computer) return Error{"the prompt is addressed to another computer", ErrorKind::Refused};
  return opened;
}

}  // namespace farwick
