// Which hosts are this computer: plain http is accepted only to them.
#pragma once

#include <string_view>

namespace farwick {

// True for 127.0.0.0/8, ::1 and "localhost" (the form curl gives a URL's host in, brackets included).
bool is_loopback_host(std::string_view host);

}  // namespace farwick
