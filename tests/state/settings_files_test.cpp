// config.json and session.json: the written forms, every validity rule of the readers, and what
// start-up does with the file (or its absence).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "build_settings.hpp"
#include "state/config_store.hpp"
#include "state/file_io.hpp"
#include "state/session_store.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using testing::Sandbox;

// Checks config.json and session.json from their exact text up to what start-up does with them on
// disk. The text tests call writers and parsers directly; the Startup and SessionStore tests
// prepare files in a Sandbox and then call functions that take no path and find the settings
// folder through the environment. A last group covers the size and file-kind limits of the
// small-file reader. The helper here gives 010000 when stat fails, one above the highest
// permission value, so a missing file matches no expected mode.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 07777 + 1;
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
class Umask {
 public:
  // umask sets the new mask and returns the old one, so one call does both. The mask belongs to
  // the whole process, so it also applies to other threads during the scope.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  // Runs on a failed ASSERT too, since that returns from the test; a mask left behind would change
  // the modes later tests see.
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ConfigFile, WrittenFormIsExact) {
  AppConfig c{"/home/ann", "/usr/local/bin/claude", "key\"with\\escapes", "https://x.firebaseio.com"};
  // Fixes key order, two-space indent and escaping, and that no line end follows the closing
  // brace, unlike in relay.json.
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

// Shared by the tables of both readers; name only serves the failure message.
struct ReadCase {
  const char* name;
  std::string text;
  bool valid;
};

TEST(ConfigFile, ReaderRules) {
  // The four required pairs without braces, so that a case can add keys, cut the text short or put
  // something after it.
  const std::string ok4 = R"("working_dir":"w","claude_path":"c","firebase_api_key":"k","firebase_db_url":"u")";
  // Order, white space and unknown keys are free, but each of the four keys must appear exactly
  // once at the top level with a string value. Cutting two characters off ok4 removes the last
  // value's letter and closing quote, so a bad byte can be put inside that string. NULs are added
  // through std::string(1, '\0'), since a C string literal would end at them.
  const ReadCase cases[] = {
      {"written form", config_file_text({"w", "c", "k", "u"}), true},
      {"other order, extra key, white space",
       " \r\n\t{ \"firebase_db_url\" : \"u\", \"extra\": [1, {\"x\": null}],\n\"claude_path\":\"c\","
       "\"working_dir\":\"w\",\"firebase_api_key\":\"k\"}  \n",
       true},
      {"empty strings", R"({"working_dir":"","claude_path":"","firebase_api_key":"","firebase_db_url":""})", true},
      {"missing key", R"({"working_dir":"w","claude_path":"c","firebase_api_key":"k"})", false},
      {"duplicated key", "{" + ok4 + R"(,"claude_path":"c2"})", false},
      {"duplicated key of ours inside another value", "{" + ok4 + R"(,"x":{"claude_path":1,"claude_path":2}})", true},
      {"duplicated extra key", "{" + ok4 + R"(,"x":1,"x":2})", true},
      {"non-string value", R"({"working_dir":1,"claude_path":"c","firebase_api_key":"k","firebase_db_url":"u"})", false},
      {"null value", R"({"working_dir":null,"claude_path":"c","firebase_api_key":"k","firebase_db_url":"u"})", false},
      {"trailing content", "{" + ok4 + "} x", false},
      {"two objects", "{" + ok4 + "}{}", false},
      {"not an object", R"(["w","c","k","u"])", false},
      {"empty file", "", false},
      {"cut short", "{" + ok4.substr(0, 30), false},
      {"not UTF-8", "{" + ok4.substr(0, ok4.size() - 2) + "\xff\"}", false},
      {"comment", "{" + ok4 + "} // note", false},
      {"NUL then garbage", "{" + ok4 + "}" + std::string(1, '\0') + "garbage", false},
      {"NUL alone after the object", "{" + ok4 + "}" + std::string(1, '\0'), false},
      {"NUL inside a value", "{" + ok4.substr(0, ok4.size() - 2) + std::string(1, '\0') + "\"}", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config_file(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
    // "empty strings" is valid but holds four empty values, so it cannot be compared with w, c, k
    // and u.
    if (parsed && c.valid && std::string(c.name) != "empty strings") {
      EXPECT_EQ(*parsed, (AppConfig{"w", "c", "k", "u"})) << c.name;
    }
  }
}

TEST(SessionFile, ReaderRules) {
  // The same rules for three keys: an extra id_token is ignored, a repeated or missing uid is not.
  // An empty refresh token is still a valid file; whether it is of use is not the reader's
  // question.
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

// Each test gets a new sandbox, so no config.json is there until the test or start-up writes one.
// config() is the place used when XDG_CONFIG_HOME does not say otherwise.
class Startup : public ::testing::Test {
 protected:
  Sandbox box;
  std::filesystem::path config() const { return box.settings() / "config.json"; }
};

TEST_F(Startup, FirstStartWithCliCreatesFile) {
  box.write(box.home() / ".local/bin/claude", "#!/bin/sh\n", 0755);
  AppConfig c = resolve_settings();
  const std::string home = box.home().string();
  // On a first start the working folder is the home folder, the CLI is the one found there, and
  // the Firebase values are those built into the program.
  EXPECT_EQ(c, (AppConfig{home, home + "/.local/bin/claude", build::firebase_api_key, build::firebase_db_url}));
  EXPECT_EQ(box.read(config()), config_file_text(c));
}

TEST_F(Startup, FirstCandidateWinsAndFolderCounts) {
  // Both candidates exist, so the answer shows the order of search: .claude/local comes before
  // .local/bin. The path only has to exist; it need not be a program.
  std::filesystem::create_directories(box.home() / ".claude/local/claude");  // a folder counts
  box.write(box.home() / ".local/bin/claude", "", 0755);
  EXPECT_EQ(resolve_settings().claude_path, box.home().string() + "/.claude/local/claude");
}

TEST_F(Startup, FirstStartWithoutCliWritesNothing) {
  // These paths lie outside the sandbox and would be found by the search, so on such a machine an
  // empty claude_path cannot be expected.
  if (std::filesystem::exists("/usr/local/bin/claude") || std::filesystem::exists("/opt/homebrew/bin/claude")) {
    GTEST_SKIP() << "a claude CLI is installed system-wide on this machine";
  }
  AppConfig c = resolve_settings();
  EXPECT_EQ(c.claude_path, "");
  EXPECT_EQ(c.working_dir, box.home().string());
  // Without a CLI not even the settings folder is made, so the next start is a first start again.
  EXPECT_FALSE(std::filesystem::exists(box.settings()));
}

TEST_F(Startup, ValidFileIsUsedWholeAndNotSearched) {
  // A CLI that the search would find, to show that it is not used: the file names a path that does
  // not exist, and that path is kept.
  box.write(box.home() / ".local/bin/claude", "", 0755);
  const std::string text = R"({"claude_path":"/missing/claude","working_dir":"/w","x":1,)"
                           R"("firebase_api_key":"k","firebase_db_url":"http://db/"})";
  box.write(config(), text);
  EXPECT_EQ(resolve_settings(), (AppConfig{"/w", "/missing/claude", "k", "http://db/"}));
  EXPECT_EQ(box.read(config()), text);  // untouched
}

// What start-up does with each kind of config.json: use it, or keep it aside as
// config.json.invalid (the hand edit is not lost), say why in one line and go on with the defaults.
TEST_F(Startup, FileCases) {
  const std::string ok4 = R"("working_dir":"/w","claude_path":"/c","firebase_api_key":"k","firebase_db_url":"u")";
  const std::string valid = "{" + ok4 + "}";
  // Otherwise valid content, padded with white space to the size wanted.
  auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // nullptr: the file is used
  };
  // Column 33 counts from 1: the brace, the 13 characters of "working_dir", the colon, the 4 of
  // "/w" and a space make 20, and the 13 of "claude_path" end at 33, where the unexpected string
  // is complete. Of three missing keys only the first is named. The NUL reason stops before its
  // column number, as reasons are compared as beginnings. A file of exactly 1 MiB is still taken.
  const Case cases[] = {
      {"one mistake (a missing comma)", R"({"working_dir":"/w" "claude_path":"/c","firebase_api_key":"k","firebase_db_url":"u"})",
       "not valid JSON at line 1, column 33"},
      {"duplicated unknown key", "{" + ok4 + R"(,"note":"a","note":"b"})", nullptr},
      {"duplicated known key", "{" + ok4 + R"(,"working_dir":"/w2"})", "the key \"working_dir\" appears twice"},
      {"NUL then garbage", valid + std::string(1, '\0') + "garbage", "a NUL byte at line 1, column "},
      {"missing key", R"({"working_dir":"/w"})", "the key \"claude_path\" is missing"},
      {"exactly 1 MiB", padded(kMaxSmallFileSize), nullptr},
      {"2 MiB", padded(2 * kMaxSmallFileSize), "larger than 1 MiB"},
  };
  box.write(box.home() / ".local/bin/claude", "", 0755);
  const AppConfig from_file{"/w", "/c", "k", "u"};
  const auto aside = box.settings() / "config.json.invalid";
  // Something must already be there, so that the first invalid case shows an older copy being
  // replaced; later cases replace the copy of the one before.
  box.write(aside, "an older invalid file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    box.write(config(), c.text);
    testing::StdoutCapture out;
    const AppConfig got = resolve_settings();
    const std::string log = out.text();
    // A file that is used causes no output and is not rewritten, whatever its layout.
    if (!c.reason) {
      EXPECT_EQ(got, from_file);
      EXPECT_EQ(box.read(config()), c.text);
      EXPECT_EQ(log, "");
      continue;
    }
    AppConfig defaults = default_config();
    // The defaults come without the search result, so the path of the CLI made above is filled in
    // by hand.
    defaults.claude_path = box.home().string() + "/.local/bin/claude";
    EXPECT_EQ(got, defaults);
    EXPECT_EQ(box.read(aside), c.text);  // byte for byte, an older one replaced
    // The file is written anew only after the invalid one was moved aside, so both exist
    // afterwards.
    EXPECT_EQ(box.read(config()), config_file_text(defaults));
    const std::string expected = "[config] " + config().string() + " is invalid (" + c.reason;
    // rfind with position 0 can match only at the start, so this asks whether the log begins with
    // the expected text.
    EXPECT_EQ(log.rfind(expected, 0), 0u) << log;
    EXPECT_NE(log.find("); kept it as config.json.invalid and using the defaults\n"), std::string::npos) << log;
    // One line break in the whole log: the reason may not spread over several lines, and nothing
    // else may be printed.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

TEST_F(Startup, InvalidFileThatCannotBeKeptAsideIsNotWrittenOver) {
  box.write(box.home() / ".local/bin/claude", "", 0755);
  box.write(config(), "{ hand edited");
  // A file cannot be renamed onto a folder, so the step that saves the hand edit fails. Writing
  // the defaults after that would destroy the only copy.
  std::filesystem::create_directories(box.settings() / "config.json.invalid/full");  // rename cannot replace it
  testing::StdoutCapture out;
  // The program still starts with defaults in memory; only the write to disk is left out.
  EXPECT_EQ(resolve_settings().working_dir, box.home().string());
  EXPECT_EQ(box.read(config()), "{ hand edited");
  EXPECT_NE(out.text().find("could not be kept aside"), std::string::npos) << out.text();
}

TEST_F(Startup, EmptyPathInValidFileIsFilled) {
  box.write(box.home() / ".local/bin/claude", "", 0755);
  box.write(config(), config_file_text({"/w", "", "k", "u"}));
  AppConfig c = resolve_settings();
  // Only the empty field is searched for; the other three keep the file's values. The completed
  // form is then saved, as the next check shows.
  EXPECT_EQ(c, (AppConfig{"/w", box.home().string() + "/.local/bin/claude", "k", "u"}));
  EXPECT_EQ(box.read(config()), config_file_text(c));
}

TEST_F(Startup, UnreadableFileGivesDefaults) {
  // Reading fails here for a reason other than bad content, and start-up must still come up with a
  // working folder.
  std::filesystem::create_directories(config());  // a folder where the file should be
  AppConfig c = resolve_settings();
  EXPECT_EQ(c.working_dir, box.home().string());
}

TEST_F(Startup, XdgConfigHomeWhenAbsolute) {
  const auto xdg = box.root() / "xdg";
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  ASSERT_TRUE(save_config_to_disk({"a", "b", "c", "d"}));
  EXPECT_TRUE(std::filesystem::exists(xdg / "farwick/config.json"));
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
  ASSERT_TRUE(save_config_to_disk({"a", "b", "c", "d"}));
  // A relative value is ignored and the save goes to the usual place. The earlier save went to
  // xdg, so this file can only come from the second one.
  EXPECT_TRUE(std::filesystem::exists(config()));
}

// Where the files cannot be written or removed, the caller learns which file and why.
TEST_F(Startup, UnwritablePlacesAnswerTheFileAndTheReason) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* save_reason;
    const char* remove_reason;  // nullptr: removing succeeds (there is nothing to remove)
  };
  // In the first case .config is a file, so any path below it fails with "Not a directory"; a
  // session that cannot exist counts as removed already. In the second the folder is fine but the
  // names are taken by folders, which can be neither replaced by a file nor removed as one.
  const Case cases[] = {
      {"a file where the folder should be", [&] { box.write(box.home() / ".config", "x"); }, "Not a directory",
       nullptr},
      {"folders where the files should be",
       [&] {
         std::filesystem::create_directories(config());
         std::filesystem::create_directories(box.settings() / "session.json");
       },
       "Is a directory", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, be it a file or a tree, so that prepare starts from
    // nothing.
    std::filesystem::remove_all(box.home() / ".config");
    c.prepare();
    auto saved = save_config_to_disk({"a", "b", "c", "d"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.kind(), ErrorKind::Io);
    EXPECT_EQ(saved.error(), "Could not save " + config().string() + ": " + c.save_reason);
    auto session = save_session_to_disk({"e", "u", "r"});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(),
              "Could not save " + (box.settings() / "session.json").string() + ": " + c.save_reason);
    // Loading gives no reason: a session that cannot be read is the same as none.
    EXPECT_FALSE(load_session_from_disk());
    auto removed = delete_session_from_disk();
    if (c.remove_reason) {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.kind(), ErrorKind::Io);
      EXPECT_EQ(removed.error(),
                "Could not remove " + (box.settings() / "session.json").string() + ": " + c.remove_reason);
    } else {
      EXPECT_TRUE(removed) << removed.error();
    }
  }
  // No temporary file is left behind by the failed saves.
  for (auto& e : std::filesystem::recursive_directory_iterator(box.home())) {
    // Temporary files carry ".tmp-" in their names. The walk covers the whole home, so one left
    // outside the settings folder would be seen as well.
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// A folder the program creates is owner-only whatever the umask; one the user made keeps its mode;
// config.json follows the umask from 0644, session.json never exceeds 0600.
TEST_F(Startup, ModesOfCreatedFoldersAndFiles) {
  struct Case {
    const char* name;
    mode_t umask;
    bool folder_exists;  // made by the user beforehand, 0755
    unsigned folder, config, session;
  };
  // config.json is asked for with 0644 and loses the mask's bits: mask 077 leaves 0600, while 022
  // and 000 leave 0644. The session's 0600 has nothing for these masks to take away. The folder is
  // 0700 when the program makes it, even under mask 000, and keeps the user's 0755 otherwise.
  const Case cases[] = {
      {"umask 000, nothing there", 0, false, 0700, 0644, 0600},
      {"umask 077, nothing there", 077, false, 0700, 0600, 0600},
      {"umask 022, folder made by the user", 022, true, 0755, 0644, 0600},
      {"umask 000, folder made by the user", 0, true, 0755, 0644, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(box.home() / ".config");
    if (c.folder_exists) {
      // Folders made here follow the mask the tests were started with, so the mode is set
      // explicitly afterwards.
      std::filesystem::create_directories(box.settings());
      ::chmod(box.settings().c_str(), 0755);
    }
    // Set only after the preparation, so that the case's mask acts on the saves alone, and dropped
    // at the end of each round.
    Umask scope(c.umask);
    ASSERT_TRUE(save_config_to_disk({"a", "b", "c", "d"}));
    ASSERT_TRUE(save_session_to_disk({"e", "u", "r"}));
    EXPECT_EQ(mode_of(box.settings()), c.folder);
    if (!c.folder_exists) {
      // The parent folder did not exist either. It gets the same mode as the settings folder, not
      // one left to the mask.
      EXPECT_EQ(mode_of(box.home() / ".config"), 0700u);  // created on the way
    }
    EXPECT_EQ(mode_of(config()), c.config);
    EXPECT_EQ(mode_of(box.settings() / "session.json"), c.session);
  }
}

// `farwick setup` makes config.json owner-only; later saves from the page keep it so.
TEST_F(Startup, AnOwnerOnlyConfigStaysOwnerOnly) {
  Umask scope(022);
  ASSERT_TRUE(save_config_to_disk({"a", "b", "c", "d"}, 0600));
  EXPECT_EQ(mode_of(config()), 0600u);
  // This save names no mode. Under mask 022 a new file would get 0644, so 0600 here means that the
  // mode of the existing file was carried over.
  ASSERT_TRUE(save_config_to_disk({"a2", "b", "c", "d"}));
  EXPECT_EQ(mode_of(config()), 0600u);
  EXPECT_EQ(load_config_from_disk(), (AppConfig{"a2", "b", "c", "d"}));
}

// The web app's address is optional: written only when set, read when it is a string.
TEST(ConfigFile, OptionalWebappUrl) {
  const AppConfig with{"/w", "/c", "k", "https://db", "https://p.web.app/"};
  EXPECT_EQ(config_file_text(with),
            "{\n  \"working_dir\": \"/w\",\n  \"claude_path\": \"/c\",\n  \"firebase_api_key\": \"k\",\n"
            "  \"firebase_db_url\": \"https://db\",\n  \"webapp_url\": \"https://p.web.app/\"\n}");
  EXPECT_EQ(parse_config_file(config_file_text(with)), with);
  // Four values leave webapp_url empty, and an empty address is left out of the file.
  EXPECT_EQ(config_file_text({"/w", "/c", "k", "https://db"}).find("webapp_url"), std::string::npos);
  const std::string four = R"("working_dir":"/w","claude_path":"/c","firebase_api_key":"k","firebase_db_url":"https://db")";
  // A wrong type is forgiven for this key alone and reads as not set; the four required keys would
  // make the file invalid. Giving it twice is still an error.
  EXPECT_EQ(parse_config_file("{" + four + R"(,"webapp_url":7})"), (AppConfig{"/w", "/c", "k", "https://db"}));
  EXPECT_FALSE(parse_config_file("{" + four + R"(,"webapp_url":"a","webapp_url":"b"})"));
}

// The reader refuses what is too large without reading it whole, and a FIFO without waiting.
TEST(SmallFile, ReaderLimitsAndKinds) {
  Sandbox box;
  const auto big = box.root() / "big";
  {
    std::ofstream f(big, std::ios::binary);
    // Seeking past the end and writing one byte gives a file of 1 GiB and 1 byte that takes up
    // hardly any disk space.
    f.seekp(static_cast<std::streamoff>(1) << 30);  // 1 GiB, sparse
    f.put('x');
  }
  auto r = read_small_file(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.kind(), ErrorKind::Invalid);
  EXPECT_EQ(r.error(), "larger than 1 MiB");
  const auto fifo = box.root() / "fifo";
  // Nobody opens the other end, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = read_small_file(fifo);
  ASSERT_FALSE(f);
  // Io and not Invalid: a FIFO has no content to judge, whereas the oversized file above was
  // refused for its content.
  EXPECT_EQ(f.kind(), ErrorKind::Io);
  auto missing = read_small_file(box.root() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not read " + (box.root() / "missing").string() + ": No such file or directory");
  // A file whose size the system gives as 0 (as in /proc) is read whole all the same.
  auto proc = read_small_file("/proc/self/cmdline");
  ASSERT_TRUE(proc) << proc.error();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The arguments are separated by NUL bytes, so the comparison must be between strings that carry
  // their length.
  EXPECT_EQ(proc.value(), std::string(std::istreambuf_iterator<char>(in), {}));
  // Two empty reads would be equal as well, so the length shows that something was read.
  EXPECT_GT(proc.value().size(), 16u);
}

class SessionStore : public ::testing::Test {
 protected:
  Sandbox box;
  std::filesystem::path file() const { return box.settings() / "session.json"; }
  // A missing file leaves st zeroed and gives 0, which fails the comparison with 0600.
  unsigned mode() const {
    struct stat st{};
    ::stat(file().c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(SessionStore, SaveLoadDeleteRoundTrip) {
  EXPECT_FALSE(load_session_from_disk());
  ASSERT_TRUE(save_session_to_disk({"zoë@example.com", "u1", "r1"}));
  EXPECT_EQ(load_session_from_disk(), (SavedSession{"zoë@example.com", "u1", "r1"}));
  EXPECT_EQ(mode(), 0600u);
  EXPECT_TRUE(delete_session_from_disk());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(delete_session_from_disk());  // nothing there: harmless
  // Deleting the session removes its file only; the folder stays for the other settings.
  EXPECT_TRUE(std::filesystem::exists(box.settings()));
}

TEST_F(SessionStore, OlderWiderFileEndsOwnerOnly) {
  // The opposite of config.json, which keeps an existing file's mode: a session file that was open
  // to others must be narrowed by the next save, even with no mask to help.
  box.write(file(), session_file_text({"old", "u", "r"}), 0644);
  {
    Umask scope(0);
    ASSERT_TRUE(save_session_to_disk({"new", "u", "r"}));
  }
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(load_session_from_disk()->email, "new");
}

// Unlike an invalid config.json, which start-up moves aside, a session lacking its uid is just not
// used and stays where it is, byte for byte.
TEST_F(SessionStore, InvalidFileIsLeftAlone) {
  box.write(file(), R"({"email":"e","refresh_token":"r"})");
  EXPECT_FALSE(load_session_from_disk());
  EXPECT_EQ(box.read(file()), R"({"email":"e","refresh_token":"r"})");
}

TEST_F(SessionStore, OverlappingSavesNeverLeaveAnInvalidFile) {
  // Saved before the threads start, so the reader finds a file from its first load and each failed
  // load counts as a fault.
  ASSERT_TRUE(save_session_to_disk({"e0", "u", std::string(300, 'r')}));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, good{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w, &stop] {
      // Token lengths run from 100 to 499 and start over, so saves of different sizes overlap.
      // Writing in place could then show the reader a cut text, or a short one with the tail of a
      // longer one.
      for (int i = 0; !stop; ++i) {
        (void)save_session_to_disk({"e" + std::to_string(w), "u" + std::to_string(i), std::string(100 + (i % 400), 'r')});
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      auto s = load_session_from_disk();
      (s ? good : bad)++;
    }
    // The reader ends the test: the writers go on until its 2000 loads are done, so all of them
    // meet running saves.
    stop = true;
  });
  // Joined first, because the writers stop only once the reader has set the flag.
  reader.join();
  for (auto& t : writers) t.join();
  EXPECT_EQ(bad, 0);
  // With bad at 0 this also confirms that all 2000 loads took place.
  EXPECT_EQ(good, 2000);
  EXPECT_EQ(mode(), 0600u);
  // No temporary files are left behind.
  int entries = 0;
  // Adds 1 for each entry other than config.json, so the total of 1 is session.json alone.
  for (auto& e : std::filesystem::directory_iterator(box.settings())) entries += e.path().filename() != "config.json";
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace farwick
