/*
 * Carries one update from its address to the installed program and logs the outcome. The address
 * and the encoding of key and signature are checked before the download, and the downloaded bytes
 * are verified before they reach install_package. install_update wraps this, turning the result
 * into a log line and a bool.
 */
#include "updates/update_install.hpp"

#include <chrono>
#include <utility>

#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "updates/base64_decode.hpp"
#include "updates/download_address.hpp"
#include "updates/minisign_verify.hpp"
#include "updates/package_install.hpp"

namespace farwick {

void update_log(const UpdateSettings& settings, std::string_view line) {
  if (settings.log) {
    settings.log(line);
  } else {
    log_line(line);
  }
}

Task<Result<bool>> download_and_install(ReleasePackage package, UpdateSettings settings) {
  if (auto safe = check_download_address(package.url, "update package"); !safe) co_return Error{safe.error()};
  // Decoded ahead of the request, so an unreadable key or signature costs no transfer.
  auto public_key = base64_decode(settings.pubkey_base64);
  if (!public_key) co_return Error{"the update public key could not be decoded"};
  auto signature = base64_decode(package.signature);
  if (!signature) co_return Error{"the update signature could not be decoded"};

  HttpLimits limits;
  limits.total = std::chrono::minutes(30);  // a large package over a slow line
  // The body is held in memory until it has been verified, so its size is capped by the settings.
  limits.max_body = settings.max_package_size;
  limits.follow_redirects = true;  // release hosts hand packages out through redirects, https only
  HttpClient client(co_await asio::this_coro::executor, limits);
  HttpRequest request;
  request.url = package.url;
  request.headers = {"Accept: application/octet-stream", "User-Agent: farwick-updater/" + settings.current_version};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return Error{response.error()};
  if (response->status < 200 || response->status > 299)
    co_return Error{"Download request failed with status: " + status_text(response->status)};
  if (response->body_error) co_return Error{*response->body_error};

  // Verification and installation use the same in-memory body, so it must not be altered between
  // the two calls.
  auto verified = verify_minisign(response->body, *public_key, *signature);
  if (!verified) co_return Error{verified.error()};
  co_return install_package(response->body, settings.install_path);
}

Task<bool> install_update(ReleasePackage package, UpdateSettings settings) {
  // The settings are copied in, not moved, because the log lines below still need them.
  auto result = co_await download_and_install(std::move(package), settings);
  if (result) {
    update_log(settings, "[updater] Update installed, restart to apply");
  } else {
    update_log(settings, "[updater] Install error: " + result.error());
  }
  co_return result.ok();
}

}  // namespace farwick
