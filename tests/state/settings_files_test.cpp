// config.json and session.json: the written forms, every validity rule of the readers, and what
// start-up does with the file (or its absence).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "build_settings.hpp"
#include "state/config_store.hpp"
#include "state/session_store.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using testing::Sandbox;

TEST(ConfigFile, WrittenFormIsExact) {
  AppConfig c{"/home/ann", "/usr/local/bin/claude", "key\"with\\escapes", "https://x.firebaseio.com"};
  EXPECT_EQ(config_file_text(c),
            "{\n"
            "  \"working_dir\": \"/home/ann\",\n"
            "  \"claude_path\": \"/usr/local/bin/claude\",\n"
            "  \"firebase_api_key\": \"key\\\"with\\\\escapes\",\n"
            "  \"firebase_db_url\": \"https://x.firebaseio.com\"\n"
            "}");
  // Non-ASCII is written as UTF-8, control characters with the standard escapes.
  AppConfig u{"/home/Zoë\n", "", "", ""};
  EXPECT_NE(config_file_text(u).find("\"/home/Zoë\\n\""), std::string::npos);
}

TEST(SessionFile, WrittenFormIsExact) {
  EXPECT_EQ(session_file_text({"a@b.c", "uid1", "rt"}),
            "{\n  \"email\": \"a@b.c\",\n  \"uid\": \"uid1\",\n  \"refresh_token\": \"rt\"\n}");
}

struct ReadCase {
  const char* name;
  std::string text;
  bool valid;
};

