/*
 * Turns pasted service settings into the strings that are saved and used, or into an error text.
 * normalize_service_settings runs one check per field and gathers the faults; both address checks
 * cut their URL up with split_url. default_webapp_url goes the other way and builds an address
 * from a project name found in the other settings. service_settings_problem runs the same key and
 * database checks on a saved configuration. No state is kept between calls.
 */
#include "account/service_settings.hpp"

#include <vector>

#include "platform/loopback_host.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

constexpr const char* kWhereKey =
    "copy the Web API key from the Firebase console: Project settings → General (or the apiKey of your web "
    "app's configuration)";
constexpr const char* kWhereDb =
    "copy the address shown at the top of Build → Realtime Database → Data in the Firebase console, like "
    "https://PROJECT-default-rtdb.firebaseio.com";

struct UrlParts {
  std::string scheme;  // "https" or "http"
  std::string host;    // as written, "[::1]" with its brackets
  std::string rest;    // path, from its first '/', or ""
};

bool host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// "scheme://host[:port][/path]" with nothing unusual in the host; the fault otherwise.
Result<UrlParts> split_url(std::string_view url, const char* what) {
  UrlParts p;
  std::string_view rest;
  if (url.starts_with("https://")) {
    p.scheme = "https";
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    p.scheme = "http";
    rest = url.substr(7);
  } else {
    return Error{std::string(what) + " must start with https://", ErrorKind::Invalid};
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  p.rest = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) {
    return Error{std::string(what) + " must not hold a user name", ErrorKind::Invalid};
  }
  std::string_view host = authority;
  // An IPv6 host has colons of its own, so the port is looked for only behind the ']':
  // "[::1]:9000" gives the host "[::1]" and leaves ":9000".
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return Error{std::string(what) + " has a broken host", ErrorKind::Invalid};
    p.host = std::string(host.substr(0, close + 1));
    host = host.substr(close + 1);
    if (!host.empty() && host[0] != ':') return Error{std::string(what) + " has a broken host", ErrorKind::Invalid};
  } else {
    const auto colon = host.find(':');
    p.host = std::string(host.substr(0, colon));
    // From here on `host` holds only what follows the name, ":443" for "example.com:443" or
    // nothing, as in the bracket branch, so one port check serves both.
    host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    if (p.host.empty()) return Error{std::string(what) + " has no host", ErrorKind::Invalid};
    for (char c : p.host) {
      if (!host_char(c)) return Error{std::string(what) + " has a broken host", ErrorKind::Invalid};
    }
  }
  if (!host.empty()) {  // ":port"
    const auto port = host.substr(1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return Error{std::string(what) + " has a broken port", ErrorKind::Invalid};
    }
  }
  // Needs the host already cut out, so it comes last; a bracketed host is passed with its
  // brackets.
  if (p.scheme == "http" && !is_loopback_host(p.host)) {
    return Error{std::string(what) + " must start with https:// (http:// only for a service on this computer)",
                 ErrorKind::Invalid};
  }
  return p;
}

// Gives the fault, or nothing for a usable key. It does not trim, so a space around the key counts
// as a wrong character; normalize_service_settings trims before calling.
std::optional<std::string> key_problem(std::string_view key) {
  if (key.empty()) return std::string("The Web API key is missing: ") + kWhereKey;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::string("The Web API key holds characters a key never has: ") + kWhereKey;
  }
  return std::nullopt;
}

Result<std::string> normal_db_url(std::string_view raw) {
  std::string url(trim_unicode_space(raw));
  while (url.ends_with('/')) url.pop_back();
  if (url.empty()) return Error{std::string("The database address is missing: ") + kWhereDb, ErrorKind::Invalid};
  auto parts = split_url(url, "The database address");
  if (!parts) return Error{parts.error() + ": " + kWhereDb, ErrorKind::Invalid};
  // Trailing slashes are already gone, so whatever is left here is a real path or a query behind a
  // slash.
  if (!parts->rest.empty()) {
    return Error{"The database address is the scheme and host only, without a path: " + std::string(kWhereDb),
                 ErrorKind::Invalid};
  }
  return url;
}

