// Who is at the other end of a local connection.
#pragma once

#include <sys/types.h>

#include <optional>

namespace farwick {

// The user id of the process that connected the Unix socket `fd`, as the kernel recorded it;
// nothing when it cannot be told.
std::optional<uid_t> peer_user(int fd);

}  // namespace farwick
