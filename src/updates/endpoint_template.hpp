// Fills the template words of a release manifest address.
#pragma once

#include <string>
#include <string_view>

namespace farwick {

struct EndpointWords {
  std::string current_version;
  std::string target;
  std::string arch;
  std::string bundle_type;
};

// Replaces {{current_version}} (percent-encoded), {{target}}, {{arch}} and {{bundle_type}}, each
// written either plainly or with its braces percent-encoded (%7B%7B…%7D%7D, either letter case).
std::string fill_endpoint(std::string_view endpoint, const EndpointWords& words);

}  // namespace farwick
