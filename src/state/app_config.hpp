#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace farwick {

// The settings record; the key order here is the order of every JSON form of it.
struct AppConfig {
  // The four fields every version has, with webapp_url optional.
  AppConfig(std::string working_dir = {}, std::string claude_path = {}, std::string firebase_api_key = {},
            std::string firebase_db_url = {}, std::string webapp_url = {})
      : working_dir(std::move(working_dir)),
        claude_path(std::move(claude_path)),
        firebase_api_key(std::move(firebase_api_key)),
        firebase_db_url(std::move(firebase_db_url)),
        webapp_url(std::move(webapp_url)) {}

  std::string working_dir;
  std::string claude_path;
  std::string firebase_api_key;
  std::string firebase_db_url;
  // Where the phone's web app is served; "" means the Firebase Hosting address derived from the
  // project. Optional in the file (older versions neither write nor need it).
  std::string webapp_url;

  bool operator==(const AppConfig&) const = default;
};

// {"working_dir":…, "claude_path":…, "firebase_api_key":…, "firebase_db_url":…} in that order.
nlohmann::ordered_json config_to_json(const AppConfig& c);

// The written form of config.json (two-space indent, one key per line, no final line break);
// webapp_url follows the four only when it is set.
std::string config_file_text(const AppConfig& c);

// Reads config.json text; Invalid, with the broken rule as text, when it breaks one of them.
// An optional webapp_url that is not a string is ignored, as a key this version does not know is.
Result<AppConfig> parse_config(std::string_view text);

// parse_config's record, or nothing when the text is invalid.
std::optional<AppConfig> parse_config_file(std::string_view text);

}  // namespace farwick
