#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

// The settings record; the key order here is the order of every JSON form of it.
struct AppConfig {
  std::string working_dir;
  std::string claude_path;
  std::string firebase_api_key;
  std::string firebase_db_url;

  bool operator==(const AppConfig&) const = default;
};

// {"working_dir":…, "claude_path":…, "firebase_api_key":…, "firebase_db_url":…} in that order.
nlohmann::ordered_json config_to_json(const AppConfig& c);

// The written form of config.json (two-space indent, one key per line, no final line break).
std::string config_file_text(const AppConfig& c);

// Reads config.json text; Invalid, with the broken rule as text, when it breaks one of them.
Result<AppConfig> parse_config(std::string_view text);

// parse_config's record, or nothing when the text is invalid.
std::optional<AppConfig> parse_config_file(std::string_view text);

}  // namespace farwick
