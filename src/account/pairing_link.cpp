/*
 * Writes the pairing link field by field, percent-encoding each value behind `#pair=` so that an
 * `&` or `=` inside one cannot pass for a separator.
 */
#include "account/pairing_link.hpp"

#include "platform/url_encode.hpp"

namespace farwick {

std::string pairing_link_url(const PhoneLink& link, std::string_view code) {
  std::string url = link.webapp_url;
  url.append("#pair=").append(percent_encode(code));
  url.append("&apiKey=").append(percent_encode(link.api_key));
  url.append("&databaseURL=").append(percent_encode(link.db_url));
  if (!link.auth_emulator_host.empty()) url.append("&authEmulatorHost=").append(percent_encode(link.auth_emulator_host));
  return url;
}

}  // namespace farwick
