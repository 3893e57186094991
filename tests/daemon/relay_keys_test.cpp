// The relay's hold on the account key: the file looked at again on each use (a change beside the
// running relay counts at once), fail closed for a file that cannot be used, each change logged
// once and never the key; and the replay guard's set kept beside it, across restarts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "crypto/account_key_file.hpp"
#include "crypto/base64url.hpp"
#include "crypto/push_id.hpp"
#include "daemon/cycle/relay_keys.hpp"
#include "support/relay_suite.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using testing::lines_of;
using testing::Sandbox;
using testing::StdoutCapture;
using State = KeySnapshot::State;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 010000;
  return st.st_mode & 07777;
}

class KeyHolder : public ::testing::Test {
 public:  // the cases below make their files through it
  void SetUp() override { std::filesystem::create_directories(box.settings()); }
  std::filesystem::path key_file() const { return box.settings() / "e2e-key.json"; }
  std::filesystem::path ran_file() const { return box.settings() / "e2e-ran.json"; }

  Sandbox box;
  AccountKeys keys = make_account_key().value();
};

TEST_F(KeyHolder, EachStateOfTheKeyFile) {
  struct Case {
    const char* name;
    std::function<void(KeyHolder&)> make;
    State state;
    const char* logged;  // part of the one line logged for it
  };
  const Case cases[] = {
      {"no file", [](KeyHolder&) {}, State::None, nullptr},
      {"this account's key", [](KeyHolder& t) { ASSERT_TRUE(save_account_key(t.box.settings(), "uidAnn", t.keys)); },
       State::Held, "End-to-end encryption is on (key "},
      {"another account's key",
       [](KeyHolder& t) { ASSERT_TRUE(save_account_key(t.box.settings(), "uidBob", t.keys)); }, State::Unusable,
       "The key file is another account's"},
      {"not a key file", [](KeyHolder& t) { t.box.write(t.key_file(), "{\"uid\": \"uidAnn\"}\n", 0600); },
       State::Unusable, "cannot be used"},
      {"readable by others",
       [](KeyHolder& t) {
         ASSERT_TRUE(save_account_key(t.box.settings(), "uidAnn", t.keys));
         std::filesystem::permissions(t.key_file(), std::filesystem::perms(0644));
       },
       State::Unusable, "readable by other users"},
      // Tests run as root: a folder in the file's place is what cannot be read.
      {"a folder in its place", [](KeyHolder& t) { std::filesystem::create_directories(t.key_file()); },
       State::Unusable, "cannot be used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(box.settings());
    std::filesystem::create_directories(box.settings());
    c.make(*this);
    StdoutCapture out;
    RelayKeys holder(box.settings());
    const KeySnapshot s = holder.snapshot("uidAnn");
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.texts.sealing(), c.state == State::Held);
    EXPECT_EQ(s.strict(), c.state != State::None);
    if (c.state == State::Held) {
      EXPECT_EQ(s.texts.key_id(), keys.key_id);
    }
    (void)holder.snapshot("uidAnn");  // nothing changed: nothing more is logged
    const auto lines = lines_of(out.text());
    if (!c.logged) {
      EXPECT_TRUE(lines.empty()) << out.text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << out.text();
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
      EXPECT_EQ(lines[0].find(base64url_encode(keys.raw)), std::string::npos);
    }
  }
}

