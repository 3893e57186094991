/*
 * Turns the updater's JSON answer into a ReleaseManifest and chooses the package this installation
 * should fetch. Reading settles the version, notes and date first, then fills either the
 * per-platform map or the single package, never both. The caller builds its keys from target,
 * architecture and bundle type and hands them with the manifest to the picker.
 */
#include "updates/release_manifest.hpp"

#include <nlohmann/json.hpp>

#include "updates/rfc3339_date.hpp"

namespace farwick {
namespace {

using nlohmann::json;

// An optional text field: absent and null are "not given"; anything else must be a string.
Result<std::optional<std::string>> optional_text(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Error{std::string("the `") + name + "` field is not a string in the updater response"};
  return std::optional<std::string>{it->get<std::string>()};
}

// Unlike optional_text, a value of the wrong type counts as missing here, so the caller decides
// whether that is an error.
std::optional<std::string> text_or_nothing(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<ReleaseManifest> read_release_manifest(const json& body) {
  if (!body.is_object()) return Error{"the updater response is not a JSON object"};
  ReleaseManifest m;

  auto version = optional_text(body, "version");
  if (!version) return Error{version.error()};
  // `name` is consulted only when `version` is absent or null; a malformed `version` is refused,
  // not replaced.
  if (!version.value()) {
    version = optional_text(body, "name");
    if (!version) return Error{version.error()};
  }
  if (!version.value()) return Error{"the `version` field was not set on the updater response"};
  // This view points into the string held by `version`, which must stay unchanged until the copy
  // into m.version below. Every leading v goes: "vv1.2.0" becomes "1.2.0".
  std::string_view v = *version.value();
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto semver = parse_semver(v);
  if (!semver) return Error{"the `version` field is not a semantic version: " + *version.value()};
  m.version = std::string(v);
  m.semver = std::move(*semver);

  auto notes = optional_text(body, "notes");
  if (!notes) return Error{notes.error()};
  m.notes = std::move(notes.value());

  auto pub_date = optional_text(body, "pub_date");
  if (!pub_date) return Error{pub_date.error()};
  if (pub_date.value() && !is_rfc3339_date_time(*pub_date.value()))
    return Error{"the `pub_date` field is not an RFC 3339 date-time: " + *pub_date.value()};
  m.pub_date = std::move(pub_date.value());

  if (auto platforms = body.find("platforms"); platforms != body.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return Error{"the `platforms` field is not an object in the updater response"};
    for (auto& [key, entry] : platforms->items()) {
      ReleaseManifest::Entry e;
      // An entry that is no object is kept with neither field, so one bad platform does not spoil
      // the manifest for the others.
      if (entry.is_object()) {
        e.url = text_or_nothing(entry, "url");
        e.signature = text_or_nothing(entry, "signature");
      }
      m.platforms.emplace(key, std::move(e));
    }
    // With `platforms` given, even as an empty object, a top-level `url` and `signature` are
    // ignored.
    return m;
  }

  auto url = text_or_nothing(body, "url");
  if (!url) return Error{"the `url` field was not set on the updater response"};
  auto signature = text_or_nothing(body, "signature");
  if (!signature) return Error{"the `signature` field was not set on the updater response"};
  m.single = ReleasePackage{std::move(*url), std::move(*signature)};
  return m;
}

// For linux, x86_64 and deb this gives "linux-x86_64-deb", then "linux-x86_64"; an empty bundle
// type gives only the second.
std::vector<std::string> platform_keys(const std::string& target, const std::string& arch,
                                       const std::string& bundle_type) {
  std::vector<std::string> keys;
  if (!bundle_type.empty()) keys.push_back(target + "-" + arch + "-" + bundle_type);
  keys.push_back(target + "-" + arch);
  return keys;
}

// A single package wins whatever the keys are. Otherwise an entry lacking url or signature is
// passed over and the next key gets its turn.
Result<ReleasePackage> pick_package(const ReleaseManifest& manifest, const std::vector<std::string>& keys) {
  if (manifest.single) return *manifest.single;
  for (auto& key : keys) {
    auto it = manifest.platforms.find(key);
    if (it != manifest.platforms.end() && it->second.url && it->second.signature)
      return ReleasePackage{*it->second.url, *it->second.signature};
  }
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
  list += "]";
  return Error{"None of the fallback platforms `" + list + "` were found in the response `platforms` object"};
}

}  // namespace farwick
