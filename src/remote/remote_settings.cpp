/*
 * Settles the API key, database URL and folder before any request is made. The folder comes first,
 * since the configuration file is looked up in it, and each value is then chosen separately, so a
 * flag for one can be combined with a file entry for the other.
 */
#include "remote/remote_settings.hpp"

#include <cstdlib>

#include "state/app_config.hpp"
#include "state/config_store.hpp"
#include "state/file_io.hpp"
#include "state/paths.hpp"

namespace farwick::remote {
namespace {

std::string first_of(const std::string& flag, const char* env, const std::string& fallback) {
  if (!flag.empty()) return flag;
  // A variable that is set but empty counts as unset.
  if (const char* v = std::getenv(env); v && *v) return v;
  return fallback;
}

}  // namespace

Result<RemoteSettings> resolve_remote_settings(const std::string& api_key_flag, const std::string& db_url_flag) {
  auto folder = settings_folder();
  if (!folder) return Error{"no home folder is known, so there is no settings folder"};
  // config.json is only read: farwick's own start-up may fill in and write back defaults, this
  // client never touches the file.
  std::optional<AppConfig> from_file;
  if (auto text = read_file(*folder / "config.json")) from_file = parse_config_file(*text);
  const AppConfig base = from_file ? *from_file : default_config();

  RemoteSettings s;
  s.folder = *folder;
  s.api_key = first_of(api_key_flag, "FARWICK_REMOTE_API_KEY", base.firebase_api_key);
  s.db_url = first_of(db_url_flag, "FARWICK_REMOTE_DB_URL", base.firebase_db_url);
  while (!s.db_url.empty() && s.db_url.back() == '/') s.db_url.pop_back();
  if (s.api_key.empty()) {
    return Error{"no API key: set firebase_api_key in " + path_text(*folder / "config.json") +
                 ", FARWICK_REMOTE_API_KEY or --api-key"};
  }
  // Checked after the slashes are stripped, so a URL of just "/" ends up empty and is reported
  // here as missing.
  if (s.db_url.empty()) return Error{"no database URL: set firebase_db_url, FARWICK_REMOTE_DB_URL or --db-url"};
  return s;
}

}  // namespace farwick::remote