Result<std::string> normal_webapp_url(std::string_view raw) {
  std::string url(trim_unicode_space(raw));
  // Empty is a valid answer, not a fault: webapp_url_of then falls back to the derived address.
  if (url.empty()) return url;
  auto parts = split_url(url, "The web app's address");
  if (!parts) {
    return Error{parts.error() + ": give the address the phone opens, like https://PROJECT.web.app",
                 ErrorKind::Invalid};
  }
  if (parts->rest.find_first_of("?#") != std::string::npos) {
    return Error{"The web app's address must not hold a query or fragment: give the address the phone opens, "
                 "like https://PROJECT.web.app",
                 ErrorKind::Invalid};
  }
  if (parts->rest.empty()) url += '/';
  return url;
}

// The first DNS label of a host, or "".
std::string_view first_label(std::string_view host) { return host.substr(0, host.find('.')); }

// The id becomes a single DNS label in front of ".web.app", hence at most 63 characters and no
// dot, which would name a different host.
bool project_id_shape(std::string_view id) {
  if (id.empty() || id.size() > 63) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

Result<ServiceSettings> normalize_service_settings(const ServiceSettings& raw) {
  ServiceSettings out;
  std::vector<std::string> faults;
  out.api_key = std::string(trim_unicode_space(raw.api_key));
  if (auto p = key_problem(out.api_key)) faults.push_back(*p);
  auto db = normal_db_url(raw.db_url);
  if (db) out.db_url = std::move(db).value();
  else faults.push_back(db.error());
  auto web = normal_webapp_url(raw.webapp_url);
  if (web) out.webapp_url = std::move(web).value();
  else faults.push_back(web.error());
  // `out` leaves only when all three fields passed, so callers never get half-normalized settings.
  if (faults.empty()) return out;
  std::string text;
  for (const auto& f : faults) text += (text.empty() ? "" : "\n") + f;
  return Error{text, ErrorKind::Invalid};
}

std::optional<std::string> default_webapp_url(std::string_view project_id, std::string_view auth_domain,
                                              std::string_view db_url) {
  // The sources are tried in order, each only while `project` is still empty. A project id that is
  // given but misshapen ends in nullopt; the other two are not tried in its place.
  std::string project(trim_unicode_space(project_id));
  if (project.empty() && auth_domain.ends_with(".firebaseapp.com")) project = first_label(auth_domain);
  if (project.empty()) {
    std::string_view host = db_url;
    if (host.starts_with("https://")) host.remove_prefix(8);
    const auto label = first_label(host);
    constexpr std::string_view kDefault = "-default-rtdb";
    if (label.ends_with(kDefault)) project = label.substr(0, label.size() - kDefault.size());
  }
  if (!project_id_shape(project)) return std::nullopt;
  return "https://" + project + ".web.app/";
}

ServiceSettings service_settings_from(const FirebaseWebConfig& config) {
  // Copied as pasted, with no trimming or checking; that is left to normalize_service_settings.
  // When no default can be derived, the web address stays empty, which is accepted there.
  ServiceSettings s{config.api_key, config.database_url, config.webapp_url};
  if (s.webapp_url.empty()) {
    s.webapp_url = default_webapp_url(config.project_id, config.auth_domain, config.database_url).value_or("");
  }
  return s;
}

std::optional<std::string> webapp_url_of(const AppConfig& config) {
  if (!config.webapp_url.empty()) return config.webapp_url;
  return default_webapp_url({}, {}, config.firebase_db_url);
}

std::optional<std::string> service_settings_problem(const AppConfig& config) {
  std::optional<std::string> problem = key_problem(config.firebase_api_key);
  // The database is looked at only when the key is fine, so at most one fault is reported.
  if (!problem) {
    auto db = normal_db_url(config.firebase_db_url);
    if (!db) problem = db.error();
  }
  return problem;
}

}  // namespace farwick
