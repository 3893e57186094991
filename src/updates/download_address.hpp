// Which addresses the updater fetches from: https anywhere, plain http only on this machine.
#pragma once

#include <string_view>

#include "platform/loopback_host.hpp"
#include "platform/result.hpp"

namespace farwick {

// True when `url` parses and its host is a loopback host, whatever its scheme.
bool is_loopback_address(std::string_view url);

// Fails with a readable text unless `url` is https, or http to a loopback host; `what` names the
// address in that text ("update endpoint", "update package").
Result<bool> check_download_address(std::string_view url, std::string_view what);

}  // namespace farwick
