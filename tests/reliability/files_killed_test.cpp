// session.json and config.json when the saving process is killed at random moments: every file
// left behind loads as the old content or the new one, never as a mix, and session.json keeps
// owner-only access. A helper process (farwick_file_saver) saves numbered contents in a loop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <iostream>
#include <random>

#include "file_generations.hpp"
#include "state/config_store.hpp"
#include "state/file_io.hpp"
#include "state/session_store.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"
#include "stop_child.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;

constexpr int kRoundsPerFile = 100;

struct FileKind {
  std::string arg;   // the helper's first argument
  std::string name;  // the file in the settings folder
  unsigned mode;     // its access bits after a save
};

// The generation a file's text holds; nothing when it is not exactly one of them.
std::optional<unsigned long> generation_in(const FileKind& kind, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  unsigned long gen = 0;
  if (kind.name == "session.json") {
    auto s = parse_session_file(*text);
    if (!s || s->uid.rfind("uid-", 0) != 0) return std::nullopt;
    gen = std::stoul(s->uid.substr(4));
    if (*s != session_generation(gen)) return std::nullopt;
  } else {
    auto c = parse_config_file(*text);
    if (!c || c->claude_path.rfind("/usr/bin/claude-", 0) != 0) return std::nullopt;
    gen = std::stoul(c->claude_path.substr(16));
    if (*c != config_generation(gen)) return std::nullopt;
  }
  return gen;
}

class ReliabilityFiles : public ::testing::Test {
 protected:
  Sandbox box;

  std::filesystem::path file(const FileKind& kind) const { return box.settings() / kind.name; }
  unsigned mode_of(const std::filesystem::path& p) const {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // What the program itself reads at start-up.
  std::optional<unsigned long> loaded(const FileKind& kind) const {
    if (kind.name == "session.json") {
      auto s = load_session_from_disk();
      return s ? generation_in(kind, session_file_text(*s)) : std::nullopt;
    }
    return generation_in(kind, config_file_text(resolve_settings()));
  }
  std::size_t temporaries(const FileKind& kind) const {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(box.settings())) {
      if (e.path().filename().string().rfind("." + kind.name + ".tmp-", 0) == 0) ++n;
    }
    return n;
  }
  std::unique_ptr<Child> saver(const std::vector<std::string>& args) const {
    ChildOptions o;
    o.argv = {FARWICK_FILE_SAVER};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"HOME", box.home().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
    o.capture_stdout = true;
    return std::make_unique<Child>(o);
  }
};

TEST_F(ReliabilityFiles, KilledWhileSavingLeavesTheOldOrTheNewContent) {
  const std::vector<FileKind> kinds = {{"session", "session.json", 0600}, {"config", "config.json", 0644}};
  std::mt19937 rng(20240611);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    if (kind.name == "session.json") {
      ASSERT_TRUE(save_session_to_disk(session_generation(0)));
    } else {
      ASSERT_TRUE(save_config_to_disk(config_generation(0)));
    }
    unsigned long held = 0;  // the generation the file holds before each round
    auto first_save_time = std::chrono::microseconds(20000);
    int new_content_rounds = 0;
    for (int round = 0; round < kRoundsPerFile; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const unsigned long base = (round + 1) * 1000000UL;
      // Every fourth session round starts from a file with wider access, which a save must narrow.
      const bool widened = kind.name == "session.json" && round % 4 == 3;
      if (widened) std::filesystem::permissions(file(kind), std::filesystem::perms(0644));
      const unsigned mode_before = mode_of(file(kind));

      const auto spawned = std::chrono::steady_clock::now();
      auto child = saver({kind.arg, std::to_string(base), "100000"});
      std::chrono::microseconds delay{0};
      if (round % 2 == 0) {
        // Kill within the first few saves...
        ASSERT_TRUE(child->read_line_until([](const std::string&) { return true; }, 30s));
        first_save_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - spawned);
        delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, 3000)(rng));
      } else {
        // ...or anywhere from start-up to the first save.
        delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, 2 * first_save_time.count())(rng));
      }
      // Readers meanwhile see a whole file every time.
      const auto until = std::chrono::steady_clock::now() + delay;
      do {
        auto seen = generation_in(kind, read_file(file(kind)));
        ASSERT_TRUE(seen && (*seen == held || *seen >= base)) << "a reader saw a broken or foreign file";
      } while (std::chrono::steady_clock::now() < until);
      ::kill(child->pid(), SIGKILL);
      stop_child(*child);
      std::vector<std::string> lines;
      child->read_line_until([](const std::string&) { return false; }, 10s, &lines);
      unsigned long reported = 0;  // the last save the helper finished and reported
      for (auto& l : lines) reported = std::max(reported, std::stoul(l));
      if (round % 2 == 0) reported = std::max(reported, base);

      const auto now = loaded(kind);
      ASSERT_TRUE(now) << "the file does not load as any saved content: " << read_file(file(kind)).value_or("(none)");
      if (reported == 0) {
        EXPECT_TRUE(*now == held || *now == base) << *now;
      } else {
        EXPECT_TRUE(*now == reported || *now == reported + 1) << *now << " after " << reported;
      }
      if (*now == held) {
        EXPECT_EQ(mode_of(file(kind)), mode_before);
      } else {
        EXPECT_EQ(mode_of(file(kind)), kind.mode) << "new content must come with its own access bits";
        ++new_content_rounds;
      }
      held = *now;
    }
    const std::size_t left = temporaries(kind);
    std::cout << "[ reliability ] " << kind.name << ": " << kRoundsPerFile << " kills, " << new_content_rounds
              << " rounds ended with new content, " << left << " stray temporary files left\n";
    RecordProperty(kind.arg + "_stray_temporaries", static_cast<int>(left));
    EXPECT_GT(new_content_rounds, 0);
    // Leftovers never stand in the way of the next save or load.
    if (kind.name == "session.json") {
      ASSERT_TRUE(save_session_to_disk(session_generation(7)));
    } else {
      ASSERT_TRUE(save_config_to_disk(config_generation(7)));
    }
    EXPECT_EQ(loaded(kind), 7UL);
  }
}

// A temporary file left by a killed process stays behind; a later process that gets the same pid
// (likely across a reboot for a program started at log-in) must still be able to save.
TEST_F(ReliabilityFiles, LeftoverTemporaryOfAnEarlierProcessWithTheSamePidDoesNotBlockASave) {
  const FileKind kind{"session", "session.json", 0600};
  ASSERT_TRUE(save_session_to_disk(session_generation(1)));
  auto child = saver({"stale-session", "2", "1"});
  std::vector<std::string> lines;
  child->read_line_until([](const std::string&) { return false; }, 30s, &lines);
  stop_child(*child);
  ASSERT_EQ(lines, std::vector<std::string>{"2"});
  EXPECT_EQ(loaded(kind), 2UL) << "the save was lost";
}

}  // namespace
}  // namespace farwick
