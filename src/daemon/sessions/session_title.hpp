// Names a session for the CLI's own `claude --resume` (its picker, and `--resume "<title>"`) the
// way `-n NAME` does: a `custom-title` and an `agent-name` line appended to its transcript. Done
// after the run instead of with `-n`, whose name (a prompt's first line) every local user could read
// on the command line. The CLI reads the last title in the file, so a later name wins.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace farwick::sessions {

// The two lines `-n` writes, each ending in a newline.
std::string session_title_lines(std::string_view id, std::string_view title);

// Appends them to `file` in one write, on a line of their own (a run ended in the middle of a line
// leaves that line unfinished). The file must be there already, a regular file of the owner of the
// folder it is in (never created, never followed through a link: it keeps the owner and the
// owner-only mode the CLI gave it).
// Io when it cannot be opened or written, Refused when it is not such a file.
Result<void> append_session_title(const std::filesystem::path& file, std::string_view id, std::string_view title);

// Names the session `id` of `working_dir` in the store under `config`, unless a `claude` in a
// terminal may be writing it now: one naming it, or continuing or picking the folder's newest when
// it is that (Refused: two programs never append to one transcript). A plain `claude` open in the
// folder writes its own session and does not keep ours from being named. False
// when there is nothing to name: an empty title, or no transcript (the CLI never started).
Result<bool> name_session(const std::filesystem::path& config, const std::string& working_dir, const std::string& id,
                          std::string_view title);

}  // namespace farwick::sessions