TEST(ConfigFile, ReaderRules) {
  const std::string ok4 = R"("working_dir":"w","claude_path":"c","firebase_api_key":"k","firebase_db_url":"u")";
  const ReadCase cases[] = {
      {"written form", config_file_text({"w", "c", "k", "u"}), true},
      {"other order, extra key, white space",
       " \r\n\t{ \"firebase_db_url\" : \"u\", \"extra\": [1, {\"x\": null}],\n\"claude_path\":\"c\","
       "\"working_dir\":\"w\",\"firebase_api_key\":\"k\"}  \n",
       true},
      {"empty strings", R"({"working_dir":"","claude_path":"","firebase_api_key":"","firebase_db_url":""})", true},
      {"missing key", R"({"working_dir":"w","claude_path":"c","firebase_api_key":"k"})", false},
      {"duplicated key", "{" + ok4 + R"(,"claude_path":"c2"})", false},
      {"duplicated extra key", "{" + ok4 + R"(,"x":1,"x":2})", false},
      {"non-string value", R"({"working_dir":1,"claude_path":"c","firebase_api_key":"k","firebase_db_url":"u"})", false},
      {"null value", R"({"working_dir":null,"claude_path":"c","firebase_api_key":"k","firebase_db_url":"u"})", false},
      {"trailing content", "{" + ok4 + "} x", false},
      {"two objects", "{" + ok4 + "}{}", false},
      {"not an object", R"(["w","c","k","u"])", false},
      {"empty file", "", false},
      {"cut short", "{" + ok4.substr(0, 30), false},
      {"not UTF-8", "{" + ok4.substr(0, ok4.size() - 2) + "\xff\"}", false},
      {"comment", "{" + ok4 + "} // note", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config_file(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
    if (parsed && c.valid && std::string(c.name) != "empty strings") {
      EXPECT_EQ(*parsed, (AppConfig{"w", "c", "k", "u"})) << c.name;
    }
  }
}

TEST(SessionFile, ReaderRules) {
  const ReadCase cases[] = {
      {"written form", session_file_text({"e", "u", "r"}), true},
      {"other order with an ID token beside", R"({"id_token":"x","refresh_token":"r","uid":"u","email":"e"})", true},
      {"empty refresh token", R"({"email":"e","uid":"u","refresh_token":""})", true},
      {"lacks uid", R"({"email":"e","refresh_token":"r"})", false},
      {"uid twice", R"({"email":"e","uid":"u","uid":"v","refresh_token":"r"})", false},
      {"number", R"({"email":"e","uid":7,"refresh_token":"r"})", false},
      {"cut in a value", R"({"email":"e","uid":"u","refresh_token":"r)", false},
      {"trailing", R"({"email":"e","uid":"u","refresh_token":"r"},)", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_session_file(c.text).has_value(), c.valid) << c.name;
}

class Startup : public ::testing::Test {
 protected:
  Sandbox box;
  std::filesystem::path config() const { return box.settings() / "config.json"; }
};

TEST_F(Startup, FirstStartWithCliCreatesFile) {
  box.write(box.home() / ".local/bin/claude", "#!/bin/sh\n", 0755);
  AppConfig c = resolve_settings();
  const std::string home = box.home().string();
  EXPECT_EQ(c, (AppConfig{home, home + "/.local/bin/claude", build::firebase_api_key, build::firebase_db_url}));
  EXPECT_EQ(box.read(config()), config_file_text(c));
}

TEST_F(Startup, FirstCandidateWinsAndFolderCounts) {
  std::filesystem::create_directories(box.home() / ".claude/local/claude");  // a folder counts
  box.write(box.home() / ".local/bin/claude", "", 0755);
  EXPECT_EQ(resolve_settings().claude_path, box.home().string() + "/.claude/local/claude");
}

TEST_F(Startup, FirstStartWithoutCliWritesNothing) {
  if (std::filesystem::exists("/usr/local/bin/claude") || std::filesystem::exists("/opt/homebrew/bin/claude")) {
    GTEST_SKIP() << "a claude CLI is installed system-wide on this machine";
  }
  AppConfig c = resolve_settings();
  EXPECT_EQ(c.claude_path, "");
  EXPECT_EQ(c.working_dir, box.home().string());
  EXPECT_FALSE(std::filesystem::exists(box.settings()));
}

TEST_F(Startup, ValidFileIsUsedWholeAndNotSearched) {
  box.write(box.home() / ".local/bin/claude", "", 0755);
  const std::string text = R"({"claude_path":"/missing/claude","working_dir":"/w","x":1,)"
                           R"("firebase_api_key":"k","firebase_db_url":"http://db/"})";
  box.write(config(), text);
  EXPECT_EQ(resolve_settings(), (AppConfig{"/w", "/missing/claude", "k", "http://db/"}));
  EXPECT_EQ(box.read(config()), text);  // untouched
}

TEST_F(Startup, InvalidFileGivesDefaultsAndIsReplacedWhenCliFound) {
  box.write(box.home() / ".local/bin/claude", "", 0755);
  box.write(config(), R"({"working_dir":"/w","claude_path":"","firebase_api_key":"k"})");
  AppConfig c = resolve_settings();
  EXPECT_EQ(c.working_dir, box.home().string());  // the stored working_dir is not used either
  EXPECT_EQ(c.firebase_api_key, build::firebase_api_key);
  EXPECT_EQ(box.read(config()), config_file_text(c));
}

TEST_F(Startup, EmptyPathInValidFileIsFilled) {
  box.write(box.home() / ".local/bin/claude", "", 0755);
  box.write(config(), config_file_text({"/w", "", "k", "u"}));
  AppConfig c = resolve_settings();
  EXPECT_EQ(c, (AppConfig{"/w", box.home().string() + "/.local/bin/claude", "k", "u"}));
  EXPECT_EQ(box.read(config()), config_file_text(c));
}

TEST_F(Startup, UnreadableFileGivesDefaults) {
  std::filesystem::create_directories(config());  // a folder where the file should be
  AppConfig c = resolve_settings();
  EXPECT_EQ(c.working_dir, box.home().string());
}

TEST_F(Startup, XdgConfigHomeWhenAbsolute) {
  const auto xdg = box.root() / "xdg";
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  save_config_to_disk({"a", "b", "c", "d"});
  EXPECT_TRUE(std::filesystem::exists(xdg / "farwick/config.json"));
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
  save_config_to_disk({"a", "b", "c", "d"});
  EXPECT_TRUE(std::filesystem::exists(config()));
}

TEST_F(Startup, UnwritableFolderIsIgnored) {
  box.write(box.home() / ".config", "a file where the folder should be");
  save_config_to_disk({"a", "b", "c", "d"});  // must not throw or crash
  save_session_to_disk({"e", "u", "r"});
  EXPECT_FALSE(load_session_from_disk());
}

class SessionStore : public ::testing::Test {
 protected:
  Sandbox box;
  std::filesystem::path file() const { return box.settings() / "session.json"; }
  unsigned mode() const {
    struct stat st{};
    ::stat(file().c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(SessionStore, SaveLoadDeleteRoundTrip) {
  EXPECT_FALSE(load_session_from_disk());
  save_session_to_disk({"zoë@example.com", "u1", "r1"});
  EXPECT_EQ(load_session_from_disk(), (SavedSession{"zoë@example.com", "u1", "r1"}));
  EXPECT_EQ(mode(), 0600u);
  delete_session_from_disk();
  EXPECT_FALSE(std::filesystem::exists(file()));
  delete_session_from_disk();  // nothing there: harmless
  EXPECT_TRUE(std::filesystem::exists(box.settings()));
}

TEST_F(SessionStore, OlderWiderFileEndsOwnerOnly) {
  box.write(file(), session_file_text({"old", "u", "r"}), 0644);
  ::umask(0);
  save_session_to_disk({"new", "u", "r"});
  ::umask(022);
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(load_session_from_disk()->email, "new");
}

TEST_F(SessionStore, InvalidFileIsLeftAlone) {
  box.write(file(), R"({"email":"e","refresh_token":"r"})");
  EXPECT_FALSE(load_session_from_disk());
  EXPECT_EQ(box.read(file()), R"({"email":"e","refresh_token":"r"})");
}

TEST_F(SessionStore, OverlappingSavesNeverLeaveAnInvalidFile) {
  save_session_to_disk({"e0", "u", std::string(300, 'r')});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, good{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w, &stop] {
      for (int i = 0; !stop; ++i) {
        save_session_to_disk({"e" + std::to_string(w), "u" + std::to_string(i), std::string(100 + (i % 400), 'r')});
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      auto s = load_session_from_disk();
      (s ? good : bad)++;
    }
    stop = true;
  });
  reader.join();
  for (auto& t : writers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(good, 2000);
  EXPECT_EQ(mode(), 0600u);
  // No temporary files are left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(box.settings())) entries += e.path().filename() != "config.json";
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace farwick
