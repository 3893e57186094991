/*
 * Reads the peer's ids with getpeereid and leaves the group id unused.
 */
#include <unistd.h>

#include "daemon/approvals/peer_user.hpp"

namespace farwick {

std::optional<uid_t> peer_user(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
}

}  // namespace farwick
