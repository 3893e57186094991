#include "daemon/attachments/branch_attachments.hpp"

#include <system_error>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "state/runtime_folder.hpp"

namespace farwick {
namespace {

namespace fs = std::filesystem;

Error not_whole() { return Error{std::string(kAttachmentNotWhole), ErrorKind::Invalid}; }

// A value read from the branch; Transport when it cannot be had.
Task<Result<nlohmann::json>> read_value(BranchClient& db, DbPath path, std::string query) {
  auto reply = co_await db.get(std::move(path), std::move(query));
  if (!reply) {
    if (reply.kind() == ErrorKind::Cancelled) co_return reply.failure();
    co_return Error{"Could not read this prompt's attachments (" + reply.error() + ").", ErrorKind::Transport};
  }
  if (reply->status < 200 || reply->status > 299) {
    co_return Error{"Could not read this prompt's attachments (HTTP " + status_text(reply->status) + ").",
                    ErrorKind::Transport};
  }
  auto value = nlohmann::json::parse(reply->body, nullptr, false);
  if (value.is_discarded()) co_return not_whole();
  co_return value;
}

DbPath attachment_field(const std::string& c, const std::string& m, const std::string& a, const char* field) {
  return {c, schema::kAttachments, m, a, field};
}

}  // namespace

Result<fs::path> attachments_root() {
  auto runtime = runtime_folder();
  if (!runtime) return runtime.failure();
  fs::path root = *runtime / "attachments";
  if (auto made = ensure_private_folder(root); !made) return made.failure();
  return root;
}

Result<schema::AttachmentMeta> open_attachment_meta(const BranchTexts& texts, std::string_view conversation,
                                                    std::string_view message, std::string_view key,
                                                    const nlohmann::json& value) {
  if (!value.is_string()) return not_whole();
  auto opened = texts.open(conversation, message, text_field::attachment_meta(key), value.get_ref<const std::string&>());
  if (!opened) return not_whole();
  auto meta = schema::read_attachment_meta(*opened);
  if (!meta || meta->size > schema::kAttachmentBytesPerPrompt) return not_whole();
  // As many chunks as the size needs, never more: a chunk holds at most kAttachmentChunkBytes.
  const auto most = static_cast<std::int64_t>(schema::kAttachmentChunkBytes);
  const std::int64_t needed = meta->size == 0 ? 1 : (meta->size + most - 1) / most;
  if (meta->chunks != needed) return not_whole();
  return std::move(*meta);
}

Result<std::string> open_attachment_chunk(const BranchTexts& texts, std::string_view conversation,
                                          std::string_view message, std::string_view key, std::string_view chunk_key,
                                          const nlohmann::json& value) {
  if (!value.is_string()) return not_whole();
  auto bytes = texts.open_bytes(conversation, message, text_field::attachment_chunk(key, chunk_key),
                                value.get_ref<const std::string&>());
  if (!bytes || bytes->size() > schema::kAttachmentChunkBytes) return not_whole();
  return std::move(*bytes);
}

bool attachment_keys_match(const nlohmann::json& shallow, int count) {
  if (!shallow.is_object() || shallow.size() != static_cast<std::size_t>(count)) return false;
  for (int i = 0; i < count; ++i) {
    if (!shallow.contains(schema::attachment_key(i))) return false;
  }
  return true;
}

Task<Result<std::vector<ReceivedAttachment>>> receive_prompt_attachments(BranchClient& db, const BranchTexts& texts,
                                                                        std::string conversation, std::string message,
                                                                        int count, fs::path root) {
  auto keys = co_await read_value(db, schema::prompt_attachments(conversation, message), "shallow=true");
  if (!keys) co_return keys.failure();
  if (!attachment_keys_match(*keys, count)) co_return not_whole();
  std::vector<AttachmentFile> files;
  std::int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    const std::string key = schema::attachment_key(i);
    auto value = co_await read_value(db, attachment_field(conversation, message, key, schema::kAttachmentMeta), "");
    if (!value) co_return value.failure();
    auto meta = open_attachment_meta(texts, conversation, message, key, *value);
    if (!meta) co_return meta.failure();
    total += meta->size;
    if (total > schema::kAttachmentBytesPerPrompt) co_return not_whole();
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(meta->size));
    for (std::int64_t n = 0; n < meta->chunks; ++n) {
      const std::string chunk_key = schema::attachment_chunk_key(static_cast<std::uint64_t>(n));
      DbPath at = attachment_field(conversation, message, key, schema::kAttachmentChunks);
      at.push_back(chunk_key);
      auto chunk = co_await read_value(db, std::move(at), "");
      if (!chunk) co_return chunk.failure();
      auto piece = open_attachment_chunk(texts, conversation, message, key, chunk_key, *chunk);
      if (!piece) co_return piece.failure();
      bytes.append(*piece);
    }
    auto whole = checked_attachment(std::move(bytes), meta->size, meta->sha256);
    if (!whole) co_return whole.failure();
    files.push_back(AttachmentFile{std::move(meta->name), std::move(*whole)});
  }
  auto written = write_prompt_attachments(root, conversation, message, files);
  if (!written) co_return written.failure();
  std::vector<ReceivedAttachment> out;
  for (std::size_t i = 0; i < written->size(); ++i) {
    ReceivedAttachment r{std::move((*written)[i]), {}};
    if (r.file.picture) r.picture_bytes = std::move(files[i].bytes);
    out.push_back(std::move(r));
  }
  co_return out;
}

Task<Result<void>> drop_attachment_chunks(BranchClient& db, std::string conversation, std::string message, int count) {
  nlohmann::json gone = nlohmann::json::object();
  for (int i = 0; i < count; ++i) {
    std::string key = schema::attachment_key(i);
    key.append("/").append(schema::kAttachmentChunks);
    gone[key] = nullptr;
  }
  auto reply = co_await db.patch(schema::prompt_attachments(conversation, message), gone.dump());
  if (!reply) co_return reply.failure();
  if (reply->status < 200 || reply->status > 299) {
    co_return Error{"the database answered HTTP " + status_text(reply->status), ErrorKind::Transport};
  }
  co_return Result<void>{};
}

Task<> tidy_attachment_folders(BranchClient& db, fs::path root, bool sweep) {
  std::vector<std::string> conversations;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (entry.is_directory() && !entry.is_symlink()) conversations.push_back(entry.path().filename().string());
  }
  for (const auto& conversation : conversations) {
    // Its creation time is a few bytes; an empty answer means the conversation is gone.
    auto reply = co_await db.get(schema::conversation(conversation), "shallow=true");
    if (!reply || reply->status != 200) continue;  // looked at again next time
    if (trim_unicode_space(reply->body) == "null") {
      remove_conversation_attachments(root, conversation);
      log_line("[attachments] Removed the files of deleted conversation " + conversation);
    }
  }
  if (sweep) {
    const std::size_t swept = sweep_old_attachments(root, fs::file_time_type::clock::now());
    if (swept > 0) log_line("[attachments] Removed the files of " + std::to_string(swept) + " prompts older than a week");
  }
}

}  // namespace farwick
