// config.json reader: never crashes, accepts only JSON, and what it accepts survives a write and
// a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/app_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = farwick::parse_config_file(text);
  if (!config) return 0;
  if (!nlohmann::json::accept(text)) std::abort();
  auto again = farwick::parse_config_file(farwick::config_file_text(*config));
  if (!again || *again != *config) std::abort();
  return 0;
}
