/*
 * Wraps OpenSSL's EVP keys so that callers see only fixed-width byte strings and Result values.
 * The key-making functions fill the handle, the cached public point and the private flag before
 * they return. The private operations test that flag first, and a peer's point goes through
 * from_public before it takes part in ECDH. OpenSSL's DER signatures are turned into raw form when
 * signing and back into DER when verifying.
 */
#include "crypto/p256_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "crypto/crypto_primitives.hpp"

namespace farwick {
namespace {

// One deleter type with an overload for each OpenSSL object, so every early return releases what
// was made so far. The BIGNUM and EC_POINT overloads use the clearing variants, which wipe the
// memory first, because these objects can hold a private scalar or a value computed from it.
struct Free {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
Error failed(const char* what) { return Error{std::string("OpenSSL could not ") + what, ErrorKind::Failed}; }
char kCurve[] = "prime256v1";

// An EVP_PKEY from the public point and, when given, the private scalar.
EVP_PKEY* build(std::string_view point, const BIGNUM* priv) {
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // A length of 0 makes OpenSSL measure the curve name with strlen. The scalar is pushed only when
  // there is one, which matches the selection passed to EVP_PKEY_fromdata below.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      (priv && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)) {
    return nullptr;
  }
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return out;
}

// Gives an empty string on failure. A key that exports its point compressed would give 33 bytes,
// not 65, and be refused by the length check, so the result is the full point or nothing.
std::string point_of(EVP_PKEY* k) {
  std::string out(kP256PublicBytes, '\0');
  std::size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(out.data()),
                                      out.size(), &n) != 1 ||
      n != kP256PublicBytes) {
    return {};
  }
  return out;
}

}  // namespace

void P256Key::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<P256Key> P256Key::generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve);
  if (!k) return failed("make a P-256 key");
  // The uncompressed form, whatever the default.
  EVP_PKEY_set_utf8_string_param(k, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
  P256Key key;
  // From here the shared pointer owns the key, so the failure return below frees it. Copies of a
  // P256Key share this one EVP_PKEY.
  key.pkey_.reset(k, Free{});
  key.public_ = point_of(k);
  key.has_private_ = true;
  if (key.public_.empty()) return failed("read a P-256 public key");
  return key;
}

Result<P256Key> P256Key::from_private(std::string_view scalar) {
  if (scalar.size() != kP256PrivateBytes) return Error{"a P-256 private key is 32 bytes", ErrorKind::Invalid};
  Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  Owned<BIGNUM> d(BN_bin2bn(bytes(scalar), static_cast<int>(scalar.size()), nullptr));
  Owned<BN_CTX> bn(BN_CTX_new());
  if (!group || !d || !bn) return failed("read a P-256 private key");
  // A valid scalar lies between 1 and the group order minus 1. Zero would give the point at
  // infinity, which has no 65-byte form, and a value at or above the order would be a second
  // spelling of a smaller one. The order is borrowed from the group and must not be freed.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return Error{"not a P-256 private key", ErrorKind::Invalid};
  }
  Owned<EC_POINT> pub(EC_POINT_new(group.get()));
  std::string point(kP256PublicBytes, '\0');
  // With the last point and factor null, EC_POINT_mul multiplies the curve's generator by the
  // scalar, which is the public point.
  if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, bn.get()) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(point.data()), point.size(), bn.get()) != kP256PublicBytes) {
    return failed("compute a P-256 public key");
  }
  EVP_PKEY* k = build(point, d.get());
  if (!k) return failed("load a P-256 key pair");
  P256Key key;
  key.pkey_.reset(k, Free{});
  key.public_ = std::move(point);
  key.has_private_ = true;
  return key;
}

Result<P256Key> P256Key::from_public(std::string_view point) {
  // The length is tested first, so point[0] is read only when it exists. The 65 bytes are the 0x04
  // marker and two coordinates of 32 bytes; compressed points start with 0x02 or 0x03 and are
  // refused.
  if (point.size() != kP256PublicBytes || point[0] != 0x04) {
    return Error{"a P-256 public key is a 65-byte uncompressed point", ErrorKind::Invalid};
  }
  // OpenSSL checks the curve equation while it loads the point, so bytes of the right shape that
  // are off the curve end up as null here.
  EVP_PKEY* k = build(point, nullptr);
  if (!k) return Error{"not a point on P-256", ErrorKind::Invalid};
  P256Key key;
  key.pkey_.reset(k, Free{});
  key.public_ = std::string(point);
  return key;
}

Result<std::string> P256Key::private_scalar() const {
  if (!has_private_) return Error{"a public key only", ErrorKind::Invalid};
  // OpenSSL allocates the number because raw starts as null, and the copy then belongs to this
  // function.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return failed("read a private key");
  Owned<BIGNUM> d(raw);
  std::string out(kP256PrivateBytes, '\0');
  // Padding on the left keeps the width at 32 bytes whatever the value: a scalar of 1 becomes 31
  // zero bytes followed by 0x01.
  if (BN_bn2binpad(d.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) < 0) {
    return failed("write a private key");
  }
  return out;
}

Result<std::string> P256Key::ecdh(std::string_view peer_point) const {
  if (!has_private_) return Error{"ECDH needs a private key", ErrorKind::Invalid};
  // Building the peer through from_public rejects points off the curve before the private scalar
  // is used with them. The peer must outlive the derivation below, which uses its handle.
  auto peer = from_public(peer_point);
  if (!peer) return peer.failure();
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
  std::size_t n = 0;
  // A derive call without a buffer only reports the size needed; the second call writes the secret
  // and sets n to the length really written.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer->pkey()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) {
    return failed("start ECDH");
  }
  std::string out(n, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1) return failed("derive with ECDH");
  out.resize(n);
  return out;
}

Result<std::string> P256Key::sign(std::string_view message) const {
  if (!has_private_) return Error{"signing needs a private key", ErrorKind::Invalid};
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  std::size_t n = 0;
  // The call with a null buffer gives an upper bound, since a DER signature varies in length with
  // the values of r and s. The second call lowers n to the real length, which is why the decoder
  // is given n and not the buffer's size.
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey_.get(), nullptr) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &n, bytes(message), message.size()) != 1) {
    return failed("start an ES256 signature");
  }
  std::string der(n, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &n, bytes(message), message.size()) != 1) {
    return failed("sign with ES256");
  }
  // DER to the raw r‖s of a JWS.
  const unsigned char* p = bytes(der);
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n)));
  if (!sig) return failed("read an ES256 signature");
  std::string raw(kEs256SignatureBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Each half is written at a fixed 32 bytes. An r that fits in 31 bytes gets one leading zero, so
  // s still starts at offset 32. Both numbers stay owned by the signature object.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32) {
    return failed("write an ES256 signature");
  }
  return raw;
}

// Needs only the public half. A malformed signature, an OpenSSL failure and a mismatch all give
// false, so callers can't tell them apart.
bool P256Key::verify(std::string_view message, std::string_view raw_signature) const {
  if (raw_signature.size() != kEs256SignatureBytes) return false;
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes(raw_signature), 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes(raw_signature) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On this path they still
  // belong to this function and are freed here; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output buffer, which has to be released with OPENSSL_free
  // once the check is done. EVP expects the DER form, not the raw one.
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return false;
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  const bool ok = md && EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey_.get(), nullptr) == 1 &&
                  EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(len), bytes(message), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

}  // namespace farwick
