/*
 * Chooses, by whether an account key is held, between sealing texts and passing them through. The
 * write side (seal, seal_bytes) and the read side (open, open_bytes) build the same place from
 * uid_ and the caller's three names, so a reader must pass exactly the names the writer used.
 * shown and shown_for_decision sit on top of open and turn its failure into something a client can
 * display or act on. The text_field functions build field names for callers to pass in.
 */
#include "crypto/branch_texts.hpp"

#include "crypto/base64url.hpp"
#include "crypto/sealed_text.hpp"

namespace farwick {

namespace text_field {

// These paths become part of the place a text is sealed at, so respelling one leaves values
// already sealed under the old path unopenable.
std::string progress_chunk(std::string_view chunk_key) { return "progress/chunks/" + std::string(chunk_key); }
std::string approval_details(std::string_view request_id) {
  return "approvals/" + std::string(request_id) + "/details";
}
std::string approval_decision(std::string_view request_id) {
  return "approvals/" + std::string(request_id) + "/decision";
}
std::string approval_message(std::string_view request_id) {
  return "approvals/" + std::string(request_id) + "/message";
}
std::string approval_tool(std::string_view request_id) { return "approvals/" + std::string(request_id) + "/tool"; }
std::string approval_plan(std::string_view request_id) { return "approvals/" + std::string(request_id) + "/plan"; }
std::string approval_questions(std::string_view request_id) {
  return "approvals/" + std::string(request_id) + "/questions";
}
std::string approval_then(std::string_view request_id) { return "approvals/" + std::string(request_id) + "/then"; }
std::string approval_answers(std::string_view request_id) {
  return "approvals/" + std::string(request_id) + "/answers";
}
std::string attachment_meta(std::string_view attachment) {
  std::string field("attachments/");
  field.append(attachment).append("/meta");
  return field;
}
std::string attachment_thumb(std::string_view attachment) {
  std::string field("attachments/");
  field.append(attachment).append("/thumb");
  return field;
}
std::string attachment_chunk(std::string_view attachment, std::string_view chunk_key) {
  std::string field("attachments/");
  field.append(attachment).append("/chunks/").append(chunk_key);
  return field;
}
std::string project_name(std::string_view project_id) { return "projects/" + std::string(project_id) + "/name"; }

}  // namespace text_field

BranchTexts::BranchTexts(std::string uid, std::shared_ptr<const AccountKeys> keys)
    : uid_(std::move(uid)), keys_(std::move(keys)) {}

// The view borrows from the shared key object, so it must not outlive the keys.
std::string_view BranchTexts::key_id() const { return keys_ ? std::string_view(keys_->key_id) : std::string_view(); }

Result<std::string> BranchTexts::seal(std::string_view conversation, std::string_view message, std::string_view field,
                                      std::string_view plain) const {
  if (!keys_) return std::string(plain);
  return seal_text(*keys_, TextPlace{uid_, conversation, message, field}, plain);
}

Result<std::string> BranchTexts::open(std::string_view conversation, std::string_view message, std::string_view field,
                                      std::string_view value) const {
  if (keys_) return open_text(*keys_, TextPlace{uid_, conversation, message, field}, value);
  // Without this test the sealed form would be returned as if it were the text.
  if (is_sealed_text(value)) {
    return Error{"the text is end-to-end encrypted and this device has no key", ErrorKind::NotAuthentic};
  }
  return std::string(value);
}

Result<std::string> BranchTexts::seal_bytes(std::string_view conversation, std::string_view message,
                                            std::string_view field, std::string_view bytes) const {
  // The bytes may not be UTF-8, so even the keyless form is encoded; open_bytes reverses it.
  if (!keys_) return base64url_encode(bytes);
  // Qualified, because inside the class the bare name finds this member instead of the free
  // function.
  return farwick::seal_bytes(*keys_, TextPlace{uid_, conversation, message, field}, bytes);
}

Result<std::string> BranchTexts::open_bytes(std::string_view conversation, std::string_view message,
                                            std::string_view field, std::string_view value) const {
  if (keys_) return farwick::open_bytes(*keys_, TextPlace{uid_, conversation, message, field}, value);
  // Tested before decoding, so a sealed value is reported as lacking a key and not as bad
  // base64url.
  if (is_sealed_text(value)) {
    return Error{"the bytes are end-to-end encrypted and this device has no key", ErrorKind::NotAuthentic};
  }
  auto decoded = base64url_decode(value);
  if (!decoded) return Error{"the bytes are not base64url", ErrorKind::Invalid};
  return std::move(*decoded);
}

std::string BranchTexts::shown(std::string_view conversation, std::string_view message, std::string_view field,
                               std::string_view value) const {
  // Returned before open is tried, because with a key open refuses plain text, and older plain
  // records must still display.
  if (!is_sealed_text(value)) return std::string(value);
  auto opened = open(conversation, message, field, value);
  return opened ? std::move(*opened) : std::string(kUnreadableText);
}

// Unlike shown, a failure gives nothing rather than kUnreadableText, so the caller can tell it
// from real text.
std::optional<std::string> BranchTexts::shown_for_decision(std::string_view conversation, std::string_view message,
                                                          std::string_view field, std::string_view value) const {
  if (!keys_) {
    if (is_sealed_text(value)) return std::nullopt;
    return std::string(value);
  }
  // There is no plain-text shortcut here as in shown: with a key, a plain value goes to open too,
  // and its refusal becomes nothing.
  auto opened = open(conversation, message, field, value);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

}  // namespace farwick
