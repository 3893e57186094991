// Where farwick-remote finds the services and keeps its session.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace farwick::remote {

struct RemoteSettings {
  std::string api_key;
  std::string db_url;             // no trailing '/'
  std::filesystem::path folder;   // farwick's settings folder; remote-session.json lives here
};

// Each value from the flag when given, else FARWICK_REMOTE_API_KEY / FARWICK_REMOTE_DB_URL,
// else config.json in the settings folder (as farwick reads it), else the build's defaults.
// Fails when no settings folder is known or no API key is found anywhere.
Result<RemoteSettings> resolve_remote_settings(const std::string& api_key_flag, const std::string& db_url_flag);

}  // namespace farwick::remote
