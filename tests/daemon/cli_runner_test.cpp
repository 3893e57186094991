// run_claude against real child processes: outcome rules, environment, arguments, long prompts,
// big output.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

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

TEST_F(CliRunner, PromptGoesToStandardInputNeverTheCommandLine) {
  // Short and long alike (one argument may hold at most 128 KiB on Linux), options look-alikes too.
  auto long_prompt = [](std::size_t size) {
    std::string prompt;
    for (int line = 0; prompt.size() < size; ++line) prompt += "line " + std::to_string(line) + " é😀 \"$x\"\n";
    prompt.resize(size);
    return prompt;
  };
  const std::string prompts[] = {
      "say \"hi\" & 'bye'; echo $HOME `id` \\ \n second line\n\ttab é😀",
      "--version", "-h", "--", "", long_prompt(100 * 1024), long_prompt(200 * 1024), long_prompt(3 * 1024 * 1024),
  };
  for (const auto& prompt : prompts) {
    const auto args = box.root() / ("args-" + std::to_string(counter_));
    const auto input = box.root() / ("stdin-" + std::to_string(counter_));
    // The arguments, then 1 MiB of output before reading any input (the input must be fed while
    // output is drained), then the working folder.
    auto path = script("for a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + args.string() + "'; done; " +
                       "head -c 1048576 /dev/zero | tr '\\0' x; cat > '" + input.string() + "'; echo; pwd");
    auto r = run(path, prompt);
    const std::string shown = prompt.substr(0, 20);
    ASSERT_TRUE(r.ok()) << shown << ": " << r.error();
    EXPECT_EQ(r.value(), std::string(1048576, 'x') + "\n" + box.root().string()) << shown;
    EXPECT_EQ(box.read(args), std::string("-p") + '\0' + "--dangerously-skip-permissions" + '\0') << shown;
    EXPECT_TRUE(box.read(input) == prompt) << shown << ": the prompt on stdin differs";
  }
}

TEST_F(CliRunner, StreamJsonRunsGetThePromptAsOneUserMessage) {
  // With the CLI double, which reads stdin the way the real CLI does and logs its command line.
  const std::string kDouble = FARWICK_SOURCE_DIR "/tests/support/claude_double.py";
  const auto log = box.root() / "double.log";
  ::setenv("CLAUDE_DOUBLE_LOG", log.c_str(), 1);
  const std::string marker = "PROMPT-MARKER-7Q";
  const std::string prompts[] = {marker + " short \"quoted\" é😀\nsecond line",
                                 marker + " long " + std::string(70 * 1024, 'z')};
  for (const auto& prompt : prompts) {
    ClaudeInvocation invocation;
    invocation.flags = {"--output-format", "stream-json", "--verbose"};
    auto ran = testing::run_task<Result<ChildOutcome>>(
        [&] { return run_claude_process(kDouble, box.root().string(), prompt, invocation); });
    ASSERT_TRUE(ran && ran->ok()) << (ran ? ran->error() : "did not finish");
    EXPECT_EQ(ran->value().exit_code, 0) << ran->value().err;
    EXPECT_NE(ran->value().out.find("\"result\": \"Answer to: " + marker), std::string::npos);
  }
  // And a plain run, as text on stdin.
  auto plain = run(kDouble, marker + " plain");
  ::unsetenv("CLAUDE_DOUBLE_LOG");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain.value(), "Answer to: " + marker + " plain (earlier prompts in this session: 0)");

  std::istringstream lines(box.read(log).value_or(""));
  std::vector<nlohmann::json> logged;
  for (std::string line; std::getline(lines, line);) logged.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(logged.size(), 3u);
  const std::string sources[] = {"stream-json", "stream-json", "stdin"};
  const std::string sent[] = {prompts[0], prompts[1], marker + " plain"};
  for (std::size_t i = 0; i < logged.size(); ++i) {
    EXPECT_EQ(logged[i]["prompt"], sent[i]) << i;
    EXPECT_EQ(logged[i]["prompt_source"], sources[i]) << i;
    for (const auto& arg : logged[i]["argv"]) {
      EXPECT_EQ(arg.get<std::string>().find(marker), std::string::npos) << i << ": " << arg;
    }
  }
}

TEST(ClaudeUserMessageLine, OneJsonLineHoldingTheText) {
  const std::string texts[] = {"", "plain", "line\nbreak \"quoted\" \\ é😀", std::string("\x01\x1f", 2)};
  for (const auto& text : texts) {
    const std::string line = claude_user_message_line(text);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed, nlohmann::json::parse(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":""}]}})")
                          .patch(nlohmann::json::array({{{"op", "replace"}, {"path", "/message/content/0/text"}, {"value", text}}})));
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
                           "/.local/node/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\nhi");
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
