// Release manifest reader over any JSON body, then the choice of this platform's package.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updates/release_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded()) return 0;
  auto manifest = farwick::read_release_manifest(body);
  if (!manifest) return 0;
  // The version is kept without its leading "v"s; a package comes either per platform or single.
  if (!manifest->version.empty() && manifest->version.front() == 'v') std::abort();
  if (manifest->single && !manifest->platforms.empty()) std::abort();
  auto package = farwick::pick_package(manifest.value(), farwick::platform_keys("linux", "x86_64", "deb"));
  if (manifest->single && !package) std::abort();
  return 0;
}
