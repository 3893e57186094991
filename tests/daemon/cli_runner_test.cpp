// run_claude against real child processes: outcome rules, environment, arguments, long prompts,
// big output.
#include <gtest/gtest.h>

#include <fstream>

#include "build_settings.hpp"
#include "daemon/cli/claude_detect.hpp"
#include "daemon/cli/runner.hpp"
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
    EXPECT_EQ(r.kind(), ErrorKind::Io) << c[0];
  }
}

TEST_F(CliRunner, PromptArrivesByteForByteAfterDoubleDash) {
  const std::string prompts[] = {
      "say \"hi\" & 'bye'; echo $HOME `id` \\ \n second line\n\ttab é😀",
      "--version", "-h", "- fix it", "--debug-file=x y", "--", "",
  };
  for (const auto& prompt : prompts) {
    const auto out = box.root() / ("args-" + std::to_string(counter_));
    // The arguments, then where stdin comes from, then the working folder.
    auto path = script("for a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + out.string() +
                       "'; done; readlink /proc/$$/fd/0; pwd");
    auto r = run(path, prompt);
    ASSERT_TRUE(r.ok()) << prompt << ": " << r.error();
    EXPECT_EQ(r.value(), "/dev/null\n" + box.root().string()) << prompt;
    std::string expected = std::string("-p") + '\0' + "--dangerously-skip-permissions" + '\0' + "--" + '\0' + prompt + '\0';
    EXPECT_EQ(box.read(out), expected) << prompt;
  }
}

TEST_F(CliRunner, LongPromptsGoThroughStandardInput) {
  // One argument may hold at most 128 KiB on Linux.
  const std::size_t sizes[] = {100 * 1024, 200 * 1024, 3 * 1024 * 1024};
  for (std::size_t size : sizes) {
    std::string prompt;
    for (int line = 0; prompt.size() < size; ++line) prompt += "line " + std::to_string(line) + " é😀 \"$x\"\n";
    prompt.resize(size);
    const auto args = box.root() / ("args-" + std::to_string(counter_));
    const auto input = box.root() / ("stdin-" + std::to_string(counter_));
    // 1 MiB of output before reading any input: the input must be fed while output is drained.
    auto path = script("for a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + args.string() + "'; done; " +
                       "head -c 1048576 /dev/zero | tr '\\0' x; cat > '" + input.string() + "'");
    auto r = run(path, prompt);
    ASSERT_TRUE(r.ok()) << size << ": " << r.error();
    EXPECT_EQ(r.value(), std::string(1048576, 'x')) << size;
    const std::string flags = std::string("-p") + '\0' + "--dangerously-skip-permissions" + '\0';
    const std::string seen_args = box.read(args).value_or("");
    if (seen_args == flags) {
      EXPECT_TRUE(box.read(input) == prompt) << size << ": the prompt on stdin differs";
    } else {
      EXPECT_LT(size, 128u * 1024) << "a prompt this long cannot be one argument";
      EXPECT_TRUE(seen_args == flags + "--" + '\0' + prompt + '\0') << size;
      EXPECT_EQ(box.read(input), "") << size;
    }
  }
}

TEST_F(CliRunner, PromptWithNulRunsNothing) {
  const auto ran = box.root() / "ran";
  auto path = script(": > '" + ran.string() + "'");
  const std::string prompts[] = {std::string("a\0b", 3), std::string(1, '\0'), std::string(300000, 'a') + '\0'};
  for (const auto& prompt : prompts) {
    auto r = run(path, prompt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::Invalid);
    EXPECT_EQ(r.error(), "The prompt contains a NUL character, which cannot be passed to Claude; nothing was run.");
  }
  EXPECT_FALSE(std::filesystem::exists(ran));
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
