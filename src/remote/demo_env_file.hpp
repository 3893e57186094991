// remote.env: the settings of the local demo (scripts/run-local.sh), which writes the file while
// the demo runs and removes it when the demo stops, so its presence means "talk to the demo".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace farwick::remote {

// KEY=VALUE lines; blank lines and lines starting with '#' are skipped; a value wrapped in one
// pair of single or double quotes loses them. Only the keys farwick-remote reads are kept, so
// the file can never set anything else in the process.
std::vector<std::pair<std::string, std::string>> parse_demo_env(std::string_view text);

// FARWICK_REMOTE_ENV when set (empty: none), else $FARWICK_DEMO_DIR/remote.env, else
// ${XDG_STATE_HOME:-~/.local/state}/farwick-demo/remote.env.
std::optional<std::filesystem::path> demo_env_path();

// Sets the file's variables in this process (they win over the environment); returns the
// file's path when there was one to apply.
std::optional<std::filesystem::path> apply_demo_env();

}  // namespace farwick::remote
