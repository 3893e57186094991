// Public key decoding: any key text against a valid signature. Only the one real key can verify
// it, and then the trusted comment is the signed one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "minisign_pair.hpp"
#include "updates/minisign_verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  for (auto signature : {fuzz::kSignaturePrehashed, fuzz::kSignatureLegacy}) {
    auto r = farwick::verify_minisign(fuzz::kMessage, key, signature);
    if (r && r.value() != fuzz::kTrustedComment) std::abort();
  }
  return 0;
}
