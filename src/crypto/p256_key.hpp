// P-256 key pairs for Web Push, from OpenSSL 3's EVP layer: ECDH for the message encryption and
// ES256 signatures for VAPID. Public keys travel as the 65-byte uncompressed point, private keys
// as their 32-byte scalar; signatures as raw r‖s (64 bytes), the form a JWS wants.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace farwick {

inline constexpr std::size_t kP256PublicBytes = 65;
inline constexpr std::size_t kP256PrivateBytes = 32;
inline constexpr std::size_t kEs256SignatureBytes = 64;

class P256Key {
 public:
  // A fresh key pair.
  static Result<P256Key> generate();
  // The pair of a 32-byte private scalar (the public point is computed from it).
  static Result<P256Key> from_private(std::string_view scalar);
  // A public key only; Invalid unless it is a point on the curve.
  static Result<P256Key> from_public(std::string_view point);

  bool has_private() const { return has_private_; }
  const std::string& public_point() const { return public_; }
  Result<std::string> private_scalar() const;

  // The 32-byte shared secret with `peer_point` (needs the private half).
  Result<std::string> ecdh(std::string_view peer_point) const;
  // ES256 over `message`: raw r‖s.
  Result<std::string> sign(std::string_view message) const;
  bool verify(std::string_view message, std::string_view raw_signature) const;

  EVP_PKEY* pkey() const { return pkey_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  std::shared_ptr<EVP_PKEY> pkey_;
  std::string public_;
  bool has_private_ = false;
};

}  // namespace farwick
