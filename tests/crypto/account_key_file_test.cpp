// e2e-key.json: written owner-only in an owner-only folder, read back strictly, and a file that is
// there but unusable is an error, never "no key".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "crypto/account_key_file.hpp"
#include "crypto/base64url.hpp"
#include "state/string_object.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using testing::Sandbox;

// Gives the permission bits of a path, including the set-id and sticky bits. If stat fails the
// result is 07777 + 1, that is 4096, which lies outside the mask, so a missing file can never
// match an expected mode.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 07777 + 1;
  return st.st_mode & 07777;
}

TEST(AccountKeyFile, SavedOwnerOnlyAndReadBack) {
  Sandbox box;
  std::filesystem::create_directories(box.settings());
  // Opens the folder to others beforehand, so the 0700 found below must come from saving the key.
  std::filesystem::permissions(box.settings(), std::filesystem::perms(0755));
  auto keys = make_account_key().value();
  ASSERT_TRUE(save_account_key(box.settings(), "uidAnn", keys));
  const auto file = box.settings() / "e2e-key.json";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(box.settings()), 0700u);

  auto loaded = load_account_key(box.settings());
  ASSERT_TRUE(loaded) << loaded.error();
  // The result has two layers: the outer one tells whether loading worked, the inner one whether
  // there is a key. Both have to be checked before the key is used.
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->uid, "uidAnn");
  EXPECT_EQ((*loaded)->keys.raw, keys.raw);
  EXPECT_EQ((*loaded)->keys.key_id, keys.key_id);

  // Replaced whole by a new key, still owner-only.
  auto other = make_account_key().value();
  ASSERT_TRUE(save_account_key(box.settings(), "uidAnn", other));
  // The new key must be the one that comes back, so saving over an existing file replaces it.
  EXPECT_EQ(load_account_key(box.settings())->value().keys.key_id, other.key_id);
  EXPECT_EQ(mode_of(file), 0600u);

  ASSERT_TRUE(forget_account_key(box.settings()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(forget_account_key(box.settings()));  // already gone
}

TEST(AccountKeyFile, NoFileIsNoKeyAndCreatesMissingFoldersOwnerOnly) {
  Sandbox box;
  auto none = load_account_key(box.settings());
  // A missing file is a successful load with nothing in it, unlike the unusable files of the next
  // test.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Neither this folder nor a key file exists yet; saving has to create the folder and give it the
  // owner-only mode itself.
  ASSERT_TRUE(save_account_key(box.settings() / "deeper", "uidAnn", make_account_key().value()));
  EXPECT_EQ(mode_of(box.settings() / "deeper"), 0700u);
}

TEST(AccountKeyFile, UnusableFileIsAnErrorNotAMissingKey) {
  auto keys = make_account_key().value();
  // A second valid key, needed only for its id: paired with the first key's bytes it gives a file
  // whose parts are fine one by one but do not belong together.
  auto other = make_account_key().value();
  const std::string good = account_key_file_text("uidAnn", keys);
  // Used to build the broken files and, further down, to search the error texts for the key.
  const std::string key_text = base64url_encode(keys.raw);
  // Each case breaks one thing. The first two use good text with too wide a mode; the rest have
  // mode 0600 and unusable text. The short key is cut to 40 characters, which decode to 30 bytes.
  struct Case {
    const char* name;
    std::string text;
    unsigned mode;
  } cases[] = {
      {"readable by others", good, 0644},
      {"readable by the group", good, 0640},
      {"not JSON", "{\"uid\": ", 0600},
      {"key id of another key", write_string_object({{"uid", "uidAnn"}, {"key", key_text}, {"keyId", other.key_id}}), 0600},
      {"key too short", write_string_object({{"uid", "u"}, {"key", key_text.substr(0, 40)}, {"keyId", keys.key_id}}), 0600},
      {"no uid", write_string_object({{"key", key_text}, {"keyId", keys.key_id}}), 0600},
      {"empty uid", write_string_object({{"uid", ""}, {"key", key_text}, {"keyId", keys.key_id}}), 0600},
      {"empty", "", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case, so no file or mode is carried over from the one before.
    Sandbox box;
    box.write(box.settings() / "e2e-key.json", c.text, c.mode);
    ::chmod((box.settings() / "e2e-key.json").c_str(), c.mode);
    auto loaded = load_account_key(box.settings());
    ASSERT_FALSE(loaded);
    // Reported as an error, so a caller cannot take a damaged or exposed file for the absence of a
    // key and make a new one over it.
    EXPECT_EQ(loaded.kind(), ErrorKind::Invalid);
    // Error texts may end up in logs or on a screen, so the key must not be quoted in them.
    EXPECT_EQ(loaded.error().find(key_text), std::string::npos) << "the key in an error text";
  }
  // Tests run as root, so unreadable is a folder in the file's place.
  Sandbox box;
  std::filesystem::create_directories(box.settings() / "e2e-key.json");
  auto loaded = load_account_key(box.settings());
  ASSERT_FALSE(loaded);
  // Io sets "could not be read" apart from Invalid, which the cases above give for a file that was
  // rejected.
  EXPECT_EQ(loaded.kind(), ErrorKind::Io);
  // Forgetting must fail here as well: a missing file counts as forgotten, but something that is
  // still in its place does not.
  EXPECT_FALSE(forget_account_key(box.settings()));
}

}  // namespace
}  // namespace farwick
