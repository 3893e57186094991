// What one run changed, watched from around it: a snapshot of the project's git work tree before
// the CLI starts and another after it ends, or outside git the files its file tools wrote. The
// answer gets the changes text; what a later diff needs is remembered (run_memory.hpp).
//
// Nothing here ever holds up or changes an answer: a snapshot or a compare that fails leaves the
// changes out, with one log line for the run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/changes/work_tree_snapshot.hpp"
#include "platform/async.hpp"

namespace farwick {

class RunChangesWatch {
 public:
  // The snapshot before the run of a prompt in `folder`. Without `memory_folder` (no settings
  // folder) the changes are still told, but no diff can be asked for later.
  static Task<RunChangesWatch> begin(std::string folder, std::optional<std::filesystem::path> memory_folder);

  // After the run: the changes text for the answer (schema::changes_text), or "" when the run
  // changed nothing or what it changed could not be told. `written` are the files the CLI's file
  // tools wrote (CliStreamReader::written_files), read only outside git. The run is remembered
  // under (conversation, prompt) for a diff.
  Task<std::string> end(std::vector<std::string> written, std::string conversation, std::string prompt);

 private:
  std::string folder_;
  std::optional<std::filesystem::path> memory_;
  std::optional<WorkTreeSnapshot> before_;
  bool in_git_ = false;
  bool failed_ = false;  // the snapshot before failed (and was logged): nothing to tell
};

}  // namespace farwick
