#include "state/app_config.hpp"

#include "state/string_object.hpp"

namespace farwick {

nlohmann::ordered_json config_to_json(const AppConfig& c) {
  nlohmann::ordered_json j;
  j["working_dir"] = c.working_dir;
  j["claude_path"] = c.claude_path;
  j["firebase_api_key"] = c.firebase_api_key;
  j["firebase_db_url"] = c.firebase_db_url;
  return j;
}

std::string config_file_text(const AppConfig& c) {
  return write_string_object({{"working_dir", c.working_dir},
                              {"claude_path", c.claude_path},
                              {"firebase_api_key", c.firebase_api_key},
                              {"firebase_db_url", c.firebase_db_url}});
}

std::optional<AppConfig> parse_config_file(std::string_view text) {
  auto m = read_string_object(text, {"working_dir", "claude_path", "firebase_api_key", "firebase_db_url"});
  if (!m) return std::nullopt;
  return AppConfig{(*m)["working_dir"], (*m)["claude_path"], (*m)["firebase_api_key"],
                   (*m)["firebase_db_url"]};
}

}  // namespace farwick
