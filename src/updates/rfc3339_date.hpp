// Checks date-time texts of the RFC 3339 form, e.g. "2024-05-01T12:30:00.5+02:00".
#pragma once

#include <string_view>

namespace farwick {

// A full date and time with an offset; "T" may also be "t" or a space, "Z" also "z".
bool is_rfc3339_date_time(std::string_view text);

}  // namespace farwick
