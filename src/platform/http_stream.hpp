// Pieces of HttpClient::stream() that stand on their own: where a redirect may lead.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace farwick {

// The absolute address a Location value names, resolved against the address that answered with
// it; nullopt when it is no http(s) address.
std::optional<std::string> resolve_redirect(const std::string& from, const std::string& location);

// A stream follows a redirect only to https, or to plain http on this machine (127.0.0.0/8, ::1,
// localhost), where the local stand-ins live: the address may carry the sign-in token.
bool redirect_allowed(const std::string& absolute_url);

}  // namespace farwick
