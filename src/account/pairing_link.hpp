// The link a phone's camera opens to pair the web app: the web app's address with the code in the
// fragment, which a browser never sends to the web server, and the settings that set the app up
// on a phone that has never run it:
//   <webapp_url>#pair=CODE&apiKey=…&databaseURL=…[&authEmulatorHost=…]
#pragma once

#include <string>
#include <string_view>

#include "account/phone_link.hpp"

namespace farwick {

std::string pairing_link_url(const PhoneLink& link, std::string_view code);

}  // namespace farwick
