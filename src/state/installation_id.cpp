#include "state/installation_id.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state/file_io.hpp"
#include "state/paths.hpp"

namespace farwick {
namespace {

constexpr std::size_t kIdBytes = 16;

bool is_id(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.size() != kIdBytes * 2) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> stored_id(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text || !is_id(*text)) return std::nullopt;
  return text->substr(0, kIdBytes * 2);
}

void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// `kIdBytes` random bytes from OpenSSL's generator as lowercase hex (state/ sits below crypto/, so
// it asks the library itself, as the conversation file's ids do).
std::optional<std::string> random_id() {
  unsigned char bytes[kIdBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

Result<std::string> installation_id(const std::filesystem::path& folder) {
  const auto file = folder / "installation-id";
  if (auto id = stored_id(file)) return *id;

  auto id = random_id();
  if (!id) return Error{"Could not make an installation id: no random bytes", ErrorKind::Failed};
  // Written whole under a name of its own first, then linked in place only if no id is there
  // yet: a concurrent first use keeps one id, never two.
  const auto fresh = folder / (".installation-id." + *id);
  if (auto saved = save_small_file(fresh, *id + "\n", 0600); !saved) {
    return Error{"Could not save the installation id: " + saved.error(), ErrorKind::Io};
  }
  int err = 0;
  if (::link(fresh.c_str(), file.c_str()) == 0) {
    ::unlink(fresh.c_str());
    sync_folder(folder);
    return *id;
  }
  err = errno;
  if (err == EEXIST) {
    if (auto theirs = stored_id(file)) {
      ::unlink(fresh.c_str());
      return *theirs;
    }
  }
  // Something unusable is in the way (or the file system has no hard links): replace it.
  if (::rename(fresh.c_str(), file.c_str()) != 0) {
    err = errno;
    ::unlink(fresh.c_str());
    return Error{"Could not save the installation id in " + path_text(file) + ": " + std::strerror(err),
                 ErrorKind::Io};
  }
  sync_folder(folder);
  return *id;
}

}  // namespace farwick
