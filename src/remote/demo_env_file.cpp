/*
 * Finds the local demo's settings file, parses it and puts its variables into the process
 * environment. apply_demo_env drives the rest: demo_env_path picks a single candidate,
 * parse_demo_env filters its text, and each pair that is left goes to setenv. Without a path or a
 * text to parse, the environment stays as it was.
 */
#include "remote/demo_env_file.hpp"

#include <array>
#include <cstdlib>

#include "state/file_io.hpp"
#include "state/paths.hpp"

namespace farwick::remote {
namespace {

constexpr std::array<std::string_view, 6> kKnownKeys = {
    "FIREBASE_AUTH_EMULATOR_HOST", "XDG_CONFIG_HOME",       "FARWICK_REMOTE_API_KEY",
    "FARWICK_REMOTE_DB_URL",       "FARWICK_REMOTE_EMAIL", "FARWICK_REMOTE_PASSWORD",
};

// Carriage returns go too, so a file with CRLF line ends parses like one with plain line feeds.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A relative or empty value counts as unset and leaves `out` untouched, so demo_env_path can go on
// to its next candidate.
bool absolute_env(const char* name, std::filesystem::path& out) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return false;
  out = v;
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_demo_env(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // At least two characters, or a lone quote would count as its own closing one. 'a b' becomes a
    // b; a value whose ends differ keeps both.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    for (auto known : kKnownKeys) {
      // A key given twice is kept twice, in file order, so its later line wins when apply_demo_env
      // sets them.
      if (key == known) out.emplace_back(std::string(key), std::string(value));
    }
  }
  return out;
}

std::optional<std::filesystem::path> demo_env_path() {
  if (const char* named = std::getenv("FARWICK_REMOTE_ENV")) {
    if (!*named) return std::nullopt;
    return std::filesystem::path(named);
  }
  std::filesystem::path dir;
  if (absolute_env("FARWICK_DEMO_DIR", dir)) return dir / "remote.env";
  if (absolute_env("XDG_STATE_HOME", dir)) return dir / "farwick-demo" / "remote.env";
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "state" / "farwick-demo" / "remote.env";
}

std::optional<std::filesystem::path> apply_demo_env() {
  auto path = demo_env_path();
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text) return std::nullopt;
  for (const auto& [key, value] : parse_demo_env(*text)) ::setenv(key.c_str(), value.c_str(), 1);
  return path;
}

}  // namespace farwick::remote
