// The end-to-end encryption against the shared vectors (tests/contract/e2e_vectors.json, computed
// by an independent implementation; the web app's module is checked against the same file).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "crypto/account_key.hpp"
#include "crypto/base64url.hpp"
#include "crypto/pairing_code.hpp"
#include "crypto/pairing_offer.hpp"
#include "crypto/ran_messages.hpp"
#include "crypto/sealed_text.hpp"

namespace farwick {
namespace {

using nlohmann::json;

// Runs key derivation, text sealing, pairing codes, pairing offers and push id times against fixed
// vectors. The file is parsed once and shared; the helpers below turn its base64url strings, key
// names and places into the types the crypto functions take. Nonces, expiry and current time come
// from the vectors as well, so results can be compared exactly instead of only being opened again.
const json& vectors() {
  static const json doc = [] {
    std::ifstream in(std::string(FARWICK_SOURCE_DIR) + "/tests/contract/e2e_vectors.json");
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
  }();
  return doc;
}

// The result is unwrapped without a check, so this is only for fixture values that are valid
// base64url.
std::string b64(const json& v) { return base64url_decode(v.get<std::string>()).value(); }

AccountKeys keys_of(const char* which) { return account_keys_from(b64(vectors()[which]["raw"])).value(); }

// get_ref yields references to the strings inside the fixture and throws if a value is not a
// string. The fixture is static, so those strings last for the whole run.
TextPlace place_of(const json& p) {
  return {p["uid"].get_ref<const std::string&>(), p["conversation"].get_ref<const std::string&>(),
          p["message"].get_ref<const std::string&>(), p["field"].get_ref<const std::string&>()};
}

// Gives error kinds the words the vectors use. A kind without a word here becomes "other", which
// shows up as a mismatch in a failing row.
std::string kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::NotEncrypted: return "not-encrypted";
    case ErrorKind::Invalid: return "invalid";
    case ErrorKind::NotAuthentic: return "not-authentic";
    case ErrorKind::Expired: return "expired";
    default: return "other";
  }
}

TEST(E2eVectors, KeyDerivationsAndFingerprint) {
  for (const char* which : {"key", "otherKey"}) {
    const auto& v = vectors()[which];
    auto keys = keys_of(which);
    EXPECT_EQ(keys.key_id, v["keyId"]);
    EXPECT_EQ(base64url_encode(keys.text_key), v["textKey"]);
    EXPECT_EQ(key_fingerprint(keys.key_id), v["fingerprint"]);
  }
  // Text that is not a key id gives an empty fingerprint and no error, so a caller has to look for
  // the empty string.
  EXPECT_EQ(key_fingerprint("not a key id"), "");
  // One byte below and one above 32: a key of the wrong length is refused, not padded or cut.
  EXPECT_FALSE(account_keys_from(std::string(31, 'k')));
  EXPECT_FALSE(account_keys_from(std::string(33, 'k')));
}

TEST(E2eVectors, SealsToTheExpectedStringAndOpensBack) {
  auto keys = keys_of("key");
  for (const auto& c : vectors()["seal"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string nonce = b64(c["nonce"]);
    // The nonce is passed in, which makes the sealed string reproducible and lets the next check
    // compare it whole.
    auto sealed = seal_text(keys, place_of(c["place"]), c["plain"].get<std::string>(), nonce);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(*sealed, c["sealed"]);
    // Opens the string from the vectors, not the one just made, so opening is tested even if
    // sealing and opening shared the same error.
    auto opened = open_text(keys, place_of(c["place"]), c["sealed"].get<std::string>());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, c["plain"]);
  }
}

