// The real claude CLI, pinned in tests/cli_real (installed there with `npm ci`), starts the
// approval server from the generated --mcp-config and completes the handshake with it: its init
// line lists the server as connected. No login and no network are needed for that much. Run as an
// ordinary user, as the CLI will be; skipped when the package is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/base64url.hpp"
#include "daemon/approvals/broker.hpp"
#include "daemon/cli/runner.hpp"
#include "platform/runtime.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using nlohmann::json;

const std::filesystem::path kRealCli = FARWICK_SOURCE_DIR "/tests/cli_real/node_modules/.bin/claude";

// A scratch home and working folder an ordinary user may use, and a wrapper that runs the real CLI
// there (as `nobody` when the test runs as root: the CLI refuses some things as root, and will run
// as the person's own user).
class RealCliHome {
 public:
  explicit RealCliHome(const testing::Sandbox& box) : wrapper(box.root() / "claude") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "farwick-real-cli-XXXXXX").string();
    open_dir = ::mkdtemp(tmpl.data());
    std::filesystem::permissions(open_dir, std::filesystem::perms(0777));
    const std::string become = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    box.write(wrapper,
              "#!/bin/sh\nexec " + become + "env HOME=" + open_dir.string() +
                  " DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 " +
                  kRealCli.string() + " \"$@\"\n",
              0755);
  }
  ~RealCliHome() {
    std::error_code ec;
    std::filesystem::remove_all(open_dir, ec);
  }
  std::filesystem::path open_dir;
  std::filesystem::path wrapper;
};

TEST(ApprovalRealCli, InitLineShowsTheApprovalServerConnected) {
  if (!std::filesystem::exists(kRealCli)) {
    GTEST_SKIP() << "the real claude CLI is not installed (cd tests/cli_real && npm ci)";
  }
  testing::Sandbox box;
  RealCliHome home(box);
  const auto& open_dir = home.open_dir;
  const auto& wrapper = home.wrapper;

  Runtime runtime{2};
  ApprovalBroker broker{runtime.executor(), {box.root() / "approvals.sock", FARWICK_BINARY}};
  ASSERT_TRUE(broker.start().ok());
  auto run = broker.open_run().value();
  ClaudeInvocation invocation;
  invocation.permissions = ask_permission_flags(run.server());
  invocation.flags = {"--output-format", "stream-json", "--verbose"};
  auto ran = testing::run_task<Result<ChildOutcome>>(
      [&] { return run_claude_process(wrapper.string(), open_dir.string(), "hello", invocation); },
      std::chrono::seconds(180));
  ASSERT_TRUE(ran && ran->ok()) << (ran ? ran->error() : "did not finish");
  const ChildOutcome& done = ran->value();
  const std::string first = done.out.substr(0, done.out.find('\n'));
  const json init = json::parse(first, nullptr, false);
  ASSERT_TRUE(init.is_object()) << done.out << done.err;
  EXPECT_EQ(init.value("type", ""), "system");
  EXPECT_EQ(init.value("subtype", ""), "init");
  EXPECT_EQ(init.value("claude_code_version", ""), "2.1.328");
  EXPECT_EQ(init.value("permissionMode", ""), "default");
  bool connected = false;
  for (const auto& server : init.value("mcp_servers", json::array())) {
    if (server.value("name", "") == "farwick") connected = server.value("status", "") == "connected";
  }
  EXPECT_TRUE(connected) << first;
}

