#include "daemon/sessions/transcript_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

namespace farwick::sessions {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

Error io(const std::string& what) { return Error{what + ": " + std::strerror(errno), ErrorKind::Io}; }

}  // namespace

TranscriptTail::TranscriptTail(int fd, std::uint64_t end) : fd_(fd), buf_start_(end), line_start_(end) {}

TranscriptTail::TranscriptTail(TranscriptTail&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), buf_start_(o.buf_start_), cursor_(o.cursor_),
      line_start_(o.line_start_) {}

TranscriptTail& TranscriptTail::operator=(TranscriptTail&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    buf_start_ = o.buf_start_;
    cursor_ = o.cursor_;
    line_start_ = o.line_start_;
  }
  return *this;
}

TranscriptTail::~TranscriptTail() {
  if (fd_ >= 0) ::close(fd_);
}

Result<TranscriptTail> TranscriptTail::open(const std::filesystem::path& file, std::optional<std::uint64_t> end) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return io("Could not open " + file.string());
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{file.string() + " is not a file", ErrorKind::Io};
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (end && *end < size) size = *end;
  return TranscriptTail(fd, size);
}

Result<bool> TranscriptTail::read_before() {
  if (buf_start_ == 0) return false;
  // Chunks grow with the line in hand, so a long line is put together in a few copies.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(kChunk, cursor_), buf_start_));
  // Read straight in front of what is kept: no second copy of a long line.
  buf_.erase(cursor_);  // what was given already is not needed again
  buf_.insert(0, n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, buf_.data() + got, n - got, static_cast<off_t>(buf_start_ - n + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return io("Could not read a transcript");
    if (r == 0) return Error{"The transcript became shorter while it was read", ErrorKind::Io};
    got += static_cast<std::size_t>(r);
  }
  buf_start_ -= n;
  cursor_ = buf_.size();
  return true;
}

Result<std::optional<std::string_view>> TranscriptTail::previous(std::size_t longest) {
  bool skipping = false;  // inside a line too long to keep: its bytes are dropped as they come
  for (;;) {
    const std::string_view before(buf_.data(), cursor_);
    const std::size_t nl = before.rfind('\n');
    if (nl != std::string_view::npos || (buf_start_ == 0 && cursor_ > 0)) {
      const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
      const std::size_t end = cursor_;
      cursor_ = nl == std::string_view::npos ? 0 : nl;
      line_start_ = buf_start_ + begin;
      if (skipping) {
        skipping = false;
        continue;
      }
      if (end == begin || end - begin > longest) continue;
      return std::optional<std::string_view>(std::string_view(buf_.data() + begin, end - begin));
    }
    if (buf_start_ == 0) return std::optional<std::string_view>();
    if (cursor_ > longest) {
      // The line in hand is too long already: keep none of it, and drop the rest as it comes.
      buf_.erase(0, cursor_);
      cursor_ = 0;
      skipping = true;
    }
    auto more = read_before();
    if (!more) return more.failure();
  }
}

}  // namespace farwick::sessions
