// relay.json: the reader's rules, the written form, and what loading does with a missing, invalid
// or unreadable file.
#include "state/relay_options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/sandbox.hpp"

namespace farwick {
namespace {

using testing::Sandbox;

// Checks how relay options travel from text to a RelayOptions value and back, and how loading and
// saving treat the file around them. The parser reports invalid text as an error, while
// load_relay_options answers the defaults and moves invalid content aside. Saving writes the
// options' own keys and keeps the others found in the file. Most tests are tables whose cases
// carry a name for the failure message. The helper here gives 010000 when stat fails, a value
// above all permission bits, so a missing file cannot match an expected mode.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 010000;
}

TEST(RelayOptions, ReaderRules) {
  const RelayOptions defaults;
  // RelayOptions is filled by position, context first and forcePolling second; the fields left out
  // take their defaults.
  const RelayOptions no_context{false, false};
  const RelayOptions polling{true, true};
  struct Case {
    const char* name;
    std::string text;
    std::optional<RelayOptions> want;  // nothing: invalid
  };
  // Positions after the first two are autoUpdate, permissions, models, approvalTimeout,
  // notifications and notifyAfter, so a field inserted among them would shift these values. A
  // repeated key is fatal only when it is one of ours at the top level; the nested "context" twice
  // is ignored. A permissions word that is not known falls back to Ask, but a value that is not a
  // string makes the text invalid. The NUL case gives its length, 3, because a plain literal would
  // end at the NUL.
  const Case cases[] = {
      {"written form of the defaults", relay_options_text(defaults), defaults},
      {"written form, both changed", relay_options_text({false, true}), RelayOptions{false, true}},
      {"empty object keeps the defaults", " {}\n", defaults},
      {"one key", R"({"context": false})", no_context},
      {"other keys ignored, repeated ones too", R"({"forcePolling":true,"x":[1,{"context":1,"context":2}],"x":0})",
       polling},
      {"key of ours twice", R"({"context":true,"context":false})", std::nullopt},
      {"string instead of a boolean", R"({"context":"false"})", std::nullopt},
      {"number instead of a boolean", R"({"forcePolling":0})", std::nullopt},
      {"null", R"({"context":null})", std::nullopt},
      {"not an object", "[true]", std::nullopt},
      {"empty", "", std::nullopt},
      {"trailing content", "{} {}", std::nullopt},
      {"NUL after the object", std::string("{}\0", 3), std::nullopt},
      {"not UTF-8", "{\"x\":\"\xff\"}", std::nullopt},
      {"differently cased key is another key", R"({"forcepolling":true})", defaults},
      {"installing updates switched off", R"({"autoUpdate": false})", RelayOptions{true, false, false}},
      {"written form, all three changed", relay_options_text({false, true, false}), RelayOptions{false, true, false}},
      {"autoUpdate that is not a boolean", R"({"autoUpdate": "no"})", std::nullopt},
      {"ask before tool uses", R"({"permissions": "ask"})", RelayOptions{true, false, true, RunMode::Ask}},
      {"accept edits at most", R"({"permissions": "accept-edits"})", RelayOptions{true, false, true, RunMode::AcceptEdits}},
      {"skip", R"({"permissions": "skip"})", defaults},
      // A limit that cannot be read is never looser.
      {"any other word is ask", R"({"permissions": "Ask"})", RelayOptions{true, false, true, RunMode::Ask}},
      {"plan is no limit: ask", R"({"permissions": "plan"})", RelayOptions{true, false, true, RunMode::Ask}},
      {"models named", R"({"models": ["opus", "claude-x-1"]})",
       RelayOptions{true, false, true, RunMode::Skip, {"opus", "claude-x-1"}}},
      {"written form, models and a limit", relay_options_text({true, false, true, RunMode::AcceptEdits, {"m1"}}),
       RelayOptions{true, false, true, RunMode::AcceptEdits, {"m1"}}},
      {"models that are not a list", R"({"models": "opus"})", std::nullopt},
      {"an empty list of models", R"({"models": []})", std::nullopt},
      {"a model that is not a name", R"({"models": ["opus", 3]})", std::nullopt},
      {"permissions that is not a string", R"({"permissions": true})", std::nullopt},
      {"approval timeout", R"({"approvalTimeout": 30})",
       RelayOptions{true, false, true, RunMode::Skip, default_models(), std::chrono::seconds(30)}},
      {"written form, ask with a timeout",
       relay_options_text({true, false, true, RunMode::Ask, default_models(), std::chrono::seconds(5)}),
       RelayOptions{true, false, true, RunMode::Ask, default_models(), std::chrono::seconds(5)}},
      {"approval timeout of zero", R"({"approvalTimeout": 0})", std::nullopt},
      {"approval timeout not whole", R"({"approvalTimeout": 1.5})", std::nullopt},
      {"approval timeout past a day", R"({"approvalTimeout": 86401})", std::nullopt},
      {"notifications off, answers pushed after a minute", R"({"notifications": false, "notifyAfter": 60})",
       RelayOptions{true, false, true, RunMode::Skip, default_models(), std::chrono::seconds(600), false, std::chrono::seconds(60)}},
      {"written form, notifications off", relay_options_text({true, false, true, RunMode::Skip, default_models(),
                                                               std::chrono::seconds(600), false, std::chrono::seconds(0)}),
       RelayOptions{true, false, true, RunMode::Skip, default_models(), std::chrono::seconds(600), false, std::chrono::seconds(0)}},
      {"notifications that is not a flag", R"({"notifications": "no"})", std::nullopt},
      {"notify after a negative time", R"({"notifyAfter": -1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_relay_options(c.text);
    // An ASSERT, because the dereference of want below relies on both sides agreeing that there is
    // a value.
    ASSERT_EQ(parsed.ok(), c.want.has_value()) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed.value(), *c.want) << c.name;
    } else {
      EXPECT_EQ(parsed.kind(), ErrorKind::Invalid) << c.name;
    }
  }
  // Only these two keys are written for the defaults. Permissions, models, timeout and
  // notification settings at their defaults leave no trace in the file.
  EXPECT_EQ(relay_options_text(defaults), "{\n  \"context\": true,\n  \"forcePolling\": false\n}\n");
  // "autoUpdate" is written only when off, so a file that never had it keeps its form.
  EXPECT_EQ(relay_options_text({true, false, false}),
            "{\n  \"context\": true,\n  \"forcePolling\": false,\n  \"autoUpdate\": false\n}\n");
}

