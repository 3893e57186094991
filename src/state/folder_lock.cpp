/*
 * Makes sure a folder exists, then waits for an exclusive flock on the folder itself and hands the
 * caller an object that owns the descriptor. The lock is advisory: it holds back only code that
 * takes it too. It lasts until the owning object is destroyed.
 */
#include "state/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "state/paths.hpp"

namespace farwick {
namespace {

Error io_error(std::string text) { return Error{std::move(text), ErrorKind::Io}; }

// Creates the missing folders on the way to `folder`, owner-only.
Result<void> make_folder(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) {
      ::chmod(at.c_str(), 0700);  // the umask may have taken bits the owner needs
    } else if (errno != EEXIST) {
      return io_error("Could not create " + path_text(at) + ": " + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace

Result<FolderLock> FolderLock::take(const std::filesystem::path& folder) {
  if (auto made = make_folder(folder); !made) return made.failure();
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error("Could not open " + path_text(folder) + ": " + std::strerror(errno));
  // Blocks until the present holder lets go; a signal can interrupt the wait, which then starts
  // again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Kept now because close may change errno before the message is built.
    const int err = errno;
    ::close(fd);
    return io_error("Could not lock " + path_text(folder) + ": " + std::strerror(err));
  }
  return FolderLock(fd);
}

// The source is left at -1, so its destructor cannot drop the lock that has moved here.
FolderLock::FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

}  // namespace farwick
