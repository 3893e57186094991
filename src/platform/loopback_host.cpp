/*
 * Tells from the spelling of a host, with no name lookup, whether it is this computer.
 */
#include "platform/loopback_host.hpp"

#include <arpa/inet.h>

#include <string>

namespace farwick {

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (h == "localhost" || h == "localhost." || h == "[::1]" || h == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace farwick
