// run_claude against real child processes: outcome rules, environment, arguments, big output.
#include <gtest/gtest.h>

#include <fstream>

#include "build_settings.hpp"
#include "daemon/claude_detect.hpp"
#include "daemon/cli_runner.hpp"
#include "support/sandbox.hpp"

extern char** environ;

namespace farwick {
namespace {

class CliRunner : public ::testing::Test {
 protected:
  testing::Sandbox box;
  std::string script(const std::string& body) {
    auto p = box.root() / ("cli-" + std::to_string(counter_++));
    box.write(p, "#!/bin/sh\n" + body, 0755);
    return p.string();
  }
  Result<std::string> run(const std::string& path, const std::string& prompt = "hi", std::string dir = "") {
    if (dir.empty()) dir = box.root().string();
    return *testing::run_task<Result<std::string>>([&] { return run_claude(path, dir, prompt); });
  }
  int counter_ = 0;
};

TEST_F(CliRunner, OutcomeRules) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"answer trimmed, stderr ignored", "printf '\\n\\n  the answer \\n\\n'; echo noise >&2", true, "the answer"},
      {"empty answer", "exit 0", true, ""},
      {"failure keeps stdout", "echo out; echo err >&2; exit 1", false, "out"},
      {"blank stdout falls to stderr", "printf '  \\n'; printf '\\n problem \\n' >&2; exit 1", false, "problem"},
      {"code without output", "exit 3", false, "Claude exited with code: Some(3)"},
      {"signal without output", "kill -9 $$", false, "Claude exited with code: None"},
      {"not UTF-8", "printf '\\377\\376'", false, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = run(script(c.body));
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.text) << c.name;
  }
}

TEST_F(CliRunner, StartFailures) {
  const std::string missing_dir = (box.root() / "no-such-folder").string();
  const std::string cases[][2] = {
      {"", box.root().string()},
      {(box.root() / "missing").string(), box.root().string()},
      {script("echo hi"), missing_dir},
      {"definitely-not-a-command-here", box.root().string()},
  };
  for (const auto& c : cases) {
    auto r = run(c[0], "p", c[1]);
    ASSERT_FALSE(r.ok()) << c[0];
    EXPECT_EQ(r.error().rfind("Failed to start Claude: ", 0), 0u) << r.error();
  }
}

TEST_F(CliRunner, PromptArrivesByteForByteAsLastArgument) {
  const std::string prompt = "say \"hi\" & 'bye'; echo $HOME `id` \\ \n second line\n\ttab é😀";
  const auto out = box.root() / "args";
  auto path = script("i=0; for a in \"$@\"; do i=$((i+1)); printf '%s\\0' \"$a\" >> '" + out.string() + "'; done; pwd");
  auto r = run(path, prompt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), box.root().string());  // ran in the working folder
  std::string expected = std::string("-p") + '\0' + "--dangerously-skip-permissions" + '\0' + prompt + '\0';
  EXPECT_EQ(box.read(out), expected);
}

TEST_F(CliRunner, EnvironmentIsBuiltAfresh) {
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("CLAUDE_CONFIG_DIR", "/cfg", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  auto path = script("echo \"$CLAUDECODE|$CLAUDE_CONFIG_DIR|$HOME|$TERM|$PATH\"; test -t 0 && echo tty; cat");
  auto r = run(path);
  ::unsetenv("CLAUDECODE");
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string h = box.home().string();
  EXPECT_EQ(r.value(), "|/cfg|" + h + "|xterm-256color|" + h + "/.local/bin:" + h + "/.cargo/bin:" + h +
                           "/.local/node/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST_F(CliRunner, FallbackHomeWhenUnset) {
  auto path = script("echo \"$HOME\"");
  ::unsetenv("HOME");
  auto r = run(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), build::fallback_home);
}

TEST_F(CliRunner, NameWithoutSlashIsLookedUpAlongTheChildPath) {
  box.write(box.home() / ".local/bin/fake-claude", "#!/bin/sh\necho found me\n", 0755);
  auto r = run("fake-claude");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "found me");
}

TEST_F(CliRunner, LargeStderrBeforeStdoutCloses) {
  // 1 MiB on stderr first: if the pipes were read one after the other this would stall forever.
  auto r = run(script("head -c 1048576 /dev/zero | tr '\\0' e >&2; echo done"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "done");
  auto big = run(script("head -c 3000000 /dev/zero | tr '\\0' a"));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.value().size(), 3000000u);
}

TEST_F(CliRunner, DetectFindsFirstCandidate) {
  if (std::filesystem::exists("/usr/local/bin/claude") || std::filesystem::exists("/opt/homebrew/bin/claude")) {
    GTEST_SKIP() << "a claude CLI is installed system-wide on this machine";
  }
  EXPECT_EQ(detect_claude().error(), "Claude Code not found. Please install it first.");
  box.write(box.home() / ".local/bin/claude", "");
  EXPECT_EQ(detect_claude().value(), box.home().string() + "/.local/bin/claude");
  std::filesystem::create_directories(box.home() / ".claude/local/claude");
  EXPECT_EQ(detect_claude().value(), box.home().string() + "/.claude/local/claude");
}

}  // namespace
}  // namespace farwick
