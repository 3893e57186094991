// session.json reader: never crashes, accepts only JSON, and what it accepts survives a write and
// a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/session_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = farwick::parse_session_file(text);
  if (!session) return 0;
  if (!nlohmann::json::accept(text)) std::abort();
  auto again = farwick::parse_session_file(farwick::session_file_text(*session));
  if (!again || *again != *session) std::abort();
  return 0;
}
