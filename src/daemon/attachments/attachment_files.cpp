/*
 * Checks a prompt's attachments against their declared size and digest, gives them usable names,
 * writes them to disk and clears them away again. Bytes come in through assemble_attachment or
 * straight through checked_attachment, and both end at the same comparison. Writing does not
 * repeat that check, so a caller has to do it first. Files lie under root by conversation, then
 * message; the functions that take a conversation key put it through is_branch_key before it
 * becomes part of a path.
 */
#include "daemon/attachments/attachment_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "crypto/base64url.hpp"
#include "crypto/sha256.hpp"
#include "platform/text.hpp"
#include "state/runtime_folder.hpp"

namespace farwick {
namespace {

namespace fs = std::filesystem;

Error not_whole() { return Error{std::string(kAttachmentNotWhole), ErrorKind::Invalid}; }

// Dots and slashes are not allowed, so a key is one path component and cannot be "..". The empty
// key is refused because root joined with it is root itself, which remove_conversation_attachments
// would then delete whole.
bool is_branch_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Every character kept but those that make a name unsafe or unreadable: '/', '\\', controls and
// bytes that are not UTF-8 become '_'.
std::string cleaned(std::string_view wanted) {
  std::string out;
  for (std::size_t at = 0; at < wanted.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_sequence_at(wanted, at, &cp);
    if (n == 0) {
      out.push_back('_');
      ++at;
      continue;
    }
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == '/' || cp == '\\' || cp == 0x2028 ||
        cp == 0x2029) {
      out.push_back('_');
    } else {
      out.append(wanted.substr(at, n));
    }
    at += n;
  }
  // Trimming runs after the replacement, so "../a." first turns into ".._a." and ends as "_a".
  const auto first = out.find_first_not_of(". ");
  out.erase(0, first == std::string::npos ? out.size() : first);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out;
}

// The longest start of valid UTF-8 `text` of at most `limit` bytes, never cut inside a character.
std::string_view bytes_prefix(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t n = utf8_sequence_at(text, at);
    // With a limit of 4, "abcé" gives "abc": the last character takes two bytes and would end at
    // 5.
    if (n == 0 || at + n > limit) break;
    at += n;
  }
  return text.substr(0, at);
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes the open fail when the name exists, a symbolic link included, so nothing already
  // there is written through; the caller removes an old file first.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{"cannot create " + path.filename().string(), ErrorKind::Io};
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from done.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Error{"cannot write " + path.filename().string(), ErrorKind::Io};
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Error{"cannot write " + path.filename().string(), ErrorKind::Io};
  return {};
}

// "name.ext", "name (2).ext", … : the first that is not taken yet.
std::string unique_name(const std::string& name, std::vector<std::string>& taken) {
  const auto dot = name.rfind('.');
  // A dot in front is part of the stem. A second "a.tar.gz" becomes "a.tar (2).gz", or "a.tar
  // (3).gz" if that is taken as well.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::string candidate = name;
  for (int n = 2; std::find(taken.begin(), taken.end(), candidate) != taken.end(); ++n) {
    candidate = stem + " (" + std::to_string(n) + ")" + ext;
  }
  taken.push_back(candidate);
  return candidate;
}

}  // namespace

Result<std::string> assemble_attachment(const AttachmentParts& parts) {
  if (parts.size < 0 || parts.sha256.size() != 64) return not_whole();
  std::string bytes;
  for (const auto& chunk : parts.chunks) {
    auto piece = base64url_decode(chunk);
    if (!piece) return not_whole();
    bytes.append(*piece);
    // Stops as soon as the total passes the declared size, before the rest is decoded: with size 5
    // and pieces of 3 bytes, the second gives 6 and ends it.
    if (bytes.size() > static_cast<std::uint64_t>(parts.size)) return not_whole();
  }
  return checked_attachment(std::move(bytes), parts.size, parts.sha256);
}