TEST(RelayOptions, SavedOwnerOnlyAndReadBack) {
  Sandbox box;
  const auto folder = box.settings();
  // With no mask in force, the owner-only modes checked below must come from the saver itself and
  // not from the environment the tests run in.
  const mode_t old = ::umask(0);
  // All four are saved over the same file, so each save after the first also shows that nothing of
  // the previous value stays behind.
  for (const RelayOptions& o : {RelayOptions{false, false}, RelayOptions{true, true}, RelayOptions{false, true},
                             RelayOptions{true, false, false}}) {
    ASSERT_TRUE(save_relay_options(folder, o).ok());
    EXPECT_EQ(load_relay_options(folder), o);
    EXPECT_EQ(box.read(folder / "relay.json"), relay_options_text(o));
  }
  ::umask(old);
  // The mask is back to its old value here, but the modes were fixed when the file and folder were
  // made under mask 0.
  EXPECT_EQ(mode_of(folder / "relay.json"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // Nothing else appears beside it (no temporary left behind).
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1u);
}

// Saving beside fields of others (projects, a key from a newer version): they are kept, and our own
// fields take the saved value, also back to a default that is written by leaving the key out.
TEST(RelayOptions, SavingKeepsOtherFieldsAndOwnsItsOwn) {
  Sandbox box;
  const auto file = box.settings() / "relay.json";
  // Two keys that RelayOptions does not know, one of them the projects list; both must come
  // through each save unchanged.
  const nlohmann::json others = {{"projects", {{{"id", "p1"}, {"name", "a"}, {"path", "/a"}}}}, {"later", {1, 2}}};
  nlohmann::json start = others;
  // Our own keys start away from their defaults, so that going back to a default has something to
  // remove or replace.
  start["context"] = false;
  start["permissions"] = "ask";
  start["approvalTimeout"] = 30;
  box.write(file, start.dump());
  RelayOptions o = load_relay_options(box.settings());
  // Makes sure the starting file was really read: with defaults loaded instead, the steps below
  // would prove much less.
  ASSERT_EQ(o.mode_limit, RunMode::Ask);
  struct Step {
    const char* name;
    RunMode limit;
    std::chrono::seconds timeout;
  };
  // The steps build on one file and go to Skip twice, each time from a limit that had been
  // written. The last one keeps 45 seconds with Skip, so the timeout must be stored even when
  // nothing is asked.
  const Step steps[] = {
      {"back to skip and the default timeout", RunMode::Skip, std::chrono::seconds(600)},
      {"ask again with another timeout", RunMode::Ask, std::chrono::seconds(45)},
      {"accept edits", RunMode::AcceptEdits, std::chrono::seconds(45)},
      {"skip once more", RunMode::Skip, std::chrono::seconds(45)},
  };
  for (const auto& s : steps) {
    o.mode_limit = s.limit;
    o.approval_timeout = s.timeout;
    ASSERT_TRUE(save_relay_options(box.settings(), o).ok()) << s.name;
    // Catches a key left over from the step before: it would be read back and differ from the
    // value just saved.
    EXPECT_EQ(load_relay_options(box.settings()), o) << s.name;
    const auto written = nlohmann::json::parse(box.read(file).value_or(""));
    // Skip is the default and is written by leaving the key out. A save that only added or changed
    // keys would leave "accept-edits" in place at the last step, and the limit would come back on
    // the next load.
    EXPECT_EQ(written.contains("permissions"), s.limit != RunMode::Skip) << s.name;
    if (s.limit != RunMode::Skip) {
      EXPECT_EQ(written["permissions"], mode_word(s.limit)) << s.name;
    }
    // Compared as JSON values, so layout and key order may change but content may not.
    for (const auto& [key, value] : others.items()) EXPECT_EQ(written[key], value) << s.name << " " << key;
  }
}

TEST(RelayOptions, LoadingOddFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    bool kept_aside;
  };
  // The oversized text is valid JSON: 1,048,576 letters and 10 characters around them, 10 bytes
  // past 1 MiB. It is turned away for its size alone.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"not JSON", "context: yes", true},
      {"wrong type", R"({"context":1})", true},
      {"larger than the readers take", "{\"pad\":\"" + std::string(std::size_t{1} << 20, 'x') + "\"}", true},
  };
  for (const auto& c : cases) {
    Sandbox box;
    const auto file = box.settings() / "relay.json";
    if (c.content) box.write(file, *c.content);
    EXPECT_EQ(load_relay_options(box.settings()), RelayOptions{}) << c.name;
    // Holds for each case: an invalid file was moved away, and a missing one is not created by
    // loading.
    EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
    if (c.kept_aside) {
      // The copy has the same bytes as the original, including the oversized one, so nothing the
      // user wrote is cut.
      EXPECT_EQ(box.read(box.settings() / "relay.json.invalid"), c.content) << c.name;
    }
  }
}

