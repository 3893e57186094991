// What a session's list entry says about it, read forward through its transcript without parsing
// most lines: only the few that can be a person's prompt, a title or the folder are parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace farwick::sessions {

struct TranscriptSummary {
  std::string custom_title;  // the last `-n` / rename of the session
  std::string first_prompt;  // title_of_prompt of the first prompt a person typed
  std::size_t prompts = 0;   // prompts a person typed (not tool results, not subagents)
  std::string cwd;           // the first `cwd` the lines carry
  std::uint64_t scanned = 0; // bytes read up to the end of the last whole line

  std::string title() const { return custom_title.empty() ? first_prompt : custom_title; }
  bool operator==(const TranscriptSummary&) const = default;
};

// Continues `so_far` (read up to so_far.scanned) to the file's last whole line, so a session that
// grew is read only for what it gained. Io when the file cannot be read.
Result<TranscriptSummary> summarize_transcript(const std::filesystem::path& file, TranscriptSummary so_far = {});

// The same over bytes in memory (for the fuzz target): `text` as a whole file.
TranscriptSummary summarize_transcript_text(std::string_view text);

}  // namespace farwick::sessions
