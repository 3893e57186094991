#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "updates/download_address.hpp"
#include "updates/endpoint_template.hpp"
#include "updates/package_owned.hpp"
#include "updates/release_manifest.hpp"
#include "updates/update_install.hpp"
#include "updates/updater.hpp"

namespace farwick {
namespace {

constexpr std::size_t kMaxManifestSize = std::size_t{4} << 20;

// Asks the endpoints in order for a manifest; nothing when one answers 204 (no update).
Task<Result<std::optional<ReleaseManifest>>> fetch_manifest(const UpdateSettings& settings) {
  HttpLimits limits;
  limits.max_body = kMaxManifestSize;
  limits.follow_redirects = true;
  HttpClient client(co_await asio::this_coro::executor, limits);
  const EndpointWords words{settings.current_version, settings.target, settings.arch, settings.bundle_type};
  std::optional<std::string> last_error;

  for (auto& endpoint : settings.endpoints) {
    const std::string url = fill_endpoint(endpoint, words);
    if (auto safe = check_download_address(url, "update endpoint"); !safe) {
      last_error = safe.error();
      continue;
    }
    HttpRequest request;
    request.url = url;
    request.headers = {"Accept: application/json", "User-Agent: farwick-updater/" + settings.current_version};
    auto response = co_await client.send(std::move(request));
    if (!response) {
      last_error = response.error();
      continue;
    }
    if (response->status == 204) co_return std::optional<ReleaseManifest>{};
    if (response->status < 200 || response->status > 299) continue;
    if (response->body_error) {
      last_error = *response->body_error;
      continue;
    }
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (body.is_discarded()) co_return Error{kDecodeError};
    auto manifest = read_release_manifest(body);
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    co_return std::optional<ReleaseManifest>{std::move(manifest.value())};
  }
  co_return Error{last_error.value_or("Could not fetch a valid release JSON from the remote")};
}

void start_install(Executor ex, ReleasePackage package, const UpdateSettings& settings) {
  asio::co_spawn(ex, install_update(std::move(package), settings), [settings](std::exception_ptr e) {
    if (e) update_log(settings, "[updater] Install error: the install stopped unexpectedly");
  });
}

// What a fetched manifest means for this installation. A program the package manager owns is left
// to it: the news says so and nothing is installed.
Result<std::optional<std::string>> act_on_manifest(const UpdateSettings& settings, const ReleaseManifest& manifest,
                                                   Executor ex) {
  using Found = std::optional<std::string>;
  auto current = parse_semver(settings.current_version);
  if (!current) return Error{"the running version is not a semantic version: " + settings.current_version};
  if (compare_semver(manifest.semver, *current) <= 0) return Found{};

  if (installed_by_package(settings.install_path, settings.package_marker)) {
    const std::string news = manifest.version + " (install it with your package manager)";
    update_log(settings, "[updater] Update available: v" + news);
    return Found{news};
  }
  auto package = pick_package(manifest, platform_keys(settings.target, settings.arch, settings.bundle_type));
  if (!package) return Error{package.error()};

  update_log(settings, "[updater] Update available: v" + manifest.version);
  start_install(ex, std::move(package.value()), settings);
  return Found{manifest.version};
}

}  // namespace

Task<Result<std::optional<std::string>>> check_for_updates(UpdateSettings settings, Executor ex) {
  auto fetched = co_await fetch_manifest(settings);
  if (!fetched) co_return Error{fetched.error()};
  if (!fetched.value()) co_return std::optional<std::string>{};
  co_return act_on_manifest(settings, *fetched.value(), ex);
}

}  // namespace farwick
