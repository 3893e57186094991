// Reads what `claude -p --output-format stream-json --verbose` prints while it works, so the relay
// can show progress (the text so far, the current step) before the answer is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.hpp"

namespace farwick {

// The last line of a run: {"type":"result", ...}.
struct CliFinalResult {
  std::string text;        // "result": the answer, as plain -p prints it
  bool is_error = false;   // "is_error"; when absent, a subtype other than "success"
  std::string subtype;     // "subtype", e.g. "success"
  std::string session_id;  // "session_id"
  std::optional<double> total_cost_usd;
  std::optional<std::int64_t> duration_ms;

  bool operator==(const CliFinalResult&) const = default;
};

inline constexpr std::size_t kMaxWrittenFiles = 10000;

// One line longer than this is not kept: the answer of a run fits many times over, and a runaway
// line must not take all memory.
inline constexpr std::size_t kMaxCliLineBytes = std::size_t{64} << 20;

// Fed the CLI's stdout in chunks of any size; splits it into lines and keeps what each says.
// Every text it keeps is valid UTF-8 (bad bytes become U+FFFD); absent or mistyped fields are
// skipped, never an error. Not thread-safe: one reader per run, fed from one place.
class CliStreamReader {
 public:
  explicit CliStreamReader(std::size_t max_line_bytes = kMaxCliLineBytes);

  // Takes the next bytes. Invalid when a line grew past the limit: that line is dropped up to its
  // line break (the error is given once per such line) and the lines after it are read as usual.
  Result<void> feed(std::string_view bytes);

  // End of output: a last line without a line break is read too.
  Result<void> finish();

  // The session the CLI runs under (from the init line, else from the result line); empty until known.
  const std::string& session_id() const { return session_id_; }

  // The assistant's text blocks so far, in order, separated by a blank line. It only ever grows at
  // its end (and always by whole characters), so a caller may publish it piece by piece. With
  // --include-partial-messages it grows with every text_delta; the whole assistant line that
  // follows a streamed message adds nothing more.
  const std::string& text() const { return text_; }

  // The latest tool use in a few words ("Running: npm test", "Editing src/app.ts"); empty before
  // the first one.
  const std::string& step() const { return step_; }

  // The files the run's file tools (Write, Edit, MultiEdit, NotebookEdit) were asked to write, as
  // their inputs name them, in the order first named; a use whose result came back as an error
  // (denied, or it failed) is left out. At most kMaxWrittenFiles.
  std::vector<std::string> written_files() const;

  // The result line, once it came.
  const std::optional<CliFinalResult>& result() const { return result_; }

  // Lines that are not a JSON object, each followed by a line break (what plain -p would print,
  // or an error the CLI wrote to stdout).
  const std::string& plain_output() const { return plain_; }

  // Grows whenever anything above changed: a caller writes progress only when it differs from
  // the value it saw last.
  std::uint64_t generation() const { return generation_; }

 private:
  void take_line(std::string_view line);
  void take_event(std::string_view line);
  void take_stream_event(const nlohmann::json& event);
  void add_text(std::string_view text, bool new_block);
  void note_file_use(const nlohmann::json& block, const nlohmann::json* input);

  std::size_t max_line_;
  std::string pending_;       // bytes of the line not finished yet
  bool skipping_ = false;     // inside a line that grew past the limit
  std::string session_id_;
  std::string text_;
  std::string step_;
  std::optional<CliFinalResult> result_;
  std::string plain_;
  std::uint64_t generation_ = 0;
  // Partial messages: the message whose deltas come now, and the block they belong to.
  std::string streaming_message_;
  std::int64_t streaming_block_ = -1;
  bool block_started_ = false;  // the current block's first text is in text_
  struct FileToolUse {
    std::string id;
    std::string path;
    bool failed = false;
  };
  std::vector<FileToolUse> file_uses_;
  std::vector<std::string> streamed_ids_;  // the last few messages whose text came as deltas
  bool streamed_without_id_ = false;       // deltas came for a message that gave no id
};

}  // namespace farwick