TEST(RelayOptions, UnreadableOrUnwritable) {
  Sandbox box;
  // A folder in place of the file: defaults, and the folder is left alone.
  std::filesystem::create_directories(box.settings() / "relay.json" / "inside");
  // A file that cannot be read is not the same as one with invalid content: the defaults are used,
  // but nothing is moved aside.
  EXPECT_EQ(load_relay_options(box.settings()), RelayOptions{});
  EXPECT_TRUE(std::filesystem::is_directory(box.settings() / "relay.json" / "inside"));
  EXPECT_FALSE(std::filesystem::exists(box.settings() / "relay.json.invalid"));
  // Loading hid the trouble behind defaults; saving has to report it, or the user's change would
  // be lost in silence.
  auto saved = save_relay_options(box.settings(), {false, true});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.kind(), ErrorKind::Io);

  // A settings "folder" that is a file.
  box.write(box.root() / "plain-file", "x");
  EXPECT_EQ(load_relay_options(box.root() / "plain-file"), RelayOptions{});
  auto through = save_relay_options(box.root() / "plain-file", {});
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.kind(), ErrorKind::Io);
  // The file standing in the folder's place is neither replaced nor written to.
  EXPECT_EQ(box.read(box.root() / "plain-file"), "x");
}

}  // namespace
}  // namespace farwick
