// What a later diff of a run needs, kept per run in one small owner-only file of the relay's
// settings folder (run-changes.json), so that a diff can be asked for after a restart too. Only the
// last kRememberedRuns runs are kept; older ones are forgotten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace farwick {

inline constexpr std::size_t kRememberedRuns = 500;

struct RememberedRun {
  std::string conversation;
  std::string prompt;   // the key of the prompt that ran
  bool git = false;     // false: outside a work tree, nothing to compare
  std::string top;      // the work tree's top folder
  std::string prefix;   // the project's folder below it ("" or "sub/dir/")
  std::string before;   // tree ids of the snapshots before and after the run
  std::string after;
  std::string project;  // the folder it ran in
  std::int64_t at = 0;  // ms since the epoch
};

class RunMemory {
 public:
  explicit RunMemory(std::filesystem::path folder);

  // Adds `run`, in place of an earlier one of the same prompt; the oldest past the limit go.
  Result<void> remember(const RememberedRun& run, std::size_t limit = kRememberedRuns) const;
  // The run of `prompt` in `conversation`, when it is still kept.
  Result<std::optional<RememberedRun>> find(const std::string& conversation, const std::string& prompt) const;

  static constexpr const char* kFileName = "run-changes.json";

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

}  // namespace farwick
