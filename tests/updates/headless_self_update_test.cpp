// The real headless program updating itself from a release host on loopback: it checks at start
// and again at each interval, installs a signed release once, and only reports one when
// relay.json switches installing off. A copy of the program is run, since the update replaces it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "build_settings.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"
#include "updates/update_flow_support.hpp"

namespace farwick {
namespace {

using namespace update_test;
using namespace std::chrono_literals;
using farwick::testing::Child;
using farwick::testing::ChildOptions;
using Env = std::map<std::string, std::optional<std::string>>;

class HeadlessSelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(FARWICK_BINARY, program());
    fs::permissions(program(), fs::perms(0755));
    original_ = read_file(program());
    const std::string package = make_tar_gz({file_entry("farwick", kNewProgram, 0755)});
    server.put("farwick-0.2.0.tar.gz", package);
    const std::string entry = "{\"url\": \"" + server.url("/farwick-0.2.0.tar.gz") + "\", \"signature\": \"" +
                              base64(key.sign(package)) + "\"}";
    server.put("latest.json", "{\"version\": \"0.2.0\", \"platforms\": {\"linux-x86_64-tar\": " + entry +
                                  ", \"linux-aarch64-tar\": " + entry + "}}");
  }

  fs::path program() const { return bin / "farwick"; }

  // The endpoint and key of the host here, the default first delay and `extra` on top.
  Env update_env(Env extra = {}) const {
    Env env = {{"FARWICK_UPDATE_ENDPOINT", server.url("/latest.json")},
               {"FARWICK_UPDATE_PUBKEY", key.pubkey_base64()}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  void start(Env env) {
    // A set-up computer: a headless start without a Firebase project waits for `farwick setup`.
    if (!fs::exists(box.settings() / "config.json")) {
      box.write(box.settings() / "config.json",
                R"({"working_dir": "/", "claude_path": "", "firebase_api_key": "k", "firebase_db_url": "http://127.0.0.1:9"})");
    }
    ChildOptions o;
    o.argv = {program().string(), "--headless"};
    env.emplace("HOME", box.home().string());
    env.emplace("XDG_CONFIG_HOME", std::nullopt);
    env.emplace("DISPLAY", std::nullopt);
    env.emplace("WAYLAND_DISPLAY", std::nullopt);
    o.env = std::move(env);
    o.capture_stdout = true;
    o.log_file = (box.root() / "stderr.log").string();
    child = std::make_unique<Child>(o);
  }

  // Reads stdout until `line` comes (true) or the deadline passes; every line read is kept.
  bool wait_line(const std::string& line, std::chrono::seconds deadline = 60s) {
    std::vector<std::string> seen;
    auto got = child->read_line_until([&](const std::string& l) { return l == line; }, deadline, &seen);
    lines.insert(lines.end(), seen.begin(), seen.end());
    if (got) lines.push_back(*got);
    return got.has_value();
  }
  std::size_t count(const std::string& line) const {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::size_t requests_for(const std::string& path) const {
    auto seen = server.requests();
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const ReleaseServer::Seen& r) { return r.path == path; }));
  }
  bool headless_running() {
    return testing::wait_for([&] {
      return box.read(box.root() / "stderr.log").value_or("").find("running headless") != std::string::npos;
    }, 60s);
  }
  int interrupt() {
    EXPECT_TRUE(headless_running());
    ::kill(child->pid(), SIGINT);
    auto status = child->stop(30s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  testing::Sandbox box;
  TempDir bin;
  MinisignKey key;
  ReleaseServer server;
  std::unique_ptr<Child> child;
  std::vector<std::string> lines;
  std::string original_;
};

TEST_F(HeadlessSelfUpdate, ChecksAtStartThenEachIntervalAndInstallsTheReleaseOnce) {
  const auto started = std::chrono::steady_clock::now();
  start(update_env({{"FARWICK_UPDATE_INTERVAL_MS", "300"}}));
  ASSERT_TRUE(wait_line("[updater] Update available: v0.2.0"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "no check soon after start";
  ASSERT_TRUE(wait_line("[updater] Update installed, restart to apply"));
  // The next checks find the same release and leave it be.
  ASSERT_TRUE(testing::wait_for([&] { return requests_for("/latest.json") >= 3; }, 60s));
  EXPECT_EQ(interrupt(), 0);
  wait_line("\x01", 10s);  // no such line: reads the rest of the output
  EXPECT_EQ(requests_for("/farwick-0.2.0.tar.gz"), 1u);
  EXPECT_EQ(count("[updater] Update installed, restart to apply"), 1u);
  EXPECT_GE(count("[updater] Update available: v0.2.0"), 2u);
  EXPECT_EQ(read_file(program()), kNewProgram);
  EXPECT_EQ(run_process({program().string()}), 42);
}

TEST_F(HeadlessSelfUpdate, WithAutoUpdateOffInRelayJsonAReleaseIsOnlyLogged) {
  box.write(box.settings() / "relay.json", "{\"autoUpdate\": false}\n");
  start(update_env());
  ASSERT_TRUE(wait_line("[updater] Update available: v0.2.0 (not installed: autoUpdate is off in relay.json)"));
  EXPECT_EQ(interrupt(), 0);
  EXPECT_EQ(requests_for("/latest.json"), 1u);
  EXPECT_EQ(requests_for("/farwick-0.2.0.tar.gz"), 0u);
  EXPECT_EQ(read_file(program()), original_);
}

// Only a release host on this machine, named together with its key, replaces the build's own.
TEST_F(HeadlessSelfUpdate, AnEndpointFromTheEnvironmentIsTakenOnlyOnLoopbackAndWithItsKey) {
  if (std::string(build::update_pubkey).size() > 0) GTEST_SKIP() << "this build checks its own release host";
  struct Case {
    const char* name;
    Env env;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"no key", {{"FARWICK_UPDATE_ENDPOINT", server.url("/latest.json")}},
       "[updater] FARWICK_UPDATE_ENDPOINT and FARWICK_UPDATE_PUBKEY are taken only together; ignored"},
      {"another host", {{"FARWICK_UPDATE_ENDPOINT", "https://updates.example.com/latest.json"},
                        {"FARWICK_UPDATE_PUBKEY", key.pubkey_base64()}},
       "[updater] FARWICK_UPDATE_ENDPOINT ignored: only an address on this machine is taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    Env env = c.env;
    env["FARWICK_UPDATE_FIRST_DELAY_MS"] = "1";
    start(env);
    EXPECT_TRUE(wait_line(c.said));
    ASSERT_TRUE(headless_running());
    // A build without an update key never checks by itself: the host hears nothing.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(interrupt(), 0);
    EXPECT_EQ(requests_for("/latest.json"), 0u);
  }
  EXPECT_EQ(read_file(program()), original_);
}

}  // namespace
}  // namespace farwick
