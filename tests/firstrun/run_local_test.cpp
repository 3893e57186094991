// scripts/run-local.sh, the README's one command, run as a user would (headless, no display):
// everything it starts answers a prompt sent with farwick-remote, and when it stops, nothing it
// started is left running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "firstrun/program_run.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Live processes whose command line or environment names `marker` (the test's private folder:
// every process the script starts inherits HOME or a path below it). Zombies are not counted.
std::vector<pid_t> processes_naming(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    const std::string stat = file_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    if (file_text(entry.path() / "environ").find(marker) != std::string::npos ||
        file_text(entry.path() / "cmdline").find(marker) != std::string::npos) {
      out.push_back(pid);
    }
  }
  return out;
}

struct Service {
  std::string name;
  pid_t group = 0;
  std::vector<int> ports;
};

class FirstRun : public ::testing::Test {
 protected:
  std::filesystem::path demo() const { return box.home() / ".local" / "state" / "farwick-demo"; }

  // The user's environment: no display, nothing of farwick's set, HOME private to the test.
  Env user_env() const {
    return {{"HOME", box.home().string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_STATE_HOME", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"FIREBASE_AUTH_EMULATOR_HOST", std::nullopt},
            {"FARWICK_DEMO_DIR", std::nullopt},
            {"FARWICK_REMOTE_ENV", std::nullopt},
            {"FARWICK_REMOTE_EMAIL", std::nullopt},
            {"FARWICK_REMOTE_PASSWORD", std::nullopt},
            {"FARWICK_REMOTE_API_KEY", std::nullopt},
            {"FARWICK_REMOTE_DB_URL", std::nullopt}};
  }

  void start(Env changes = {}) {
    ChildOptions o;
    o.argv = {(source_dir() / "scripts" / "run-local.sh").string()};
    o.env = user_env();
    o.env["FARWICK_BUILD_DIR"] = FARWICK_BUILD_DIR;
    // The echoing stand-in whatever CLI this machine has, so the answer is known.
    o.env["FARWICK_DEMO_CLAUDE"] = (source_dir() / "scripts" / "demo-claude.sh").string();
    for (auto& [k, v] : changes) o.env[k] = v;
    o.cwd = source_dir().string();
    o.capture_stdout = true;
    o.log_file = script_err().string();
    script = std::make_unique<Child>(o);
  }
  std::filesystem::path script_err() const { return box.root() / "run-local.err"; }

  // Reads the summary up to the command for a second terminal; the services it lists.
  std::vector<Service> wait_until_ready(std::string& summary) {
    std::vector<std::string> seen;
    auto line = script->read_line_until([](const std::string& l) { return contains(l, "farwick-remote send"); },
                                        420s, &seen);  // above the script's own bounds added up
    for (auto& l : seen) summary += l + "\n";
    if (!line) return {};
    summary += *line + "\n";
    std::vector<Service> services;
    std::istringstream running(file_text(demo() / "running.txt"));
    for (std::string row; std::getline(running, row);) {
      std::istringstream fields(row);
      Service s;
      fields >> s.name >> s.group;
      for (int port; fields >> port;) s.ports.push_back(port);
      services.push_back(s);
    }
    for (const auto& s : services) watched_groups.push_back(s.group);
    return services;
  }

  // The ends of the demo's logs, for a start that failed.
  std::string demo_logs() {
    std::string out;
    for (const char* name : {"emulator.log", "db-standin.log", "farwick.log"}) {
      std::string text = file_text(demo() / name);
      if (text.size() > 2000) text = text.substr(text.size() - 2000);
      out += std::string("--- ") + name + "\n" + text + "\n";
    }
    return out;
  }

  ProgramRun remote(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {FARWICK_REMOTE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, user_env(), box.root() / "remote.err");
  }

  // The script's exit status once it has ended by itself (-1: it did not, within the bound).
  int wait_for_exit() {
    if (!wait_until([&] { return !script->running(); }, 90s)) return -1;
    auto st = script->stop();
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }

  void expect_nothing_left(const std::vector<Service>& services) {
    EXPECT_TRUE(script->live_group_members().empty());
    for (const auto& s : services) {
      EXPECT_TRUE(live_processes_in_group(s.group).empty()) << s.name;
      for (int port : s.ports) EXPECT_FALSE(port_open(port)) << s.name << " still listens on " << port;
    }
    EXPECT_EQ(processes_naming(box.root().string()), std::vector<pid_t>{});
    EXPECT_FALSE(std::filesystem::exists(demo() / "remote.env"));
    EXPECT_FALSE(std::filesystem::exists(demo() / "running.txt"));
  }

  void TearDown() override {
    // Whatever a failed test left: the script first (its trap stops the rest), then anything of ours.
    if (script) script->stop(20s);
    for (pid_t g : watched_groups) {
      if (!live_processes_in_group(g).empty()) ::kill(-g, SIGKILL);
    }
    for (pid_t p : processes_naming(box.root().string())) ::kill(p, SIGKILL);
    wait_until([&] { return processes_naming(box.root().string()).empty(); }, 20s);
  }

  Sandbox box;
  std::unique_ptr<Child> script;
  std::vector<pid_t> watched_groups;
};

TEST_F(FirstRun, OneCommandAnswersAPromptAndCtrlCStopsEverything) {
  start();
  std::string summary;
  auto services = wait_until_ready(summary);
  ASSERT_EQ(services.size(), 3u) << summary << file_text(script_err()) << demo_logs();
  for (const char* part : {"Authentication emulator  http://127.0.0.1:", "database stand-in        http://127.0.0.1:",
                           "farwick --headless --autostart  signed in as demo@farwick.local", "demo-claude.sh",
                           "Send a prompt from a second terminal:", "farwick-remote send \""}) {
    EXPECT_TRUE(contains(summary, part)) << part << "\n" << summary;
  }
  struct stat st{};
  ASSERT_EQ(::stat((demo() / "remote.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(box.home() / ".config" / "farwick")) << "the user's own settings are left alone";

  // From "a second terminal": nothing but the command the summary prints.
  auto sent = remote({"send", "hello from the first run"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out.rfind("You asked: hello from the first run\n", 0), 0u) << sent.out;
  auto beat = remote({"heartbeat"});
  EXPECT_EQ(beat.exit_code, 0) << beat.err;
  EXPECT_TRUE(contains(beat.out, "status: idle") || contains(beat.out, "status: busy")) << beat.out;
  auto list = remote({"conversations"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_TRUE(contains(list.out, "         2  ")) << list.out;

  ASSERT_EQ(::kill(script->pid(), SIGINT), 0);
  EXPECT_EQ(wait_for_exit(), 0) << file_text(script_err());
  expect_nothing_left(services);
}

TEST_F(FirstRun, StopsEverythingWhenOneServiceDies) {
  start();
  std::string summary;
  auto services = wait_until_ready(summary);
  ASSERT_EQ(services.size(), 3u) << summary << file_text(script_err()) << demo_logs();
  auto standin = std::find_if(services.begin(), services.end(), [](const Service& s) { return s.name == "db-standin"; });
  ASSERT_NE(standin, services.end());
  ASSERT_EQ(::kill(-standin->group, SIGKILL), 0);
  EXPECT_EQ(wait_for_exit(), 1);
  EXPECT_TRUE(contains(file_text(script_err()), "db-standin stopped")) << file_text(script_err());
  expect_nothing_left(services);
}

TEST_F(FirstRun, WithoutABuildItSaysWhatToRun) {
  start({{"FARWICK_BUILD_DIR", (box.root() / "no-build").string()}});
  EXPECT_EQ(wait_for_exit(), 1);
  EXPECT_TRUE(contains(file_text(script_err()), "run scripts/setup.sh first")) << file_text(script_err());
  EXPECT_FALSE(std::filesystem::exists(demo())) << "nothing is set up before the check";
}

}  // namespace
}  // namespace farwick
