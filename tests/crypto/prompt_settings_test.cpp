// A prompt's settings as text, and what a computer remembers of accounts that encrypt: the
// readers on what a client or the database may hold, and the file on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crypto/account_key.hpp"
#include "crypto/encryption_memory.hpp"
#include "crypto/prompt_settings.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

TEST(PromptSettingsAttachments, TheRoleAndTheCountMustAgree) {
  struct Case {
    const char* role;
    const char* attachments;
    int count;  // -1: refused as forged
  };
  const Case cases[] = {
      {"user", "", 0},
      {"user-with-attachments", "1", 1},
      {"user-with-attachments", "10", 10},
      {"user", "3", -1},                    // files an older relay would run without
      {"user-with-attachments", "", -1},    // the new role with nothing to bring
      {"user-with-attachments", "0", -1},
      {"user-with-attachments", "11", -1},  // more than a prompt may bring
      {"user-with-attachments", "03", -1},
      {"user-with-attachments", "+3", -1},
      {"user-with-attachments", " 3", -1},
      {"conversation", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " / " + c.attachments);
    PromptSettings s{c.role, "c1", "ask", "", "", "", ""};
    s.attachments = c.attachments;
    auto count = attachment_count(s);
    if (c.count < 0) {
      ASSERT_FALSE(count);
      EXPECT_EQ(count.kind(), ErrorKind::Refused);
    } else {
      ASSERT_TRUE(count) << count.error();
      EXPECT_EQ(*count, c.count);
    }
    // The count travels in the settings' text, and only when there is one.
    auto back = parse_settings_text(settings_text(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    EXPECT_EQ(settings_text(s).find("\"attachments\"") != std::string::npos, *c.attachments != '\0');
  }
}

TEST(PromptSettingsText, ReadsOnlyARecordOfStrings) {
  struct Case {
    const char* text;
    bool valid;
    PromptSettings read;
  };
  const Case cases[] = {
      {R"({"role":"user","computer":"c1","mode":"ask","project":"p1","model":"m","effort":"high","session":"s1"})",
       true, {"user", "c1", "ask", "p1", "m", "high", "s1"}},
      {R"({"role":"user","extra":[1,2]})", true, {"user", "", "", "", "", "", ""}},
      {R"({})", true, {}},
      {R"({"role":["user"]})", false, {}},
      {R"({"mode":null})", false, {}},
      {R"({"role":"user","role":"assistant"})", false, {}},  // read one way here, another elsewhere
      {R"(["user"])", false, {}},
      {R"("user")", false, {}},
      {"{\"role\":\"us", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_settings_text(c.text);
    ASSERT_EQ(bool(read), c.valid);
    if (!read) {
      EXPECT_EQ(read.kind(), ErrorKind::Invalid);
      continue;
    }
    EXPECT_EQ(*read, c.read);
    EXPECT_EQ(parse_settings_text(settings_text(*read)).value(), *read);
  }
}

TEST(PromptSettingsSealed, OpenOnlyAtTheirOwnPlaceAndRole) {
  const auto keys = std::make_shared<const AccountKeys>(make_account_key().value());
  const BranchTexts texts("u1", keys);
  const PromptSettings mine{"user", "c1", "ask", "", "", "", ""};
  const std::string sealed = seal_prompt_settings(texts, "conv", "-Ogbptg-abcdefghijkl", mine).value();
  EXPECT_EQ(bound_prompt_settings(texts, "conv", "-Ogbptg-abcdefghijkl", sealed, "c1").value(), mine);
  struct Case {
    const char* name;
    std::string conversation, message, value, computer;
    ErrorKind kind;
  };
  PromptSettings answer = mine;
  answer.role = "assistant";
  const Case cases[] = {
      {"another computer", "conv", "-Ogbptg-abcdefghijkl", sealed, "c2", ErrorKind::Refused},
      {"another message", "conv", "-Ogbptg-mnopqrstuvwx", sealed, "c1", ErrorKind::NotAuthentic},
      {"the conversation's place", "conv", std::string(kConversationPlace), sealed, "c1", ErrorKind::NotAuthentic},
      {"plain", "conv", "-Ogbptg-abcdefghijkl", settings_text(mine), "c1", ErrorKind::NotEncrypted},
      {"an answer's role", "conv", "-Ogbptg-abcdefghijkl",
       seal_prompt_settings(texts, "conv", "-Ogbptg-abcdefghijkl", answer).value(), "c1", ErrorKind::Refused},
      {"a conversation's settings copied to a prompt", "conv", "-Ogbptg-abcdefghijkl",
       seal_conversation_settings(texts, "conv", mine).value(), "c1", ErrorKind::NotAuthentic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = bound_prompt_settings(texts, c.conversation, c.message, c.value, c.computer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.kind(), c.kind) << got.error();
  }
  // Without the key nothing sealed opens.
  EXPECT_FALSE(bound_prompt_settings(BranchTexts(), "conv", "-Ogbptg-abcdefghijkl", sealed, "c1"));
}

TEST(EncryptionMemory, RemembersPerAccountAndFailsClosed) {
  testing::Sandbox box;
  const auto folder = box.root();
  EXPECT_FALSE(encryption_remembered(folder, "u1"));
  ASSERT_TRUE(remember_encryption(folder, "u1"));
  ASSERT_TRUE(remember_encryption(folder, "u1"));
  EXPECT_TRUE(encryption_remembered(folder, "u1"));
  EXPECT_FALSE(encryption_remembered(folder, "u2"));
  EXPECT_EQ(std::filesystem::status(folder / kEncryptionMemoryFileName).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(forget_encryption(folder, "u1").value());
  EXPECT_FALSE(forget_encryption(folder, "u1").value());
  EXPECT_FALSE(encryption_remembered(folder, "u1"));

  // A file that cannot be read (a folder in its place: tests run as root) or is not the form
  // counts as remembering every account, until it is replaced.
  for (const char* text : {"", "{\"accounts\": \"u1\"}", "{\"accounts\": [1]}", "not json"}) {
    SCOPED_TRACE(text);
    std::ofstream(folder / kEncryptionMemoryFileName) << text;
    EXPECT_TRUE(encryption_remembered(folder, "anyone"));
  }
  std::filesystem::remove(folder / kEncryptionMemoryFileName);
  std::filesystem::create_directory(folder / kEncryptionMemoryFileName);
  EXPECT_TRUE(encryption_remembered(folder, "anyone"));
}

}  // namespace
}  // namespace farwick
