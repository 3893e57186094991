#include "state/config_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "build_settings.hpp"
#include "platform/log.hpp"
#include "state/claude_candidates.hpp"
#include "state/file_io.hpp"
#include "state/paths.hpp"

namespace farwick {
namespace {

std::filesystem::path config_path(const std::filesystem::path& folder) { return folder / "config.json"; }


}  // namespace

Result<void> save_config_to_disk(const AppConfig& config, unsigned mode) {
  auto folder = settings_folder();
  if (!folder) return Error{"Could not save config.json: no home folder is known", ErrorKind::Io};
  const auto file = config_path(*folder);
  if (struct stat st{}; ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode &= st.st_mode & 0777;
  return save_small_file(file, config_file_text(config), mode);
}

std::optional<AppConfig> load_config_from_disk() {
  auto folder = settings_folder();
  if (!folder) return std::nullopt;
  auto text = read_small_file(config_path(*folder));
  if (!text) return std::nullopt;
  return parse_config_file(text.value());
}

AppConfig default_config() {
  auto home = home_folder();
  return AppConfig{home ? path_text(*home) : std::string(), "", build::firebase_api_key,
                   build::firebase_db_url};
}

AppConfig resolve_settings() {
  std::optional<AppConfig> from_file;
  bool may_write = true;
  if (auto folder = settings_folder()) {
    const auto file = config_path(*folder);
    auto text = read_small_file(file);
    std::optional<std::string> why;
    if (text) {
      auto parsed = parse_config(text.value());
      if (parsed) {
        from_file = std::move(parsed).value();
      } else {
        why = parsed.error();
      }
    } else if (text.kind() == ErrorKind::Invalid) {
      why = text.error();
    } else if (struct stat st{}; ::lstat(file.c_str(), &st) == 0 || errno != ENOENT) {
      // There but unreadable: what it holds is unknown, so it is not written over either.
      log_line("[config] " + text.error() + "; using the defaults without saving them");
      may_write = false;
    }
    if (why) may_write = keep_invalid_file(file, "config", *why, "using the defaults", "; using the defaults without saving them");
  }
  AppConfig config = from_file ? *from_file : default_config();
  if (!config.claude_path.empty()) return config;
  if (auto found = find_claude_candidate()) {
    config.claude_path = *found;
    if (may_write) {
      if (auto saved = save_config_to_disk(config); !saved) log_line("[config] " + saved.error());
    }
  }
  return config;
}

}  // namespace farwick
