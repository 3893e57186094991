#include "updates/endpoint_template.hpp"

#include <array>
#include <utility>

#include "platform/url_encode.hpp"

namespace farwick {
namespace {

// ASCII only, whatever the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[at + i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

// Length of the opening or closing braces at `at` ("{{" or "%7B%7B"), 0 when there are none.
std::size_t braces_at(std::string_view text, std::size_t at, bool open) {
  if (text.compare(at, 2, open ? "{{" : "}}") == 0) return 2;
  if (starts_with_nocase(text, at, open ? "%7B%7B" : "%7D%7D")) return 6;
  return 0;
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, const EndpointWords& words) {
  const std::array<std::pair<std::string_view, std::string>, 4> table = {{
      {"current_version", percent_encode(words.current_version)},
      {"target", words.target},
      {"arch", words.arch},
      {"bundle_type", words.bundle_type},
  }};
  std::string out;
  std::size_t i = 0;
  while (i < endpoint.size()) {
    if (std::size_t open = braces_at(endpoint, i, true)) {
      bool replaced = false;
      for (auto& [name, value] : table) {
        const std::size_t after_name = i + open + name.size();
        if (endpoint.compare(i + open, name.size(), name) != 0 || after_name > endpoint.size()) continue;
        if (std::size_t close = braces_at(endpoint, after_name, false)) {
          out += value;
          i = after_name + close;
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out += endpoint[i++];
  }
  return out;
}

}  // namespace farwick
