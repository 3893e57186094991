// Reads a transcript's lines from its end towards its start, a chunk at a time, so the last turns
// of a session of tens of MB come without reading the rest of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace farwick::sessions {

class TranscriptTail {
 public:
  // Opens `file` to read backwards from byte `end` (the file's size when not given, or when larger).
  static Result<TranscriptTail> open(const std::filesystem::path& file, std::optional<std::uint64_t> end = {});
  TranscriptTail(TranscriptTail&&) noexcept;
  TranscriptTail& operator=(TranscriptTail&&) noexcept;
  ~TranscriptTail();

  // The line before the last one given (without its newline), or nothing at the file's start.
  // Empty lines are passed over, and so are lines longer than `longest`, without holding them.
  // The view lives until the next call. Io when the file cannot be read.
  Result<std::optional<std::string_view>> previous(std::size_t longest);

  // The file offset at which the line given last starts.
  std::uint64_t offset() const { return line_start_; }

 private:
  TranscriptTail(int fd, std::uint64_t end);
  Result<bool> read_before();  // one more chunk before buf_; false at the file's start

  int fd_ = -1;
  std::string buf_;             // the bytes [buf_start_, buf_start_ + buf_.size()) of the file
  std::uint64_t buf_start_ = 0;
  std::size_t cursor_ = 0;      // buf_[cursor_, …) is already given
  std::uint64_t line_start_ = 0;
};

}  // namespace farwick::sessions