TEST_F(KeyHolder, AChangeBesideItCountsAtTheNextUse) {
  StdoutCapture out;
  RelayKeys holder(box.settings());
  EXPECT_EQ(holder.snapshot("uidAnn").state, State::None);
  ASSERT_TRUE(save_account_key(box.settings(), "uidAnn", keys));  // `farwick encryption on`
  EXPECT_EQ(holder.snapshot("uidAnn").state, State::Held);
  auto other = make_account_key().value();
  ASSERT_TRUE(save_account_key(box.settings(), "uidAnn", other));  // `farwick pair CODE` with a new key
  EXPECT_EQ(holder.snapshot("uidAnn").texts.key_id(), other.key_id);
  std::filesystem::permissions(key_file(), std::filesystem::perms(0640));  // a chmod alone
  EXPECT_EQ(holder.snapshot("uidAnn").state, State::Unusable);
  ASSERT_TRUE(forget_account_key(box.settings()));  // `farwick encryption off`
  EXPECT_EQ(holder.snapshot("uidAnn").state, State::None);
  // One line per change, the last saying prompts run as written again.
  const auto lines = lines_of(out.text());
  ASSERT_EQ(lines.size(), 4u) << out.text();
  EXPECT_NE(lines[3].find("off on this computer"), std::string::npos) << lines[3];
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(base64url_encode(keys.raw)), std::string::npos);
    EXPECT_EQ(l.find(base64url_encode(other.raw)), std::string::npos);
  }
}

TEST_F(KeyHolder, TheSetOfPromptsThatRanIsSavedBeforeARunAndKeptAcrossRestarts) {
  ASSERT_TRUE(save_account_key(box.settings(), "uidAnn", keys));
  const std::string fresh = make_push_id().value();
  const std::string old = make_push_id(1'000'000).value();  // made in 1970
  {
    RelayKeys holder(box.settings());
    ASSERT_EQ(holder.snapshot("uidAnn").state, State::Held);
    // The set starts when the key is first seen.
    EXPECT_TRUE(std::filesystem::exists(ran_file()));
    EXPECT_EQ(mode_of(ran_file()), 0600u);
    EXPECT_EQ(holder.admit(fresh).value(), ReplayVerdict::Fresh);
    EXPECT_NE(box.read(ran_file()).value_or("").find(fresh), std::string::npos);
    EXPECT_EQ(holder.admit(fresh).value(), ReplayVerdict::AlreadyRan);
    EXPECT_EQ(holder.admit(old).value(), ReplayVerdict::TooOld);
    EXPECT_EQ(holder.admit("-NotAPushId").value(), ReplayVerdict::NotAPushId);
  }
  RelayKeys restarted(box.settings());
  EXPECT_EQ(restarted.admit(fresh).value(), ReplayVerdict::AlreadyRan);
}

TEST_F(KeyHolder, AnUnusableSetIsSetAsideAndStartsAtThePresentTime) {
  ASSERT_TRUE(save_account_key(box.settings(), "uidAnn", keys));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string before = make_push_id(now - 1000).value();
  for (const char* text : {"not json", "{\"floor\": 0, \"ran\": [\"short\"]}"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(box.settings() / "e2e-ran.json.invalid");
    box.write(ran_file(), text, 0600);
    StdoutCapture out;
    RelayKeys holder(box.settings());
    // Whether `before` ran here is no longer known: it does not run.
    EXPECT_EQ(holder.admit(before).value(), ReplayVerdict::TooOld);
    EXPECT_EQ(box.read(box.settings() / "e2e-ran.json.invalid"), std::optional<std::string>(text));
    EXPECT_NE(out.text().find("e2e-ran.json is invalid"), std::string::npos) << out.text();
    EXPECT_EQ(holder.admit(make_push_id().value()).value(), ReplayVerdict::Fresh);
  }
}

TEST_F(KeyHolder, ASetThatCannotBeSavedRunsNothing) {
  ASSERT_TRUE(save_account_key(box.settings(), "uidAnn", keys));
  RelayKeys holder(box.settings());
  ASSERT_EQ(holder.snapshot("uidAnn").state, State::Held);
  // The file's folder gives way to a file: nothing can be replaced in it.
  const auto moved = box.root() / "settings-elsewhere";
  std::filesystem::rename(box.settings(), moved);
  box.write(box.settings(), "a file in the folder's place");
  auto verdict = holder.admit(make_push_id().value());
  EXPECT_FALSE(verdict);
}

}  // namespace
}  // namespace farwick
