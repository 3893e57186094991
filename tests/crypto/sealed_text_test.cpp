// Sealing with the random nonce the program uses (the vectors fix theirs), the base64url and
// Crockford spellings at every length, and a pairing made and taken with fresh secrets.
#include <gtest/gtest.h>

#include <set>

#include "crypto/account_key.hpp"
#include "crypto/base64url.hpp"
#include "crypto/crockford32.hpp"
#include "crypto/crypto_primitives.hpp"
#include "crypto/pairing_code.hpp"
#include "crypto/pairing_offer.hpp"
#include "crypto/sealed_text.hpp"

namespace farwick {
namespace {

// Seals and opens texts under fresh keys, checks the two spellings of bytes as letters, and hands
// an account key over by pairing. In pairing one secret has two uses: it wraps the key into an
// offer, and it is spelled out as a code; whoever has the offer and the code gets the key back
// until the offer expires. The sealing tests share this one place, so when an open fails there,
// the place is not the cause.
const TextPlace kPlace{"uidAnn", "conv-1", "-Ogbptg-abcdefghijkl", "text"};

TEST(SealedText, EachSealHasItsOwnNonceAndOpensBack) {
  auto keys = make_account_key().value();
  const std::string big(100 * 1024, 'x');
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto sealed = seal_text(keys, kPlace, "same text");
    ASSERT_TRUE(sealed);
    // Keys, place and text are the same in all 50 rounds, so two equal results could only come
    // from a repeated nonce.
    EXPECT_TRUE(seen.insert(*sealed).second) << "a nonce came twice";
    EXPECT_EQ(open_text(keys, kPlace, *sealed).value(), "same text");
  }
  auto sealed_big = seal_text(keys, kPlace, big);
  ASSERT_TRUE(sealed_big);
  EXPECT_EQ(open_text(keys, kPlace, *sealed_big).value(), big);
}

TEST(SealedText, RefusesToSealBytesThatAreNotText) {
  auto keys = make_account_key().value();
  // Neither byte can occur in UTF-8, so sealing must fail with Invalid.
  auto sealed = seal_text(keys, kPlace, std::string("\xff\xfe", 2));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.kind(), ErrorKind::Invalid);
}

TEST(SealedText, NewKeysDiffer) {
  auto a = make_account_key().value();
  auto b = make_account_key().value();
  EXPECT_EQ(a.raw.size(), kAccountKeyBytes);
  EXPECT_NE(a.raw, b.raw);
  EXPECT_NE(a.key_id, b.key_id);
  EXPECT_EQ(a.key_id.size(), 22u);
  EXPECT_FALSE(open_text(b, kPlace, seal_text(a, kPlace, "hi").value()));
}

TEST(Spellings, Base64urlAndCrockfordRoundTripAtEveryLengthAndHaveOneSpelling) {
  std::string bytes;
  // `bytes` is n long when it is tested and grows afterwards, so lengths 0 to 40 meet every
  // remainder of both letter groupings. The added values wrap at 256: n = 2 gives 2 * 37 + 201 =
  // 275, stored as 19.
  for (int n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)).value(), bytes);
    EXPECT_EQ(crockford32_decode(crockford32_encode(bytes), bytes.size()).value(), bytes);
    bytes += static_cast<char>(n * 37 + 201);
  }
  EXPECT_FALSE(base64url_decode("AB"));   // stray bits in the last letter: "AA" is the spelling
  EXPECT_TRUE(base64url_decode("AA"));
  EXPECT_FALSE(base64url_decode("AAAAA"));  // no byte string is 5 letters long
  // Two letters hold 10 bits for a byte's 8, and "01" sets one of the two spare bits; a single
  // letter holds 5 bits, too few for a byte.
  EXPECT_FALSE(crockford32_decode("01", 1));
  EXPECT_FALSE(crockford32_decode("0", 1));
}

TEST(Pairing, FreshSecretMakesAnOfferOnlyItsCodeOpens) {
  auto keys = make_account_key().value();
  auto secret = make_pairing_secret().value();
  ASSERT_EQ(secret.size(), kPairingSecretBytes);
  const std::string code = pairing_code(secret);
  EXPECT_EQ(code.size(), 26u + 6u);
  EXPECT_EQ(parse_pairing_code(code).value(), secret);

  const std::int64_t now = 1765900000000;
  auto offer = make_pairing_offer(keys, secret, "uidAnn", now + kPairingLifetimeMs).value();
  auto again = make_pairing_offer(keys, secret, "uidAnn", now + kPairingLifetimeMs).value();
  // Keys, secret, account and expiry are equal in both offers, so the difference must come from
  // fresh randomness in each wrapping.
  EXPECT_NE(offer.wrapped, again.wrapped);
  EXPECT_EQ(offer.wrapped.find(base64url_encode(keys.raw)), std::string::npos);

  // The offer passes through its JSON and the secret through its code, so the two written forms
  // are tested along with the opening.
  auto taken = open_pairing_offer(read_pairing_offer(pairing_offer_json(offer)).value(),
                                  parse_pairing_code(code).value(), "uidAnn", now);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->raw, keys.raw);
  EXPECT_EQ(taken->text_key, keys.text_key);
  // The expiry itself is already too late: an offer opens only while the time is below it.
  auto late = open_pairing_offer(offer, secret, "uidAnn", now + kPairingLifetimeMs);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.kind(), ErrorKind::Expired);
  EXPECT_NE(pairing_offer_id(secret).value(), pairing_offer_id(make_pairing_secret().value()).value());
  EXPECT_FALSE(pairing_offer_id(std::string(15, 's')));
}

}  // namespace
}  // namespace farwick
