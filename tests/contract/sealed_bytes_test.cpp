// Attached files' chunks against the shared vectors (tests/contract/sealed_bytes.json, computed by
// an independent implementation; the web app's openBytes/sealBytes are checked against the same
// file), and BranchTexts' two ways of writing bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "crypto/account_key.hpp"
#include "crypto/base64url.hpp"
#include "crypto/branch_texts.hpp"
#include "crypto/sealed_text.hpp"

namespace farwick {
namespace {

using nlohmann::json;

// Seals and opens binary chunks against fixed vectors, first through seal_bytes and open_bytes
// with an explicit key and place, then through BranchTexts, which picks sealing or plain base64url
// by whether it was given a key. The vectors are parsed once and shared. Plain bytes and nonces
// are stored there as hex and pass through unhex, because JSON strings cannot carry arbitrary
// bytes.
const json& vectors() {
  static const json doc = [] {
    std::ifstream in(std::string(FARWICK_SOURCE_DIR) + "/tests/contract/sealed_bytes.json");
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
  }();
  return doc;
}

// Takes two digits at a time, so "00ff" gives the two bytes 0 and 255. An odd digit at the end is
// left out by the loop's condition, and an empty string gives no bytes.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

AccountKeys keys() { return account_keys_from(base64url_decode(vectors()["key"]["raw"].get<std::string>()).value()).value(); }

TextPlace place_of(const json& p) {
  return {p["uid"].get_ref<const std::string&>(), p["conversation"].get_ref<const std::string&>(),
          p["message"].get_ref<const std::string&>(), p["field"].get_ref<const std::string&>()};
}

TEST(SealedBytes, SealToTheVectorsAndOpenBack) {
  const AccountKeys k = keys();
  // Checks the derived key first, so a wrong derivation is told apart from a fault in the sealing
  // itself.
  EXPECT_EQ(base64url_encode(k.text_key), vectors()["key"]["textKey"]);
  for (const auto& c : vectors()["seal"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string plain = unhex(c["plainHex"]);
    // The fixed nonce makes the result repeatable, so it can be compared with the vector as a
    // string.
    auto sealed = seal_bytes(k, place_of(c["place"]), plain, unhex(c["nonceHex"]));
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(*sealed, c["sealed"]);
    auto opened = open_bytes(k, place_of(c["place"]), c["sealed"].get<std::string>());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
  // Bytes that are not UTF-8 are not a text: open_text refuses what open_bytes takes.
  const auto& not_text = vectors()["seal"][1];
  // Relies on the second "seal" row holding bytes that are not UTF-8; moving the rows in the
  // fixture would break this check. The refusal is Invalid and not NotAuthentic, because the chunk
  // itself is genuine.
  EXPECT_EQ(open_text(k, place_of(not_text["place"]), not_text["sealed"].get<std::string>()).kind(), ErrorKind::Invalid);
}

TEST(SealedBytes, ChunksMovedToAnotherPlaceDoNotOpen) {
  const AccountKeys k = keys();
  for (const auto& c : vectors()["moved"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto opened = open_bytes(k, place_of(c["place"]), c["value"].get<std::string>());
    ASSERT_FALSE(opened);
    // The place is bound into the sealing, so a chunk used elsewhere fails authentication even
    // with the right key.
    EXPECT_EQ(opened.kind(), ErrorKind::NotAuthentic);
  }
}

TEST(SealedBytes, BranchTextsSealWithTheKeyAndWriteBase64urlWithout) {
  // The length is given because the ninth byte is a NUL, at which a plain C string would end; 4 +
  // 4 + 1 + 2 makes 11. The NUL and the bytes that are not UTF-8 show that nothing treats the
  // chunk as text.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff\xfe", 11);
  const std::string field = text_field::attachment_chunk("a3", "c007");
  EXPECT_EQ(field, "attachments/a3/chunks/c007");
  EXPECT_EQ(text_field::attachment_meta("a0"), "attachments/a0/meta");
  EXPECT_EQ(text_field::attachment_thumb("a9"), "attachments/a9/thumb");

  // Built without a key, so it encodes bytes and does not encrypt them.
  const BranchTexts plain;
  const std::string written = plain.seal_bytes("c1", "m1", field, bytes).value();
  EXPECT_EQ(written, base64url_encode(bytes));
  // 11 bytes take 15 characters unpadded, while padded base64 would end in one "=". A length
  // divisible by three would not show the difference.
  EXPECT_EQ(written.find('='), std::string::npos);
  EXPECT_EQ(plain.open_bytes("c1", "m1", field, written).value(), bytes);
  EXPECT_EQ(plain.open_bytes("c1", "m1", field, "not base64url!").kind(), ErrorKind::Invalid);

  const BranchTexts sealing("uidAnn", std::make_shared<const AccountKeys>(keys()));
  const std::string sealed = sealing.seal_bytes("c1", "m1", field, bytes).value();
  // The sealed form can be recognised from the text alone, which is what lets the checks below
  // tell the two forms apart.
  EXPECT_TRUE(is_sealed_text(sealed));
  EXPECT_EQ(sealing.open_bytes("c1", "m1", field, sealed).value(), bytes);
  // With encryption on a plain chunk is refused like any plain text; without a key a sealed one is.
  EXPECT_EQ(sealing.open_bytes("c1", "m1", field, written).kind(), ErrorKind::NotEncrypted);
  EXPECT_EQ(plain.open_bytes("c1", "m1", field, sealed).kind(), ErrorKind::NotAuthentic);
  // Only the message id differs from the place it was sealed at, and that is enough for it to be
  // refused.
  EXPECT_EQ(sealing.open_bytes("c1", "m2", field, sealed).kind(), ErrorKind::NotAuthentic);
}

}  // namespace
}  // namespace farwick
