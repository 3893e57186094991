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
  std::vector<std::pair<std::string, std::string>> fields = {{"working_dir", c.working_dir},
                                                             {"claude_path", c.claude_path},
                                                             {"firebase_api_key", c.firebase_api_key},
                                                             {"firebase_db_url", c.firebase_db_url}};
  if (!c.webapp_url.empty()) fields.emplace_back("webapp_url", c.webapp_url);
  return write_string_object(fields);
}

Result<AppConfig> parse_config(std::string_view text) {
  auto m = parse_string_object(text, {"working_dir", "claude_path", "firebase_api_key", "firebase_db_url"},
                               {"webapp_url"});
  if (!m) return m.failure();
  auto& v = m.value();
  return AppConfig{v["working_dir"], v["claude_path"], v["firebase_api_key"], v["firebase_db_url"], v["webapp_url"]};
}

std::optional<AppConfig> parse_config_file(std::string_view text) {
  auto c = parse_config(text);
  if (!c) return std::nullopt;
  return std::move(c).value();
}

}  // namespace farwick
