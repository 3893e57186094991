/*
 * Lets one process at a time hold a settings folder, by a non-blocking flock on a file inside it.
 * The flock alone decides who holds the folder; the pid in the file only serves the refusal
 * message, so a number left by an ended process does no harm. The returned object owns the
 * descriptor and with it the lock.
 */
#include "state/instance_lock.hpp"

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

Error io_error(const char* verb, const std::filesystem::path& path, int err) {
  return Error{std::string("Could not ") + verb + " " + path_text(path) + ": " + std::strerror(err), ErrorKind::Io};
}

// The folders on the way, owner-only when they are made here.
int make_folders(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// The pid the holder wrote, or 0 when there is none yet (it may be writing it right now).
long holder_pid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long pid = 0;
  // Reads digits up to the first other byte: "4217\n" gives 4217, and text that starts with no
  // digit gives 0.
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    pid = pid * 10 + (buf[i] - '0');
    // Checked after each digit, so a long run of digits is given up before the number can
    // overflow.
    if (pid > 1L << 40) return 0;
  }
  return pid;
}

}  // namespace

Result<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& folder) {
  const auto file = folder / "relay.lock";
  if (int err = make_folders(folder)) return io_error("create", folder, err);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return io_error("open", file, errno);
  // Owns the descriptor from here on, so each early return below closes it.
  InstanceLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) return io_error("lock", file, err);
    const long pid = holder_pid(fd);
    const std::string who = pid > 0 ? "another Farwick (pid " + std::to_string(pid) + ")" : "another Farwick";
    return Error{who + " is already running with this settings folder", ErrorKind::Failed};
  }
  const std::string mine = std::to_string(::getpid()) + "\n";
  // Emptied first so no digits of a longer old pid remain. A process refused between the two calls
  // reads an empty file and leaves the pid out of its message.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, mine.data(), mine.size(), 0) != static_cast<ssize_t>(mine.size())) {
    return io_error("write", file, errno);
  }
  return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the flock
}

}  // namespace farwick
