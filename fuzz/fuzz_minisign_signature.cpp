// Signature decoding: any signature text against the valid key. A signature file can only pass
// with the authentic trusted comment (the global signature covers it), and never for other data.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "minisign_pair.hpp"
#include "updates/minisign_verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view signature(reinterpret_cast<const char*>(data), size);
  auto r = farwick::verify_minisign(fuzz::kMessage, fuzz::kPublicKey, signature);
  if (r && r.value() != fuzz::kTrustedComment) std::abort();
  if (farwick::verify_minisign("farwick fuzz messagE", fuzz::kPublicKey, signature)) std::abort();
  return 0;
}
