#include "state/config_store.hpp"

#include <filesystem>

#include "build_settings.hpp"
#include "state/claude_candidates.hpp"
#include "state/file_io.hpp"
#include "state/paths.hpp"

namespace farwick {

void save_config_to_disk(const AppConfig& config) {
  auto folder = settings_folder();
  if (!folder) return;
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  (void)replace_file_atomically(*folder / "config.json", config_file_text(config), 0644);
}

AppConfig default_config() {
  auto home = home_folder();
  return AppConfig{home ? path_text(*home) : std::string(), "", build::firebase_api_key,
                   build::firebase_db_url};
}

AppConfig resolve_settings() {
  std::optional<AppConfig> from_file;
  if (auto folder = settings_folder()) {
    if (auto text = read_file(*folder / "config.json")) from_file = parse_config_file(*text);
  }
  AppConfig config = from_file ? *from_file : default_config();
  if (!config.claude_path.empty()) return config;
  if (auto found = find_claude_candidate()) {
    config.claude_path = *found;
    save_config_to_disk(config);
  }
  return config;
}

}  // namespace farwick
