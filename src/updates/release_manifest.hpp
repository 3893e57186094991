// The release manifest an update endpoint answers with, and the choice of this platform's package.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.hpp"
#include "updates/semver.hpp"

namespace farwick {

struct ReleasePackage {
  std::string url;
  std::string signature;  // base64 of a .minisig file's text
};

struct ReleaseManifest {
  std::string version;  // as given, less any leading "v"
  Semver semver;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Either per-platform packages or one package for every platform.
  struct Entry {
    std::optional<std::string> url;
    std::optional<std::string> signature;
  };
  std::map<std::string, Entry> platforms;
  std::optional<ReleasePackage> single;
};

// Reads a decoded body as a manifest; the error says which field does not fit.
Result<ReleaseManifest> read_release_manifest(const nlohmann::json& body);

// The keys tried in order: "{target}-{arch}-{bundle_type}", then "{target}-{arch}".
std::vector<std::string> platform_keys(const std::string& target, const std::string& arch,
                                       const std::string& bundle_type);

// The first key whose entry has both a url and a signature.
Result<ReleasePackage> pick_package(const ReleaseManifest& manifest, const std::vector<std::string>& keys);

}  // namespace farwick
