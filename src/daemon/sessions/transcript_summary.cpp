#include "daemon/sessions/transcript_summary.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "daemon/sessions/transcript_line.hpp"

namespace farwick::sessions {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
// A prompt, a title or the folder sits in a line no longer than this; longer ones are tool
// results and pasted pictures, passed over without being kept.
constexpr std::size_t kLongestParsedLine = 256 * 1024;
// The CLI writes `type` and `isSidechain` before `message`: they are looked for here only.
constexpr std::size_t kHead = 4096;

bool has(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

class Scan {
 public:
  explicit Scan(TranscriptSummary& s) : s_(s) {}

  // `line` whole when `whole`, else only its head (it was too long to keep).
  void line(std::string_view line, bool whole) {
    const std::string_view head = line.substr(0, kHead);
    // `cwd` comes after `message` in user lines: looked for in whole lines until it is known.
    const bool wants_cwd = s_.cwd.empty() && whole && has(line, "\"cwd\":");
    const bool title = has(head, "\"type\":\"custom-title\"");
    const bool prompt = whole && has(head, "\"type\":\"user\"") && may_hold_turns(line);
    if (!whole || !(wants_cwd || title || prompt)) return;
    auto parsed = parse_transcript_line(line);
    if (!parsed) return;
    if (s_.cwd.empty()) s_.cwd = parsed->cwd;
    if (parsed->type == "custom-title" && !parsed->custom_title.empty()) s_.custom_title = parsed->custom_title;
    if (parsed->type != "user") return;
    for (const auto& t : parsed->turns) {
      if (t.kind != HistoryTurn::Kind::Prompt) continue;
      if (s_.first_prompt.empty()) s_.first_prompt = title_of_prompt(t.text);
      ++s_.prompts;
      break;
    }
  }

 private:
  TranscriptSummary& s_;
};

// Feeds whole lines to `scan` and keeps the unfinished one between chunks (only its head when long).
class LineSplitter {
 public:
  explicit LineSplitter(Scan& scan) : scan_(scan) {}

  // Returns how many bytes of `data` ended whole lines (the rest is held).
  std::size_t feed(std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const void* nl = ::memchr(data.data() + done, '\n', data.size() - done);
      if (!nl) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - data.data());
      const std::string_view piece = data.substr(done, end - done);
      if (held_.empty() && !overlong_) {
        if (!piece.empty()) scan_.line(piece, true);
      } else {
        add(piece);
        scan_.line(held_, !overlong_);
        held_.clear();
        overlong_ = false;
      }
      done = end + 1;
    }
    add(data.substr(done));
    return done;
  }

  bool holding() const { return !held_.empty() || overlong_; }

 private:
  void add(std::string_view piece) {
    if (overlong_) {
      if (held_.size() < kHead) held_.append(piece.substr(0, kHead - held_.size()));
      return;
    }
    held_.append(piece);
    if (held_.size() > kLongestParsedLine) {
      held_.resize(kHead);
      held_.shrink_to_fit();
      overlong_ = true;
    }
  }

  Scan& scan_;
  std::string held_;
  bool overlong_ = false;
};

}  // namespace

Result<TranscriptSummary> summarize_transcript(const std::filesystem::path& file, TranscriptSummary so_far) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error{"Could not open " + file.string() + ": " + ::strerror(errno), ErrorKind::Io};
  Scan scan(so_far);
  LineSplitter lines(scan);
  std::string chunk(kChunk, '\0');
  std::uint64_t at = so_far.scanned;
  std::uint64_t whole_end = so_far.scanned;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Error{"Could not read " + file.string() + ": " + ::strerror(e), ErrorKind::Io};
    }
    if (n == 0) break;
    const std::size_t ended = lines.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    // A line that ends in this chunk moves the mark to this chunk's last newline.
    if (ended > 0) whole_end = at + ended;
    at += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  so_far.scanned = whole_end;
  return so_far;
}

TranscriptSummary summarize_transcript_text(std::string_view text) {
  TranscriptSummary s;
  Scan scan(s);
  LineSplitter lines(scan);
  for (std::size_t at = 0; at < text.size(); at += kChunk) {
    const std::size_t ended = lines.feed(text.substr(at, kChunk));
    if (ended > 0) s.scanned = at + ended;
  }
  return s;
}

}  // namespace farwick::sessions
