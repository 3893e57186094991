// The error of a branch request that failed, for texts people read: "Could not <doing>: HTTP 401
// Unauthorized" (Refused) or the transport's failure (its own kind).
#pragma once

#include <string_view>

#include "platform/branch_client.hpp"
#include "platform/result.hpp"

namespace farwick {

inline Error branch_request_error(std::string_view doing, const Result<HttpResponse>& reply) {
  std::string text("Could not ");
  text.append(doing).append(": ").append(failure_of(reply));
  return Error{std::move(text), reply ? ErrorKind::Refused : reply.kind()};
}

}  // namespace farwick