Result<std::string> checked_attachment(std::string bytes, std::int64_t size, std::string_view sha256) {
  if (size < 0 || sha256.size() != 64 || bytes.size() != static_cast<std::uint64_t>(size)) return not_whole();
  std::string declared(sha256);
  // The digests are compared as text, so A to F are lowered first: 'B' becomes 'b'.
  for (char& c : declared) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  if (sha256_hex(bytes) != declared) return not_whole();
  return bytes;
}

std::string safe_attachment_name(std::string_view wanted, std::string_view fallback) {
  std::string name = cleaned(wanted);
  if (name.size() > kAttachmentNameLimit) {
    const auto dot = name.rfind('.');
    // An extension is kept up to 16 bytes with its dot, leaving at least 104 of the 120 for the
    // rest; a longer one is cut like ordinary text.
    const std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
    name = std::string(bytes_prefix(name, kAttachmentNameLimit - ext.size())) + ext;
  }
  if (name.empty()) name = cleaned(fallback);
  return name.empty() ? std::string("attachment") : name;
}

std::optional<std::string_view> picture_media_type(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.size() >= 3 && b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold a length and are passed over.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

Result<std::vector<WrittenAttachment>> write_prompt_attachments(const fs::path& root, std::string_view conversation,
                                                                std::string_view message,
                                                                const std::vector<AttachmentFile>& files) {
  if (!is_branch_key(conversation) || !is_branch_key(message)) {
    return Error{"not a key of the branch", ErrorKind::Invalid};
  }
  const fs::path folder = root / std::string(conversation) / std::string(message);
  // From the outside in, since each folder lies in the one before.
  for (const auto& f : {root, root / std::string(conversation), folder}) {
    if (auto made = ensure_private_folder(f); !made) return made.failure();
  }
  std::vector<std::string> taken;
  std::vector<WrittenAttachment> written;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto name = unique_name(safe_attachment_name(files[i].name, "attachment-" + std::to_string(i + 1)), taken);
    const fs::path path = folder / name;
    std::error_code ignored;  // a file of an earlier try of this prompt is replaced
    fs::remove(path, ignored);
    if (auto saved = write_private_file(path, files[i].bytes); !saved) return saved.failure();
    written.push_back({path, picture_media_type(files[i].bytes)});
  }
  return written;
}

std::optional<fs::path> conversation_attachments_folder(const fs::path& root, std::string_view conversation) {
  if (!is_branch_key(conversation)) return std::nullopt;
  fs::path folder = root / std::string(conversation);
  std::error_code ec;
  // symlink_status does not follow a link, so a link in the folder's place counts as no folder.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::nullopt;
  return folder;
}

void remove_conversation_attachments(const fs::path& root, std::string_view conversation) {
  if (!is_branch_key(conversation)) return;
  std::error_code ignored;  // nothing there is as good as removed
  fs::remove_all(root / std::string(conversation), ignored);
}

std::size_t sweep_old_attachments(const fs::path& root, fs::file_time_type now, std::chrono::hours kept) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& conversation : fs::directory_iterator(root, ec)) {
    // is_directory follows links, hence the second test: a linked folder is not swept.
    if (!conversation.is_directory() || conversation.is_symlink()) continue;
    std::error_code inner;
    for (const auto& prompt : fs::directory_iterator(conversation.path(), inner)) {
      std::error_code when;
      const auto changed = fs::last_write_time(prompt.path(), when);
      // A folder's time changes when entries are added or removed in it. With 168 hours kept, a
      // folder exactly that old stays.
      if (!when && changed + kept < now) {
        std::error_code ignored;  // gone already, or gone at the next sweep
        if (fs::remove_all(prompt.path(), ignored) > 0) ++removed;
      }
    }
    std::error_code ignored;  // removes only an empty folder
    fs::remove(conversation.path(), ignored);
  }
  return removed;
}

}  // namespace farwick
