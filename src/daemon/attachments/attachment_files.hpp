// The files a prompt brings with it, on the computer's side: checked that they arrived whole,
// named safely, written to an owner-only folder of their prompt (never inside the project: no path
// the phone sends is used as a path), and removed again with their conversation or after a week.
//
// This file uses crypto/ and state/ only; it knows neither the branch nor the CLI (the room's
// branch_attachments.hpp reads and tidies the branch's side).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace farwick {

inline constexpr std::string_view kAttachmentNotWhole =
    "An attachment of this prompt did not arrive whole; send it again.";
inline constexpr std::size_t kAttachmentNameLimit = 120;  // bytes of a file name as written here
inline constexpr std::chrono::hours kAttachmentsKept{24 * 7};

// One attachment as its prompt describes it, the chunks' texts in the order of their keys.
struct AttachmentParts {
  std::string name;        // as the person's device named it
  std::string media_type;  // as the device gave it; not trusted for anything but a hint
  std::int64_t size = -1;  // bytes, as declared
  std::string sha256;      // 64 hex digits, as declared
  std::vector<std::string> chunks;  // each the unpadded base64url of a piece of the file
};

// The file's bytes when the chunks decode and give exactly the declared size and SHA-256;
// otherwise Invalid with kAttachmentNotWhole.
Result<std::string> assemble_attachment(const AttachmentParts& parts);
// The same check for bytes already put together (opened from sealed chunks): `bytes` when they are
// exactly `size` long with that SHA-256, else Invalid with kAttachmentNotWhole.
Result<std::string> checked_attachment(std::string bytes, std::int64_t size, std::string_view sha256);

// A file name that is safe to create in a folder of ours: no '/', '\\' or control characters, no
// leading dot (so never "." or ".."), valid UTF-8, at most kAttachmentNameLimit bytes (cut before
// the extension, which is kept when short); `fallback` when nothing usable is left.
std::string safe_attachment_name(std::string_view wanted, std::string_view fallback);

// "image/png", "image/jpeg", "image/gif" or "image/webp" when the bytes are such a picture (read
// from the bytes, whatever the device said), else nothing: the file then goes as a file.
std::optional<std::string_view> picture_media_type(std::string_view bytes);

struct WrittenAttachment {
  std::filesystem::path path;
  std::optional<std::string_view> picture;  // the picture's media type, when it is one
};

// Writes the files of one prompt to <root>/<conversation>/<message>/, each folder owner-only
// (0700) and each file 0600, names made safe and unique within the prompt. The keys must be keys
// of the branch as push ids spell them (letters, digits, '-' and '_'): Invalid otherwise. Io when
// a folder or file cannot be made.
struct AttachmentFile {
  std::string name;
  std::string bytes;
};
Result<std::vector<WrittenAttachment>> write_prompt_attachments(const std::filesystem::path& root,
                                                                std::string_view conversation,
                                                                std::string_view message,
                                                                const std::vector<AttachmentFile>& files);

// <root>/<conversation> when the key is a key of the branch (as above) and that folder exists.
std::optional<std::filesystem::path> conversation_attachments_folder(const std::filesystem::path& root,
                                                                     std::string_view conversation);

// Removes a conversation's folder (its conversation was deleted).
void remove_conversation_attachments(const std::filesystem::path& root, std::string_view conversation);

// Removes the prompts' folders last changed before `now - kept`, and conversation folders left
// empty; returns how many prompt folders went.
std::size_t sweep_old_attachments(const std::filesystem::path& root, std::filesystem::file_time_type now,
                                  std::chrono::hours kept = kAttachmentsKept);

}  // namespace farwick
