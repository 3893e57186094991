// One attachment's record as a client writes it under its prompt (schema::kAttachments): its meta
// text and its chunks, each sealed at its own place with the account key, plain without. The
// prompt's key is made before anything is written, since every place names it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/branch_texts.hpp"
#include "platform/result.hpp"

namespace farwick {

struct AttachmentUpload {
  std::string name;        // the file's name as the person sees it (no folders)
  std::string media_type;  // a hint only; the computer reads pictures from the bytes
  std::string bytes;
};

// {meta, chunks: {c000, …}} for attachment `key` ("a0".."a9") of prompt `message`, chunks of
// schema::kAttachmentChunkBytes. Fails only when sealing does (no random bytes).
Result<nlohmann::json> attachment_record(const BranchTexts& texts, std::string_view conversation,
                                         std::string_view message, std::string_view key,
                                         const AttachmentUpload& file);

}  // namespace farwick
