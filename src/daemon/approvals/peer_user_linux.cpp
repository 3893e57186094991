/*
 * Asks the kernel for the socket's peer credentials and keeps the user id, refusing an answer of
 * another size.
 */
#include <sys/socket.h>

#include "daemon/approvals/peer_user.hpp"

namespace farwick {

std::optional<uid_t> peer_user(int fd) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
  return cred.uid;
}

}  // namespace farwick
