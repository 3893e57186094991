// The texts of a record as every program writes and reads them: sealed at their place with the
// account key, as they are without one, and shown to a person without ever showing a sealed form.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "crypto/account_key.hpp"
#include "crypto/branch_texts.hpp"
#include "crypto/push_id.hpp"

namespace farwick {
namespace {

// Checks that a text sealed with an account key opens only under the conversation, message and
// field it was sealed for, that a `BranchTexts` without keys passes plain text through, and that
// push ids sort by the time they carry. `seal` and `open` are the strict pair, where `open` gives
// the text or an error kind; `shown` gives a string in either case and puts `kUnreadableText` in
// place of a sealed text it can't open. Every call of the helper below makes a new key, so no test
// leans on a fixed one.
std::shared_ptr<const AccountKeys> new_key() { return std::make_shared<const AccountKeys>(make_account_key().value()); }

TEST(BranchTexts, WithAKeyTextsOpenOnlyAtTheirPlace) {
  const BranchTexts ann("uidAnn", new_key());
  const std::string sealed = ann.seal("conv-1", "msg-1", text_field::kText, "rm -rf build").value();
  EXPECT_NE(sealed.find("e2e1."), std::string::npos);
  EXPECT_EQ(sealed.find("rm -rf"), std::string::npos);
  EXPECT_EQ(ann.open("conv-1", "msg-1", text_field::kText, sealed).value(), "rm -rf build");

  // Each row changes one part of the place and keeps the sealed string, so a failure names the
  // part that is not bound to the seal.
  struct Moved {
    const char* what;
    std::string conversation, message, field;
  };
  const Moved moves[] = {
      {"another conversation", "conv-2", "msg-1", std::string(text_field::kText)},
      {"another message", "conv-1", "msg-2", std::string(text_field::kText)},
      {"another field", "conv-1", "msg-1", std::string(text_field::kProgressText)},
      {"another approval", "conv-1", "msg-1", text_field::approval_decision("a2")},
  };
  for (const auto& m : moves) {
    auto opened = ann.open(m.conversation, m.message, m.field, sealed);
    ASSERT_FALSE(opened) << m.what;
    EXPECT_EQ(opened.kind(), ErrorKind::NotAuthentic) << m.what;
    EXPECT_EQ(ann.shown(m.conversation, m.message, m.field, sealed), kUnreadableText) << m.what;
  }
  // This account has a key of its own as well as another id, so the text is foreign to it on both
  // counts.
  const BranchTexts other_account("uidBob", std::make_shared<const AccountKeys>(*new_key()));
  EXPECT_EQ(other_account.shown("conv-1", "msg-1", text_field::kText, sealed), kUnreadableText);

  // With a key, `open` refuses plain text with a kind of its own, so a caller can tell a text that
  // was never sealed from one that was moved.
  auto plain = ann.open("conv-1", "msg-1", text_field::kText, "rm -rf build");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.kind(), ErrorKind::NotEncrypted);
  // A text written before encryption was turned on is still shown.
  EXPECT_EQ(ann.shown("conv-1", "msg-1", text_field::kText, "older text"), "older text");
}

TEST(BranchTexts, WithoutAKeyTextsPassAsTheyAreAndSealedOnesAreNotShown) {
  const BranchTexts none;
  EXPECT_FALSE(none.sealing());
  EXPECT_EQ(none.seal("c", "m", text_field::kText, "hello").value(), "hello");
  EXPECT_EQ(none.open("c", "m", text_field::kText, "hello").value(), "hello");
  const std::string sealed = BranchTexts("", new_key()).seal("c", "m", text_field::kText, "hello").value();
  EXPECT_EQ(none.open("c", "m", text_field::kText, sealed).kind(), ErrorKind::NotAuthentic);
  EXPECT_EQ(none.shown("c", "m", text_field::kText, sealed), kUnreadableText);
  // The prefix alone makes a text count as sealed: what follows it does not decode, yet it is not
  // passed off as plain text.
  EXPECT_EQ(none.shown("c", "m", text_field::kText, "e2e1.not base64"), kUnreadableText);
}

TEST(PushId, CarriesItsTimeAndSortsByIt) {
  std::set<std::string> seen;
  std::string previous;
  // 0 and 1 are the smallest times, the next two lie one millisecond apart, and the last is 60000
  // ms after the third.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1766040000000}, std::int64_t{1766040000001},
                         std::int64_t{1766040060000}}) {
    const std::string id = make_push_id(t).value();
    EXPECT_EQ(id.size(), kPushIdLength);
    EXPECT_EQ(push_id_time(id), t) << id;
    EXPECT_LT(previous, id);
    previous = id;
    EXPECT_TRUE(seen.insert(id).second);
  }
  // Two made in the same millisecond differ.
  EXPECT_NE(make_push_id(5).value(), make_push_id(5).value());
  EXPECT_FALSE(make_push_id(-1));
}

}  // namespace
}  // namespace farwick
