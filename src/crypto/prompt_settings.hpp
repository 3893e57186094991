// What decides how and where a prompt runs, written by the client beside the prompt's text as one
// JSON text in the field `settings`:
//   {"role": "user", "computer": "<computer id>", "mode": "ask", "project": "<project id>",
//    "model": "", "effort": "", "session": ""}
// and, for a prompt that brings files (schema::kAttachments), role "user-with-attachments" and
// "attachments": "<how many>", so that a relay which does not know attachments refuses it unrun.
// With encryption on it is sealed at the prompt's own place (field "settings"), so its role, the
// computer it is addressed to and the mode the person chose are authenticated with the text: an
// answer relabelled as a prompt, a prompt moved to another computer or a mode rewritten in the
// database does not open as the prompt's settings. A conversation holds the same record (role
// "conversation") sealed at (conversation, "", "settings") when it is made, from which clients
// fill in the settings of each prompt they send into it.
#pragma once

#include <string>
#include <string_view>

#include "crypto/branch_texts.hpp"
#include "platform/result.hpp"

namespace farwick {

inline constexpr std::string_view kSettingsRolePrompt = "user";
// A prompt that brings attachments: a relay that does not know them refuses this role without
// running anything, so the prompt never runs without its files.
inline constexpr std::string_view kSettingsRoleAttachedPrompt = "user-with-attachments";
inline constexpr std::string_view kSettingsRoleConversation = "conversation";
inline constexpr int kMostAttachments = 10;  // a0 .. a9
// The message part of a conversation's own place: no message key is empty.
inline constexpr std::string_view kConversationPlace = "";

struct PromptSettings {
  std::string role;
  std::string computer;  // the computer's id (the key of its presence record)
  std::string mode;      // "ask", "accept-edits", "plan" or "skip"
  std::string project;   // the id of the computer's project; empty: its working folder
  std::string model;     // empty: the CLI's default
  std::string effort;    // empty: the CLI's default
  std::string session;   // the desk's CLI session the conversation continues; empty: its own
  // How many attachments the prompt brings, as a decimal text ("3"); empty: none. Written only
  // when there are some.
  std::string attachments = {};
  bool operator==(const PromptSettings&) const = default;
};

// Whether the role is a person's prompt, with or without attachments.
bool is_prompt_role(std::string_view role);

// How many attachments a prompt's settings name: 0 for role "user" without `attachments`, 1 to
// kMostAttachments for role "user-with-attachments". Refused for any other combination (a count
// with the old role, the new role without one, a count that is not a plain decimal in range): a
// forged or broken record.
Result<int> attachment_count(const PromptSettings& settings);

// The JSON text of the record above.
std::string settings_text(const PromptSettings& settings);

// An Invalid error unless `text` is a JSON object whose fields above, where present, are strings
// (other fields are passed over). Absent fields read as empty.
Result<PromptSettings> parse_settings_text(std::string_view text);

// The value to write in the field `settings` of prompt `message` (sealed with a key, the plain
// JSON text without).
Result<std::string> seal_prompt_settings(const BranchTexts& texts, std::string_view conversation,
                                         std::string_view message, const PromptSettings& settings);
// The same for a conversation's own settings (role "conversation").
Result<std::string> seal_conversation_settings(const BranchTexts& texts, std::string_view conversation,
                                               const PromptSettings& settings);

// The settings of `value` as read at its place: opened (with a key only a text sealed at this very
// place, as BranchTexts::open) and parsed. The error kinds of open_text, or Invalid.
Result<PromptSettings> open_prompt_settings(const BranchTexts& texts, std::string_view conversation,
                                            std::string_view message, std::string_view value);
Result<PromptSettings> open_conversation_settings(const BranchTexts& texts, std::string_view conversation,
                                                  std::string_view value);

// The settings of a prompt as a computer holding the key takes them: `value` sealed at the
// prompt's own place, a record of strings, a prompt's role (either), addressed to `computer` (its id).
// Otherwise an error: the kinds of open_text, Invalid, or Refused (another role or computer).
Result<PromptSettings> bound_prompt_settings(const BranchTexts& texts, std::string_view conversation,
                                             std::string_view message, std::string_view value,
                                             std::string_view computer);

}  // namespace farwick
