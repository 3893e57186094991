/*
 * Builds the JSON record of one attachment: sealed metadata beside an object of sealed chunks. The
 * first failed seal ends the work with its error, so no partial record is returned.
 */
#include "crypto/attachment_records.hpp"

#include "crypto/sha256.hpp"
#include "platform/branch_schema.hpp"

namespace farwick {

Result<nlohmann::json> attachment_record(const BranchTexts& texts, std::string_view conversation,
                                         std::string_view message, std::string_view key,
                                         const AttachmentUpload& file) {
  const std::size_t piece = schema::kAttachmentChunkBytes;
  // Rounds up: one byte more than a full piece makes two chunks. An empty file still gets one
  // chunk, sealed from no bytes.
  const std::size_t count = file.bytes.empty() ? 1 : (file.bytes.size() + piece - 1) / piece;
  // Size and hash are those of the plain bytes, taken before sealing.
  const schema::AttachmentMeta meta{file.name, file.media_type, static_cast<std::int64_t>(file.bytes.size()),
                                    sha256_hex(file.bytes), static_cast<std::int64_t>(count)};
  auto sealed_meta = texts.seal(conversation, message, text_field::attachment_meta(key), schema::attachment_meta_text(meta));
  if (!sealed_meta) return sealed_meta.failure();
  nlohmann::json chunks = nlohmann::json::object();
  const std::string_view all(file.bytes);
  for (std::size_t n = 0; n < count; ++n) {
    const std::string chunk_key = schema::attachment_chunk_key(n);
    // substr clips at the end, so the last piece may be shorter.
    const std::string_view bytes = n * piece < all.size() ? all.substr(n * piece, piece) : std::string_view();
    auto sealed = texts.seal_bytes(conversation, message, text_field::attachment_chunk(key, chunk_key), bytes);
    if (!sealed) return sealed.failure();
    chunks[chunk_key] = std::move(*sealed);
  }
  nlohmann::json record = nlohmann::json::object();
  record[schema::kAttachmentMeta] = std::move(*sealed_meta);
  record[schema::kAttachmentChunks] = std::move(chunks);
  return record;
}

}  // namespace farwick
