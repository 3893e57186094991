// Runs the whole update check (and the install it may start) the way the program does, collecting
// the "[updater]" lines it logs.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "updates/update_test_support.hpp"
#include "updates/updater.hpp"

namespace farwick::update_test {

struct CheckOutcome {
  Result<std::optional<std::string>> result;
  std::vector<std::string> log;
};

// run_blocking returns once no work is left, so a started install has finished by then too.
inline CheckOutcome run_check(UpdateSettings settings) {
  auto mu = std::make_shared<std::mutex>();
  auto lines = std::make_shared<std::vector<std::string>>();
  settings.log = [mu, lines](std::string_view line) {
    std::lock_guard lk(*mu);
    lines->emplace_back(line);
  };
  auto r = run_blocking<Result<std::optional<std::string>>>(
      [&]() -> Task<Result<std::optional<std::string>>> {
        co_return co_await check_for_updates(settings, co_await asio::this_coro::executor);
      });
  return {std::move(r), *lines};
}

inline UpdateSettings test_settings(std::vector<std::string> endpoints, std::string pubkey_base64,
                                    fs::path install_path) {
  UpdateSettings s;
  s.endpoints = std::move(endpoints);
  s.pubkey_base64 = std::move(pubkey_base64);
  s.current_version = "0.1.0";
  s.target = "linux";
  s.arch = "x86_64";
  s.bundle_type = "tar";
  s.install_path = std::move(install_path);
  s.package_marker = "/nonexistent/farwick-installed-from-package";  // a plain install, whatever this machine has
  return s;
}

// A temp folder holding "farwick": a copy of a small real executable.
class InstalledProgram {
 public:
  InstalledProgram() {
    fs::copy_file("/bin/true", path());
    fs::permissions(path(), fs::perms(0755));
    original_ = read_file(path());
  }
  fs::path path() const { return dir_ / "farwick"; }
  const std::string& original() const { return original_; }
  // Names in the folder: "farwick" alone unless something was left behind.
  std::vector<std::string> folder_listing() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  TempDir dir_;
  std::string original_;
};

// The new program every good package holds: it exits 42, which the tests run it to see.
inline constexpr const char* kNewProgram = "#!/bin/sh\nexit 42\n";

inline std::string manifest_json(const std::string& version, const std::string& platforms_body) {
  return "{\"version\": \"" + version + "\", \"notes\": \"n\", \"pub_date\": \"2024-05-01T12:00:00Z\", " +
         "\"platforms\": " + platforms_body + "}";
}

inline std::string platform_entry(const std::string& key, const std::string& url, const std::string& signature) {
  return "\"" + key + "\": {\"url\": \"" + url + "\", \"signature\": \"" + signature + "\"}";
}

}  // namespace farwick::update_test
