/*
 * Looks for a newer release and, when one may be installed here, hands its package to a background
 * install. A check fetches the manifest from the configured endpoints, compares its version with
 * the running one and yields a FoundUpdate. check_for_updates joins both halves, while find_update
 * leaves starting the install to its caller. In the results, an error means the check failed and
 * an empty optional means there is nothing newer.
 */
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "updates/download_address.hpp"
#include "updates/endpoint_template.hpp"
#include "updates/package_owned.hpp"
#include "updates/release_manifest.hpp"
#include "updates/update_check.hpp"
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
  // The latest failure is kept and reported only when no endpoint settles the matter. A status
  // outside 200 to 299 leaves it as it was, so the general text below appears if nothing else was
  // recorded.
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
    // Tested before the 2xx range, which contains 204: its empty body would otherwise go to the
    // JSON parser and fail.
    if (response->status == 204) co_return std::optional<ReleaseManifest>{};
    if (response->status < 200 || response->status > 299) continue;
    if (response->body_error) {
      last_error = *response->body_error;
      continue;
    }
    // With exceptions switched off, bad JSON comes back as a discarded value. It ends the search
    // at once, whereas JSON that is no fitting manifest lets the next endpoint try.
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

// What a fetched manifest means for this installation. A program the package manager owns is left
// to it, and one whose owner switched installs off is left as it is: the news says so.
Result<std::optional<FoundUpdate>> act_on_manifest(const UpdateSettings& settings, const ReleaseManifest& manifest) {
  using Found = std::optional<FoundUpdate>;
  auto current = parse_semver(settings.current_version);
  if (!current) return Error{"the running version is not a semantic version: " + settings.current_version};
  // Equal precedence counts as nothing newer, so 1.2.0+5 is not offered to a running 1.2.0.
  if (compare_semver(manifest.semver, *current) <= 0) return Found{};

  // Decided before a package is picked, so a missing package for this platform does not turn the
  // news into an error.
  if (installed_by_package(settings.install_path, settings.package_marker)) {
    FoundUpdate found{manifest.version, manifest.version + " (install it with your package manager)", {}};
    update_log(settings, "[updater] Update available: v" + found.news);
    return Found{std::move(found)};
  }
  auto package = pick_package(manifest, platform_keys(settings.target, settings.arch, settings.bundle_type));
  if (!package) return Error{package.error()};

  if (!settings.install) {
    FoundUpdate found{manifest.version, manifest.version + " (not installed: autoUpdate is off in relay.json)", {}};
    update_log(settings, "[updater] Update available: v" + found.news);
    return Found{std::move(found)};
  }
  update_log(settings, "[updater] Update available: v" + manifest.version);
  return Found{FoundUpdate{manifest.version, manifest.version, std::move(package.value())}};
}

}  // namespace

Task<Result<std::optional<FoundUpdate>>> find_update(const UpdateSettings& settings) {
  auto fetched = co_await fetch_manifest(settings);
  if (!fetched) co_return Error{fetched.error()};
  if (!fetched.value()) co_return std::optional<FoundUpdate>{};
  co_return act_on_manifest(settings, *fetched.value());
}

void start_install(Executor ex, ReleasePackage package, const UpdateSettings& settings,
                   std::function<void(bool)> done) {
  // The handler keeps its own copy of the settings because it runs after this function has
  // returned, when the caller's object may be gone.
  asio::co_spawn(ex, install_update(std::move(package), settings),
                 [settings, done = std::move(done)](std::exception_ptr e, bool installed) {
                   if (e) update_log(settings, "[updater] Install error: the install stopped unexpectedly");
                   // An install that threw reports false, as does one that failed.
                   if (done) done(!e && installed);
                 });
}

Task<Result<std::optional<std::string>>> check_for_updates(UpdateSettings settings, Executor ex) {
  auto found = co_await find_update(settings);
  if (!found) co_return Error{found.error()};
  if (!found.value()) co_return std::optional<std::string>{};
  // Only the package is moved out, so the news below is still intact; the answer does not wait for
  // the install.
  if (found.value()->package) start_install(ex, std::move(*found.value()->package), settings);
  co_return std::optional<std::string>{found.value()->news};
}

}  // namespace farwick
