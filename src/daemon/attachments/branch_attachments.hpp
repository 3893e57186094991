// A prompt's attachments on the branch's side: read and opened at their places, checked whole and
// written to the prompt's folder before it runs; their chunks removed once it is answered; the
// folders of deleted conversations removed, and those older than a week.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/branch_texts.hpp"
#include "daemon/attachments/attachment_files.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "platform/branch_schema.hpp"
#include "platform/result.hpp"

namespace farwick {

// <runtime folder>/attachments, made owner-only. Io when it cannot be.
Result<std::filesystem::path> attachments_root();

// One attachment's description, opened at its place and read (schema::read_attachment_meta).
// Invalid with kAttachmentNotWhole when it does not open here or is not such a record; with a key a
// plain one does not open.
Result<schema::AttachmentMeta> open_attachment_meta(const BranchTexts& texts, std::string_view conversation,
                                                    std::string_view message, std::string_view key,
                                                    const nlohmann::json& value);
// One chunk's bytes, opened at its place: Invalid with kAttachmentNotWhole when it is absent, not a
// text, does not open here (moved, forged, plain with a key) or holds more than a chunk may.
Result<std::string> open_attachment_chunk(const BranchTexts& texts, std::string_view conversation,
                                          std::string_view message, std::string_view key, std::string_view chunk_key,
                                          const nlohmann::json& value);

// The keys a prompt's attachments node must hold for `count` attachments: exactly a0 .. a<count-1>.
bool attachment_keys_match(const nlohmann::json& shallow, int count);

// Reads the prompt's `count` attachments (their keys first, then each meta and chunk), opens and
// checks them, and writes them to <root>/<conversation>/<message>/. Invalid with kAttachmentNotWhole
// for anything missing, extra, unopenable or not matching its size and SHA-256, or more than a
// prompt may bring; Transport (its text says so) when the branch cannot be read; Io when the
// files cannot be written.
struct ReceivedAttachment {
  WrittenAttachment file;
  std::string picture_bytes;  // the file's bytes when it is a picture, else empty
};
Task<Result<std::vector<ReceivedAttachment>>> receive_prompt_attachments(BranchClient& db, const BranchTexts& texts,
                                                                       std::string conversation, std::string message,
                                                                       int count, std::filesystem::path root);

// Removes the chunks of the prompt's attachments in one write; their meta and thumb stay.
Task<Result<void>> drop_attachment_chunks(BranchClient& db, std::string conversation, std::string message, int count);

// Removes the folders under `root` of conversations the branch no longer holds (one small read
// each), and prompt folders older than kAttachmentsKept when `sweep` is set. Reports by a log line.
Task<> tidy_attachment_folders(BranchClient& db, std::filesystem::path root, bool sweep);

}  // namespace farwick
