// Web Push message encryption against the published example of RFC 8291 (Appendix A), what a
// device refuses to open, and the VAPID header as a push service checks it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/base64url.hpp"
#include "crypto/crypto_primitives.hpp"
#include "crypto/vapid.hpp"
#include "crypto/web_push_message.hpp"

namespace farwick {
namespace {

// Encrypts push messages and opens them again, first with set inputs that have one known result
// and then with fresh keys, and checks the signed header that goes with a request to a push
// service. Encryption takes the device's public point, its auth secret and the plain text;
// decryption takes the device's private key, the same auth secret and the body. The constants are
// kept in base64url and turned into bytes by the helper below.
std::string b64(std::string_view s) { return base64url_decode(s).value(); }

// RFC 8291, Appendix A.
const std::string kPlain = "When I grow up, I want to be a watermelon";
const std::string kSenderPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
const std::string kSenderPublic =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
const std::string kUaPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
const std::string kUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
const std::string kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
const std::string kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
// The body begins with the salt and carries the sender's public point, so the device needs only
// its own key and the auth secret to open it.
const std::string kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl"
    "7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

TEST(WebPushMessage, ReproducesThePublishedExampleAndOpensIt) {
  auto sender = P256Key::from_private(b64(kSenderPrivate));
  ASSERT_TRUE(sender) << sender.error();
  EXPECT_EQ(base64url_encode(sender->public_point()), kSenderPublic);
  // The fixture sets the sender key and the salt, which are otherwise random. With both given
  // there is one right body, so a slip in key derivation, header or padding shows up as a
  // difference here.
  auto body = encrypt_push_message(b64(kUaPublic), b64(kAuth), kPlain, PushSenderFixture{*sender, b64(kSalt)});
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(base64url_encode(*body), kBody);

  auto ua = P256Key::from_private(b64(kUaPrivate)).value();
  EXPECT_EQ(base64url_encode(ua.public_point()), kUaPublic);
  auto plain = decrypt_push_message(ua, b64(kAuth), b64(kBody));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, kPlain);
}

TEST(WebPushMessage, FreshKeysEachTimeAndOnlyTheDeviceOpensIt) {
  auto ua = P256Key::generate().value();
  auto other = P256Key::generate().value();
  const std::string auth = random_bytes(16).value();
  auto one = encrypt_push_message(ua.public_point(), auth, "a line").value();
  auto two = encrypt_push_message(ua.public_point(), auth, "a line").value();
  // The header is the salt (16 bytes), the record size (4), the key length (1) and the sender's
  // point (65). The point therefore starts at 16 + 4 + 1 = 21, and the encrypted part at 86.
  EXPECT_NE(one.substr(0, 16), two.substr(0, 16)) << "the salt came twice";
  EXPECT_NE(one.substr(21, 65), two.substr(21, 65)) << "the sender key came twice";
  EXPECT_EQ(decrypt_push_message(ua, auth, one).value(), "a line");

  std::string altered = one;
  // The body ends in the authentication tag, so one flipped bit there must make the whole message
  // fail.
  altered.back() ^= 1;
  struct Case {
    const char* name;
    // The keys are held by pointer, so `ua` and `other` must outlive the table.
    const P256Key* key;
    std::string auth;
    std::string body;
  } cases[] = {
      {"another device's key", &other, auth, one},
      {"another auth secret", &ua, random_bytes(16).value(), one},
      {"an altered byte", &ua, auth, altered},
      {"a cut body", &ua, auth, one.substr(0, one.size() - 5)},
      {"a header only", &ua, auth, one.substr(0, 86)},
  };
  for (const auto& c : cases) {
    auto plain = decrypt_push_message(*c.key, c.auth, c.body);
    EXPECT_FALSE(plain) << c.name;
  }
}

TEST(WebPushMessage, RefusesWhatNoPushServiceWouldCarry) {
  auto ua = P256Key::generate().value();
  const std::string auth = random_bytes(16).value();
  // The longest plain text must fill the body limit exactly, which ties the two limits together:
  // if the overhead of header, padding or tag changes, one of them has to change too.
  auto largest = encrypt_push_message(ua.public_point(), auth, std::string(kPushPlainLimit, 'x'));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), kPushBodyLimit);
  // Each row spoils one input. The third passes 33 bytes, the length of a compressed point, where
  // 65 are needed; the fourth has the right length and leading byte, but its coordinates do not
  // satisfy the curve's equation.
  struct Case {
    const char* name;
    std::string ua_public;
    std::string auth;
    std::size_t plain;
  } cases[] = {
      {"one byte too many", ua.public_point(), auth, kPushPlainLimit + 1},
      {"a short auth secret", ua.public_point(), auth.substr(0, 15), 10},
      {"a compressed point", ua.public_point().substr(0, 33), auth, 10},
      {"a point off the curve", std::string(1, '\x04') + std::string(64, '\x01'), auth, 10},
  };
  for (const auto& c : cases) {
    auto body = encrypt_push_message(c.ua_public, c.auth, std::string(c.plain, 'x'));
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.kind(), ErrorKind::Invalid) << c.name;
  }
}

