/*
 * Prepares the files of one prompt for sending and stores them in the remote database.
 * load_attachments works on local files only and gives complete in-memory uploads,
 * check_takes_attachments reads presence records, and write_attachments stores each upload as
 * chunk records and a description. The calls belong in that order, so that a bad file or a
 * computer that is too old ends the command before the first write. The two database steps report
 * their own failures on stderr and give an exit code, while load_attachments leaves its error text
 * to the caller.
 */
#include "remote/send_attachments.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/branch_schema.hpp"
#include "remote/exit_codes.hpp"

namespace farwick::remote {
namespace {

namespace fs = std::filesystem;

// A hint for the phone's list only: the computer reads pictures from the bytes.
std::string media_type_of(const std::string& b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // RIFF is a container shared with other formats such as WAV, so bytes 8 to 11 decide. The size
  // test comes first because compare throws when its start lies past the end of the string.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.compare(8, 4, "WEBP") == 0) return "image/webp";
  if (b.starts_with("%PDF-")) return "application/pdf";
  return "application/octet-stream";
}

// Rounds to the nearest tenth in whole numbers by adding half a MiB before the division. 1000000
// bytes give (10000000 + 524288) / 1048576 = 10 tenths, shown as "1.0 MiB".
std::string mib(std::int64_t bytes) {
  const auto tenths = (bytes * 10 + 1024 * 1024 / 2) / (1024 * 1024);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

}  // namespace

Result<std::vector<AttachmentUpload>> load_attachments(const std::vector<std::string>& paths) {
  if (paths.size() > static_cast<std::size_t>(schema::kAttachmentsPerPrompt)) {
    return Error{"at most " + std::to_string(schema::kAttachmentsPerPrompt) + " files can go with one prompt (" +
                     std::to_string(paths.size()) + " were named)",
                 ErrorKind::Invalid};
  }
  std::vector<AttachmentUpload> out;
  std::int64_t total = 0;
  for (const auto& path : paths) {
    std::error_code ec;
    const auto size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    std::ifstream in(path, std::ios::binary);
    // The open stream alone proves too little: a directory can open too and fails only when it is
    // read.
    if (ec || !fs::is_regular_file(path) || !in) return Error{"cannot read " + path, ErrorKind::Invalid};
    total += static_cast<std::int64_t>(size);
    // Tested on the running sum before this file's bytes are read, so a huge file is refused
    // without filling memory. A sum equal to the limit still passes.
    if (total > schema::kAttachmentBytesPerPrompt) {
      return Error{"the attached files come to more than " + mib(schema::kAttachmentBytesPerPrompt) +
                       ", which is all that can go with one prompt",
                   ErrorKind::Invalid};
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The limit was tested against the size asked for earlier, so a file that grew or shrank since
    // then is refused.
    if (in.bad() || bytes.size() != size) return Error{"cannot read " + path, ErrorKind::Invalid};
    std::string name = fs::path(path).filename().string();
    std::string type = media_type_of(bytes);
    out.push_back(AttachmentUpload{std::move(name), std::move(type), std::move(bytes)});
  }
  return out;
}

Task<int> check_takes_attachments(RemoteBranch& db, std::string computer) {
  DbPath path = schema::computers();
  // With an id the reply is that computer's record; without one it is a map from id to record.
  if (!computer.empty()) path.push_back(computer);
  auto reply = co_await db.call("GET", std::move(path));
  if (!reply || !reply->ok()) co_return report_db_failure("looking up the computer", reply, db);
  // One computer that does not take attachments turns this false for good. An empty map leaves it
  // true.
  bool takes = true;
  if (!computer.empty()) {
    takes = schema::read_features(reply->body).attachments;
  } else if (reply->body.is_object()) {
    for (const auto& [id, presence] : reply->body.items()) takes = takes && schema::read_features(presence).attachments;
  }
  if (!takes) {
    std::cerr << "farwick-remote: " << schema::kAttachmentsTooOld << "\n";
    co_return kUsage;
  }
  co_return kOk;
}

// The files are held by reference across every wait, so the caller must keep them alive until the
// task ends. The first failure ends the work, and what was written before it stays.
Task<int> write_attachments(RemoteBranch& db, std::string conversation, std::string message,
                            const std::vector<AttachmentUpload>& files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The key comes from the position, so two files with the same name do not overwrite each
    // other.
    const std::string key = schema::attachment_key(static_cast<int>(i));
    auto record = attachment_record(db.texts(), conversation, message, key, files[i]);
    if (!record) {
      std::cerr << "farwick-remote: attaching " << files[i].name << ": " << record.error() << "\n";
      co_return kUnreachable;
    }
    // One chunk a request: each stays far below what a slow upload sends within a request's time.
    for (const auto& [chunk_key, value] : (*record)[schema::kAttachmentChunks].items()) {
      DbPath at = schema::attachment_chunks(conversation, message, key);
      at.push_back(chunk_key);
      auto reply = co_await db.call("PUT", std::move(at), value.dump());
      if (!reply || !reply->ok()) co_return report_db_failure("attaching " + files[i].name, reply, db);
    }
    // Written once every chunk has been accepted, so a stored description means that its chunks
    // are there.
    DbPath meta = schema::prompt_attachments(conversation, message);
    meta.push_back(key);
    meta.push_back(schema::kAttachmentMeta);
    auto reply = co_await db.call("PUT", std::move(meta), (*record)[schema::kAttachmentMeta].dump());
    if (!reply || !reply->ok()) co_return report_db_failure("attaching " + files[i].name, reply, db);
  }
  co_return kOk;
}

}  // namespace farwick::remote