// The prompt reaches the real CLI on standard input as one stream-json user message, short or
// longer than any one argument could be: the not-logged-in run ends normally and its transcript
// holds the prompt's text.
TEST(RealCli, ReadsThePromptFromStandardInput) {
  if (!std::filesystem::exists(kRealCli)) {
    GTEST_SKIP() << "the real claude CLI is not installed (cd tests/cli_real && npm ci)";
  }
  testing::Sandbox box;
  RealCliHome home(box);
  const std::string prompts[] = {"stdin-marker-short \"quoted\" é😀\nsecond line",
                                 "stdin-marker-long " + std::string(200 * 1024, 'w')};
  for (const auto& prompt : prompts) {
    const std::string shown = prompt.substr(0, 18);
    ClaudeInvocation invocation;
    invocation.permissions = {};
    invocation.flags = {"--output-format", "stream-json", "--verbose"};
    auto ran = testing::run_task<Result<ChildOutcome>>(
        [&] { return run_claude_process(home.wrapper.string(), home.open_dir.string(), prompt, invocation); },
        std::chrono::seconds(180));
    ASSERT_TRUE(ran && ran->ok()) << shown << ": " << (ran ? ran->error() : "did not finish");
    const ChildOutcome& done = ran->value();
    // Not logged in: one result line that says so, exit status 1, and nothing on stderr about input.
    const std::string last = done.out.substr(done.out.rfind('\n', done.out.size() - 2) + 1);
    const json result = json::parse(last, nullptr, false);
    ASSERT_TRUE(result.is_object()) << shown << ": " << done.out << done.err;
    EXPECT_EQ(result.value("type", ""), "result") << shown;
    EXPECT_EQ(result.value("result", ""), "Not logged in · Please run /login") << shown;
    EXPECT_EQ(done.exit_code, 1) << shown << ": " << done.err;

    // The transcript's user line holds the prompt as sent.
    bool found = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.open_dir / ".claude" / "projects")) {
      if (entry.path().extension() != ".jsonl") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line, nullptr, false);
        if (!j.is_object() || j.value("type", "") != "user" || !j.contains("message")) continue;
        const json content = j["message"].value("content", json());
        found |= content.is_array() && !content.empty() && content[0].value("text", "") == prompt;
      }
    }
    EXPECT_TRUE(found) << shown << ": no transcript line holds the prompt";
  }
}

// A prompt's attachments as the relay hands them over reach the real CLI: the picture as an image
// block in its transcript, beside the text naming the other file, with --add-dir on their folder
// (taken: the not-logged-in run ends as usual).
TEST(RealCli, TakesAPictureAsAnImageBlockAndAFileByItsPath) {
  if (!std::filesystem::exists(kRealCli)) {
    GTEST_SKIP() << "the real claude CLI is not installed (cd tests/cli_real && npm ci)";
  }
  testing::Sandbox box;
  RealCliHome home(box);
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00"
      "\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\xf8\xcf\x50\x0f\x00\x03\x86\x01\x80\x5a"
      "\x34\x7d\x6b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      70);
  const auto folder = home.open_dir / "attachments";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  std::ofstream(folder / "notes.txt") << "attached-notes-marker\n";
  std::filesystem::permissions(folder / "notes.txt", std::filesystem::perms(0644));
  const std::string prompt = "attach-marker: what is in these?\n\nAttached: " + (folder / "notes.txt").string();
  ClaudeInvocation invocation;
  invocation.permissions = {};
  invocation.flags = {"--output-format", "stream-json", "--verbose"};
  invocation.pictures = {PictureBlock{"image/png", png}};
  invocation.add_dirs = {folder.string()};
  auto ran = testing::run_task<Result<ChildOutcome>>(
      [&] { return run_claude_process(home.wrapper.string(), home.open_dir.string(), prompt, invocation); },
      std::chrono::seconds(180));
  ASSERT_TRUE(ran && ran->ok()) << (ran ? ran->error() : "did not finish");
  const ChildOutcome& done = ran->value();
  const std::string last = done.out.substr(done.out.rfind('\n', done.out.size() - 2) + 1);
  const json result = json::parse(last, nullptr, false);
  ASSERT_TRUE(result.is_object()) << done.out << done.err;
  EXPECT_EQ(result.value("result", ""), "Not logged in · Please run /login") << done.err;

  bool text_found = false, image_found = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.open_dir / ".claude" / "projects")) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const json j = json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("type", "") != "user" || !j.contains("message")) continue;
      const json content = j["message"].value("content", json());
      if (!content.is_array()) continue;
      for (const auto& block : content) {
        text_found |= block.value("type", "") == "text" && block.value("text", "") == prompt;
        if (block.value("type", "") == "image" && block.contains("source")) {
          image_found |= block["source"].value("media_type", "") == "image/png" &&
                         block["source"].value("data", "") == base64_encode(png);
        }
      }
    }
  }
  EXPECT_TRUE(text_found) << "no transcript line holds the prompt with the file's path";
  EXPECT_TRUE(image_found) << "no transcript line holds the picture";
}

}  // namespace
}  // namespace farwick
