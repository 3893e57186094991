// The one step between the texts of a record and the branch. With the account key, every text a
// person wrote or claude produced is sealed at its place on the way out and opened at its place on
// the way in; without one, texts pass as they are (the branch of an account that never turned
// encryption on). The daemon, farwick-remote and the control page's commands all read and write
// texts through this, with the places named below; webapp/src/e2e.js names the same places.
//
// A place is (uid, conversation, message, field). The field is the text's path inside its record:
//   a prompt's or an answer's text        "text"
//   a prompt's settings                   "settings" (prompt_settings.hpp; a conversation's at
//                                         message "")
//   a running prompt's progress           "progress/text", "progress/step", "progress/chunks/<key>"
//   an approval request                   "approvals/<id>/tool", "approvals/<id>/details",
//                                         "approvals/<id>/plan", "approvals/<id>/questions",
//                                         "approvals/<id>/decision", "approvals/<id>/message",
//                                         "approvals/<id>/then", "approvals/<id>/answers"
//   a prompt's attachment <a> ("a0".."a9")  "attachments/<a>/meta", "attachments/<a>/thumb", and its
//                                         chunks' bytes "attachments/<a>/chunks/<c000…>" (seal_bytes)
//   a project's name in a presence record conversation "_computers", message <computer id>,
//                                         field "projects/<project id>/name"
//   a device's name and subscription      conversation "_devices", message <device id>,
//                                         field "name" / "subscription"
//   the account's VAPID private key       conversation "_vapid", message "key", field "privateKey"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/account_key.hpp"
#include "platform/result.hpp"

namespace farwick {

// What a client shows for a text it cannot open: never the sealed form, never an exception.
inline constexpr std::string_view kUnreadableText = "(cannot be read on this device: pair it again)";

namespace text_field {
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kProgressText = "progress/text";
inline constexpr std::string_view kProgressStep = "progress/step";
// An answer's changes text; a diff request's file (conversation "_sessionRequests", message the
// request's id) and its answer's diff.
inline constexpr std::string_view kChanges = "changes";
inline constexpr std::string_view kRequestFile = "file";
inline constexpr std::string_view kRequestDiff = "answer/diff";
std::string progress_chunk(std::string_view chunk_key);
std::string approval_details(std::string_view request_id);
std::string approval_tool(std::string_view request_id);
std::string approval_plan(std::string_view request_id);
std::string approval_questions(std::string_view request_id);
std::string approval_then(std::string_view request_id);
std::string approval_answers(std::string_view request_id);
std::string approval_decision(std::string_view request_id);
std::string approval_message(std::string_view request_id);
// An attachment of a prompt (the message is the prompt's key): its description, its thumbnail and
// each chunk of its bytes.
std::string attachment_meta(std::string_view attachment);
std::string attachment_thumb(std::string_view attachment);
std::string attachment_chunk(std::string_view attachment, std::string_view chunk_key);
// The conversation and field of a project's name; the message is the computer's id.
inline constexpr std::string_view kPresenceConversation = "_computers";
std::string project_name(std::string_view project_id);
// A device record's texts: conversation "_devices", message the device's id.
inline constexpr std::string_view kDevicesConversation = "_devices";
inline constexpr std::string_view kDeviceName = "name";
inline constexpr std::string_view kDeviceSubscription = "subscription";
// The account's VAPID private key: conversation "_vapid", message "key".
inline constexpr std::string_view kVapidConversation = "_vapid";
inline constexpr std::string_view kVapidMessage = "key";
inline constexpr std::string_view kVapidPrivate = "privateKey";
}  // namespace text_field

class BranchTexts {
 public:
  BranchTexts() = default;  // no key: texts pass as they are
  BranchTexts(std::string uid, std::shared_ptr<const AccountKeys> keys);

  // Whether texts are sealed: this device holds the account key.
  bool sealing() const { return keys_ != nullptr; }
  // Empty without a key.
  std::string_view key_id() const;
  const std::string& uid() const { return uid_; }

  // The value to write for `plain` at its place: the sealed form with a key, `plain` without.
  // Fails only when no random bytes can be had or `plain` is not UTF-8 (Invalid).
  Result<std::string> seal(std::string_view conversation, std::string_view message, std::string_view field,
                           std::string_view plain) const;

  // The text of a value read at its place. With a key only a text sealed under it at this very
  // place opens (NotEncrypted for a plain text, Invalid or NotAuthentic otherwise, as open_text);
  // without a key a plain text is itself and a sealed one is NotAuthentic.
  Result<std::string> open(std::string_view conversation, std::string_view message, std::string_view field,
                           std::string_view value) const;

  // Bytes that need not be UTF-8 (a chunk of an attached file) at their place: with a key sealed as
  // a text is (sealed_text.hpp, seal_bytes); without one the unpadded base64url of the bytes.
  Result<std::string> seal_bytes(std::string_view conversation, std::string_view message, std::string_view field,
                                 std::string_view bytes) const;
  // Their way back: with a key only bytes sealed at this very place open (the kinds of open);
  // without one a base64url value decodes (Invalid otherwise) and a sealed one is NotAuthentic.
  Result<std::string> open_bytes(std::string_view conversation, std::string_view message, std::string_view field,
                                 std::string_view value) const;

  // What a client shows: the opened text, a plain text as it is (written before encryption was
  // turned on), or kUnreadableText for a sealed text that does not open here.
  std::string shown(std::string_view conversation, std::string_view message, std::string_view field,
                    std::string_view value) const;

  // A text a person reads before deciding (an approval's tool, details, plan, questions): with a
  // key only a text sealed at this place is shown, and a plain or unopenable one is nothing, so
  // that no one who can write the database words what is decided. Without a key, as shown().
  std::optional<std::string> shown_for_decision(std::string_view conversation, std::string_view message,
                                                std::string_view field, std::string_view value) const;

 private:
  std::string uid_;
  std::shared_ptr<const AccountKeys> keys_;
};

}  // namespace farwick