TEST(E2eVectors, RefusesEveryTextNotSealedAtItsPlaceWithThisKey) {
  auto key = keys_of("key");
  auto other = keys_of("otherKey");
  for (const auto& c : vectors()["open"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // Rows use the first key unless they say "other", which tries the second key on the text.
    const bool with_other = c.value("key", "") == "other";
    auto opened = open_text(with_other ? other : key, place_of(c["place"]), c["value"].get<std::string>());
    // The message may dereference the result because it is evaluated only when the check fails,
    // that is, when the text did open.
    ASSERT_FALSE(opened) << "opened as: " << *opened;
    EXPECT_EQ(kind_name(opened.kind()), c["kind"]);
  }
}

TEST(E2eVectors, PairingCodeSpellsTheSecretAndToleratesHowPeopleTypeIt) {
  const auto& p = vectors()["pairing"];
  const std::string secret = b64(p["secret"]);
  EXPECT_EQ(pairing_code(secret), p["code"]);
  // Each accepted spelling has to give back the very same secret, not merely parse.
  for (const auto& typed : p["typedAccepted"]) {
    auto parsed = parse_pairing_code(typed.get<std::string>());
    ASSERT_TRUE(parsed) << typed;
    EXPECT_EQ(*parsed, secret) << typed;
  }
  for (const auto& typed : p["typedRefused"]) {
    auto parsed = parse_pairing_code(typed.get<std::string>());
    ASSERT_FALSE(parsed) << typed;
    EXPECT_EQ(parsed.kind(), ErrorKind::Invalid);
  }
}

TEST(E2eVectors, OfferIsBuiltAndOpenedAsExpected) {
  const auto& p = vectors()["pairing"];
  const std::string secret = b64(p["secret"]);
  const std::string uid = p["uid"];
  EXPECT_EQ(pairing_offer_id(secret).value(), p["offerId"]);
  EXPECT_EQ(pairing_offer_id(b64(p["otherSecret"])).value(), p["otherOfferId"]);
  EXPECT_EQ(pairing_taken_mark(secret).value(), p["takenMark"]);
  // 43 characters are what 32 bytes take in base64url without padding: 256 bits at 6 bits a
  // character is 42.7, rounded up.
  EXPECT_EQ(pairing_taken_mark(b64(p["otherSecret"])).value().size(), 43u);
  EXPECT_NE(pairing_taken_mark(b64(p["otherSecret"])).value(), p["takenMark"]);
  // A secret of the wrong length is an error here, while the calls above unwrap their results
  // directly.
  EXPECT_EQ(pairing_taken_mark("too short").kind(), ErrorKind::Invalid);

  // With the expiry and the nonce taken from the vectors, the offer must equal the expected JSON
  // field by field.
  auto offer = make_pairing_offer(keys_of("key"), secret, uid, p["offer"]["expires"].get<std::int64_t>(), b64(p["nonce"]));
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(pairing_offer_json(*offer), p["offer"]);

  auto read = read_pairing_offer(p["offer"]);
  ASSERT_TRUE(read);
  // Opens the offer read from the vectors at their own "now"; the raw key that comes out must be
  // the one sealed into it.
  auto keys = open_pairing_offer(*read, secret, uid, p["now"].get<std::int64_t>());
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->key_id, vectors()["key"]["keyId"]);
  EXPECT_EQ(keys->raw, b64(vectors()["key"]["raw"]));
}

TEST(E2eVectors, OfferRefusals) {
  const auto& p = vectors()["pairing"];
  for (const auto& c : p["failures"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto read = read_pairing_offer(c["offer"]);
    // These offers are well formed, so reading them has to succeed; the refusal under test comes
    // from opening them.
    ASSERT_TRUE(read) << read.error();
    // Each failure row states only what differs. A secret, uid or time it leaves out is taken from
    // the working pairing, so the row's single change explains the refusal.
    auto keys = open_pairing_offer(*read, b64(c.value("secret", p["secret"])), c.value("uid", p["uid"]).get<std::string>(),
                                   c.value("now", p["now"]).get<std::int64_t>());
    ASSERT_FALSE(keys);
    EXPECT_EQ(kind_name(keys.kind()), c["kind"]);
  }
  // These records fail one step earlier, at reading, and never reach the opening with a secret.
  for (const auto& record : p["badRecords"]) {
    auto read = read_pairing_offer(record);
    ASSERT_FALSE(read) << record;
    EXPECT_EQ(read.kind(), ErrorKind::Invalid);
  }
}

TEST(E2eVectors, PushIdTimes) {
  for (const auto& c : vectors()["pushIds"]) EXPECT_EQ(push_id_time(c["id"].get<std::string>()), c["time"]) << c;
  // Text that is not a push id gives no time at all, rather than a zero that could pass for one.
  for (const auto& k : vectors()["notPushIds"]) EXPECT_FALSE(push_id_time(k.get<std::string>())) << k;
}

}  // namespace
}  // namespace farwick
