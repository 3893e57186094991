// The real claude CLI, pinned in tests/cli_real (installed there with `npm ci`), starts the
// approval server from the generated --mcp-config and completes the handshake with it: its init
// line lists the server as connected. No login and no network are needed for that much. Run as an
// ordinary user, as the CLI will be; skipped when the package is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "daemon/approvals/broker.hpp"
#include "daemon/cli/runner.hpp"
#include "platform/runtime.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using nlohmann::json;

const std::filesystem::path kRealCli = FARWICK_SOURCE_DIR "/tests/cli_real/node_modules/.bin/claude";

TEST(ApprovalRealCli, InitLineShowsTheApprovalServerConnected) {
  if (!std::filesystem::exists(kRealCli)) {
    GTEST_SKIP() << "the real claude CLI is not installed (cd tests/cli_real && npm ci)";
  }
  testing::Sandbox box;
  // A folder an ordinary user may use: the CLI's home and working folder.
  std::string tmpl = (std::filesystem::temp_directory_path() / "farwick-real-cli-XXXXXX").string();
  const std::filesystem::path open_dir = ::mkdtemp(tmpl.data());
  struct Remove {
    std::filesystem::path p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } remove{open_dir};
  std::filesystem::permissions(open_dir, std::filesystem::perms(0777));
  // The CLI refuses some things as root, and will run as the person's own user: as root, the
  // test runs it as `nobody`.
  const std::string become = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const auto wrapper = box.root() / "claude";
  box.write(wrapper,
            "#!/bin/sh\nexec " + become + "env HOME=" + open_dir.string() +
                " DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 " +
                kRealCli.string() + " \"$@\"\n",
            0755);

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

}  // namespace
}  // namespace farwick
