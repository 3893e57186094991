/*
 * Checks signature verification by signing data with freshly made keys, altering one part of the
 * package, key or signature text, and comparing the answer with the expected error. Signature
 * files are taken apart into lines, changed, and joined again, so a case differs from a valid file
 * only where intended. Two keys made once for the suite are shared by its tests, the second
 * serving as the wrong signer. The base64 decoder under the verifier has its own table at the end.
 */
#include <gtest/gtest.h>

#include "updates/base64_decode.hpp"
#include "updates/minisign_verify.hpp"
#include "updates/update_test_support.hpp"

namespace farwick {
namespace {

using namespace update_test;

// Line ends are dropped, and a final newline gives no extra empty line. For text that ends in a
// newline, `join` therefore restores exactly what was split here.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// Rewrites the decoded signature line (algorithm, key id, signature) of a .minisig text.
std::string with_signature_bytes(const std::string& sig_file, const std::function<void(std::string&)>& change) {
  auto lines = lines_of(sig_file);
  auto raw = base64_decode(lines.at(1));
  EXPECT_TRUE(raw);
  change(*raw);
  lines[1] = base64(*raw);
  return join(lines);
}

// Both keys live from before the first test of the suite until after the last. Tests only sign
// with them or read the public key; a test that changed one would affect the others.
class MinisignVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new MinisignKey;
    other_ = new MinisignKey;
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static MinisignKey* key_;
  static MinisignKey* other_;
};
MinisignKey* MinisignVerify::key_ = nullptr;
MinisignKey* MinisignVerify::other_ = nullptr;

TEST_F(MinisignVerify, AcceptsBothAlgorithmsAndGivesTheTrustedComment) {
  // The newline and control bytes show that the package is verified as raw bytes, not as text.
  const std::string data = "package bytes\n\x01\x02";
  for (bool legacy : {false, true}) {
    // On success the result is the trusted comment itself, without the `trusted comment: ` label
    // that stands before it in the signature file.
    auto r = verify_minisign(data, key_->public_key_file(), key_->sign(data, legacy, "timestamp:1 file:pkg"));
    ASSERT_TRUE(r) << "legacy=" << legacy << ": " << r.error();
    EXPECT_EQ(r.value(), "timestamp:1 file:pkg");
  }
}

TEST_F(MinisignVerify, AcceptsAKeyGivenAsItsKeyLineAlone) {
  const std::string data = "abc";
  auto r = verify_minisign(data, lines_of(key_->public_key_file()).at(1), key_->sign(data));
  EXPECT_TRUE(r) << r.error();
}

TEST_F(MinisignVerify, RefusesEveryMismatch) {
  const std::string data(100000, 'x');
  const std::string pub = key_->public_key_file();
  const std::string prehashed = key_->sign(data, false, "trusted");
  const std::string legacy = key_->sign(data, true, "trusted");
  const std::string by_other = other_->sign(data, false, "trusted");
  // In the decoded key line, bytes 0-1 are the algorithm and bytes 2-9 the key id. The signature
  // line starts with the same layout, which lets a case below put this id over the other key's at
  // the same offset.
  auto own_key_id = base64_decode(lines_of(pub).at(1))->substr(2, 8);
  std::string tampered = data;
  tampered[50000] = 'y';

  struct Case {
    const char* name;
    std::string data, pub, sig;
    std::string error;  // empty: must pass
  };
  auto sig_lines = lines_of(prehashed);
  // Overwriting the key id gets `by_other` past the key id comparison, so only the signature check
  // can refuse it. Changing byte 1 to `d` names the legacy algorithm, which signs the data itself
  // instead of its hash. The global signature covers the signature as well as the trusted comment,
  // so the one from `legacy` does not fit `prehashed` although both comments say `trusted`. The
  // short public key has 10 bytes: algorithm and key id, but no key.
  const std::vector<Case> cases = {
      {"untrusted comment changed", data, pub,
       join({"untrusted comment: anything", sig_lines[1], sig_lines[2], sig_lines[3]}), ""},
      {"prehashed, package changed", tampered, pub, prehashed, "the update signature does not match the package"},
      {"legacy, package changed", tampered, pub, legacy, "the update signature does not match the package"},
      {"package cut short", data.substr(1), pub, legacy, "the update signature does not match the package"},
      {"signed by another key", data, pub, by_other,
       "the update was signed by another key (key id "},
      {"another key's signature under our key id", data, pub,
       with_signature_bytes(by_other, [&](std::string& raw) { raw.replace(2, 8, own_key_id); }),
       "the update signature does not match the package"},
      {"prehashed signature relabelled legacy", data, pub,
       with_signature_bytes(prehashed, [](std::string& raw) { raw[1] = 'd'; }),
       "the update signature does not match the package"},
      {"unknown algorithm", data, pub, with_signature_bytes(prehashed, [](std::string& raw) { raw[0] = 'X'; }),
       "the update signature uses an unknown algorithm"},
      {"trusted comment changed", data, pub,
       join({sig_lines[0], sig_lines[1], "trusted comment: trusted2", sig_lines[3]}),
       "the trusted comment of the update signature is not authentic"},
      {"global signature from another signing", data, pub,
       join({sig_lines[0], sig_lines[1], sig_lines[2], lines_of(legacy)[3]}),
       "the trusted comment of the update signature is not authentic"},
      {"signature not base64", data, pub, join({sig_lines[0], "!!!!", sig_lines[2], sig_lines[3]}),
       "the update signature could not be decoded"},
      {"signature lines missing", data, pub, join({sig_lines[0], sig_lines[1]}),
       "the update signature could not be decoded"},
      {"signature empty", data, pub, "", "the update signature could not be decoded"},
      {"public key not base64", data, "untrusted comment: k\n@@@@\n", prehashed,
       "the update public key could not be decoded"},
      {"public key too short", data, "untrusted comment: k\n" + base64("Ed12345678") + "\n", prehashed,
       "the update public key could not be decoded"},
      {"public key empty", data, "", prehashed, "the update public key could not be decoded"},
  };
  for (auto& c : cases) {
    auto r = verify_minisign(c.data, c.pub, c.sig);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only the start is compared, because the wrong-key message goes on with the key ids, which
      // differ from run to run.
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name << ": " << r.error();
    }
  }
}

TEST(MinisignBase64, DecodesStandardBase64Only) {
  struct Case {
    const char* text;
    bool valid;
    const char* bytes;
  };
  // `Zg==` carries 12 bits, of which 8 make the byte. `g` is 32 (100000), so its four spare bits
  // are zero; `h` is 33 (100001), which leaves a spare bit set and is refused. A lone `Z` holds 6
  // bits, too few for a byte.
  const Case cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9v\nYmFy\n", true, "foobar"},
      {"Zm8", true, "fo"},    // padding may be left off
      {"Zh==", false, ""},    // stray bits set
      {"Zm9v=", false, ""},   // padding where none belongs
      {"Z", false, ""},
      {"Zm-v", false, ""},    // URL-safe alphabet is not this one
      {"Zm9v===", false, ""},
  };
  for (auto& c : cases) {
    auto r = base64_decode(c.text);
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    // `bytes` means nothing for refused texts, so it is compared only when decoding was meant to
    // succeed and did.
    if (r && c.valid) {
      EXPECT_EQ(*r, c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace farwick
