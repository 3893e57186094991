#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "updates/download_address.hpp"
#include "updates/endpoint_template.hpp"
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

}  // namespace

Task<Result<std::optional<std::string>>> check_for_updates(UpdateSettings settings, Executor ex) {
  using Found = std::optional<std::string>;
  auto fetched = co_await fetch_manifest(settings);
  if (!fetched) co_return Error{fetched.error()};
  if (!fetched.value()) co_return Found{};
  const ReleaseManifest& manifest = *fetched.value();

  auto current = parse_semver(settings.current_version);
  if (!current) co_return Error{"the running version is not a semantic version: " + settings.current_version};
  if (compare_semver(manifest.semver, *current) <= 0) co_return Found{};

  auto package = pick_package(manifest, platform_keys(settings.target, settings.arch, settings.bundle_type));
  if (!package) co_return Error{package.error()};

  update_log(settings, "[updater] Update available: v" + manifest.version);
  asio::co_spawn(ex, install_update(std::move(package.value()), settings), [settings](std::exception_ptr e) {
    if (e) update_log(settings, "[updater] Install error: the install stopped unexpectedly");
  });
  co_return Found{manifest.version};
}

}  // namespace farwick
