#include "state/claude_candidates.hpp"

#include <sys/stat.h>

#include "state/paths.hpp"

namespace farwick {

std::vector<std::string> claude_candidates() {
  std::vector<std::string> out;
  if (auto home = home_folder()) {
    out.push_back(path_text(*home / ".claude/local/claude"));
    out.push_back(path_text(*home / ".local/bin/claude"));
  }
  out.emplace_back("/usr/local/bin/claude");
  out.emplace_back("/opt/homebrew/bin/claude");
  return out;
}

std::optional<std::string> find_claude_candidate() {
  for (auto& c : claude_candidates()) {
    struct stat st{};
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  return std::nullopt;
}

}  // namespace farwick