TEST(Vapid, TokenIsSignedForTheEndpointsOriginWithRawSignature) {
  auto key = P256Key::generate().value();
  const auto now = std::chrono::system_clock::now();
  auto header = vapid_authorization(key, "https://push.example.net:8443/wpush/v2/abc?x=1", "mailto:me@example.org", now);
  ASSERT_TRUE(header) << header.error();
  ASSERT_EQ(header->rfind("vapid t=", 0), 0u) << *header;
  const auto comma = header->find(", k=");
  ASSERT_NE(comma, std::string::npos);
  // "vapid t=" is 8 characters long and ", k=" is 4, so the token lies between them and the key
  // runs to the end of the header.
  const std::string jwt = header->substr(8, comma - 8);
  EXPECT_EQ(base64url_decode(header->substr(comma + 4)).value(), key.public_point());
  const auto dot1 = jwt.find('.');
  const auto dot2 = jwt.rfind('.');
  auto head = nlohmann::json::parse(base64url_decode(jwt.substr(0, dot1)).value());
  auto claims = nlohmann::json::parse(base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)).value());
  auto sig = base64url_decode(jwt.substr(dot2 + 1)).value();
  EXPECT_EQ(head["alg"], "ES256");
  // The audience is the origin alone: scheme, host and port 8443 stay, while the path and the
  // query are dropped.
  EXPECT_EQ(claims["aud"], "https://push.example.net:8443");
  EXPECT_EQ(claims["sub"], "mailto:me@example.org");
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  EXPECT_GT(claims["exp"].get<long long>(), now_s);
  // RFC 8292 allows an expiry at most 24 hours ahead, and a push service may turn down a token
  // that goes beyond it.
  EXPECT_LE(claims["exp"].get<long long>(), now_s + 24 * 3600);
  // ES256 in a token means the two 32-byte numbers r and s side by side, not the DER form, whose
  // length varies.
  ASSERT_EQ(sig.size(), 64u);
  // What is signed is the first two parts with the dot between them, so the text is cut just
  // before the second dot.
  EXPECT_TRUE(key.verify(jwt.substr(0, dot2), sig));
  EXPECT_FALSE(P256Key::generate().value().verify(jwt.substr(0, dot2), sig));

  // A private key written out and read back signs for the same public key.
  auto again = P256Key::from_private(key.private_scalar().value()).value();
  EXPECT_EQ(again.public_point(), key.public_point());
  EXPECT_TRUE(key.verify("m", again.sign("m").value()));
}

TEST(Vapid, OriginsOfEndpoints) {
  // A port stays part of the origin. The last four rows have no usable one: another scheme, a user
  // part before the host, no host, and no URL at all.
  const std::pair<const char*, const char*> cases[] = {
      {"https://fcm.googleapis.com/fcm/send/abc", "https://fcm.googleapis.com"},
      {"https://web.push.apple.com", "https://web.push.apple.com"},
      {"http://127.0.0.1:4000/push/x", "http://127.0.0.1:4000"},
      {"ftp://host/x", ""},
      {"https://user@host/x", ""},
      {"https:///x", ""},
      {"not a url", ""},
  };
  for (auto [endpoint, origin] : cases) EXPECT_EQ(endpoint_origin(endpoint), origin) << endpoint;
}

}  // namespace
}  // namespace farwick
