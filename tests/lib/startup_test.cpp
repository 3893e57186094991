// The real program: arguments, headless start-up and stop, and the autostart restore.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "state/session_store.hpp"
#include "support/local_services.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;

// start() may be called several times in a test: each call replaces `child`, while the sandbox and
// its settings stay.
class Program : public ::testing::Test {
 protected:
  // Also the reference text for the test that nothing in the settings folder was touched.
  static constexpr const char* kSetUpConfig =
      R"({"working_dir": "/", "claude_path": "", "firebase_api_key": "k", "firebase_db_url": "http://127.0.0.1:9"})";
  Sandbox box;
  std::unique_ptr<Child> child;

  void start(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    ChildOptions o;
    o.argv = {FARWICK_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // A set-up computer (a headless start without a project waits for `farwick setup`); nothing
    // listens on the database's port.
    if (!std::filesystem::exists(box.settings() / "config.json")) {
      // Written only when missing, so a test that needs other settings writes its own file before
      // it calls start().
      box.write(box.settings() / "config.json", kSetUpConfig);
    }
    // emplace() leaves a key that is already there alone, so a test's own value wins: the `:97`
    // given for DISPLAY stays, and otherwise the default applies.
    env.emplace("HOME", box.home().string());
    env.emplace("XDG_CONFIG_HOME", std::nullopt);
    env.emplace("DISPLAY", std::nullopt);
    env.emplace("WAYLAND_DISPLAY", std::nullopt);
    o.env = std::move(env);
    o.capture_stdout = true;
    o.log_file = (box.root() / "stderr.log").string();
    // ready() searches this file; text left by an earlier program would make it return before the
    // new one can take a signal.
    std::filesystem::remove(o.log_file);
    // The new program is started before the old Child is destroyed. A test that wants the old one
    // to live on has to move it out first.
    child = std::make_unique<Child>(o);
  }
  // Reads on until a line begins with `prefix`; an empty prefix accepts the first line. The result
  // is empty when no such line comes.
  std::optional<std::string> line_starting(const std::string& prefix, std::vector<std::string>* seen = nullptr) {
    return child->read_line_until([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, 60s, seen);
  }
  // True once the program has taken over SIGINT/SIGTERM (a signal before that, while the dynamic
  // loader is still at work, would end it the default way): running, or waiting to be set up.
  bool ready() {
    // Looks in the log rather than on standard output, so waiting here uses up none of the lines a
    // test reads later.
    return wait_until([&] { return box.read(box.root() / "stderr.log").value_or("").find("Ctrl-C stops it") !=
                                   std::string::npos; }, 60s);
  }
  // Gives the exit code, or -1 when the program did not exit by itself, for instance because the
  // signal killed it.
  int interrupt() {
    EXPECT_TRUE(ready());
    ::kill(child->pid(), SIGINT);
    auto status = child->stop(30s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
};

TEST_F(Program, VersionAndHelp) {
  start({"--version"});
  EXPECT_EQ(line_starting(""), "Farwick 0.1.0");
  start({"--help"});
  EXPECT_TRUE(line_starting("Usage: farwick"));
}

TEST_F(Program, HeadlessRunsUntilSigintAndExitsZero) {
  ASSERT_TRUE(save_session_to_disk({"e@x", "u", "r"}));  // present, but without --autostart nothing reads it
  start({"--headless"}, {{"FARWICK_HEARTBEAT_INTERVAL_MS", "100"}});
  ASSERT_TRUE(ready());
  ASSERT_TRUE(child->running());
  EXPECT_EQ(interrupt(), 0);
  std::vector<std::string> seen;
  // The program has ended, so its output is complete and a missing line is proof, not a matter of
  // waiting long enough.
  EXPECT_FALSE(line_starting("[autostart]", &seen));
  // A second run for SIGTERM, which must end the program as cleanly as SIGINT did.
  start({"--headless"});
  ASSERT_TRUE(ready());
  ::kill(child->pid(), SIGTERM);
  auto st = child->stop(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

TEST_F(Program, ASecondStartOnTheSameSettingsSaysSoAndLeavesTheFirstRunning) {
  start({"--headless"});
  ASSERT_TRUE(ready());
  // Keeps the first program alive, since the next start() replaces `child`.
  auto first = std::move(child);
  start({"--headless", "--autostart"});
  // No signal is sent: the second program has to give up on its own.
  ASSERT_TRUE(wait_until([&] { return !child->running(); }, 30s)) << "the second program did not end by itself";
  auto status = child->stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  // start() removed the old log before the second program began, so this text comes from the
  // second one.
  const std::string said = box.read(box.root() / "stderr.log").value_or("");
  EXPECT_NE(said.find("farwick: another Farwick (pid " + std::to_string(first->pid()) +
                      ") is already running with this settings folder"),
            std::string::npos)
      << said;
  // The refused start must not have disturbed the holder of the settings folder.
  EXPECT_TRUE(first->running());
  ::kill(first->pid(), SIGINT);
  status = first->stop(30s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // Once the first has gone, the lock is free again.
  start({"--headless"});
  EXPECT_TRUE(ready());
  EXPECT_EQ(interrupt(), 0);
}

TEST_F(Program, InvalidConfigIsKeptAsideAndReportedAtStart) {
  const auto config = box.settings() / "config.json";
  // The comma before the closing brace is the error. The brace is character 22 of the line, after
  // 1 for the opening brace, 13 for the quoted name, 2 for colon and space, 4 for the value and 1
  // for the comma, which gives the column in the message.
  const std::string hand_edited = R"({"working_dir": "/w",})";
  box.write(config, hand_edited);
  start({"--headless"});
  EXPECT_EQ(line_starting("[config]"), "[config] " + config.string() +
                                           " is invalid (not valid JSON at line 1, column 22); kept it as "
                                           "config.json.invalid and using the defaults");
  EXPECT_EQ(interrupt(), 0);
  // The copy must hold the user's text to the byte, so that a slip in hand editing loses nothing.
  EXPECT_EQ(box.read(box.settings() / "config.json.invalid"), hand_edited);
}

TEST_F(Program, AutostartSwitchIsExact) {
  // "--autostart" in any position turns it on; then the missing session is reported, once.
  const std::vector<std::vector<std::string>> on = {{"--autostart", "--headless"}, {"--headless", "--autostart"},
                                                    {"--autostart", "--headless", "--autostart"}};
  for (const auto& args : on) {
    start(args);
    std::vector<std::string> seen;
    EXPECT_EQ(line_starting("[autostart]", &seen), "[autostart] No saved session found. Run `farwick login`; waiting for it");
    EXPECT_EQ(interrupt(), 0);
    // Asked after the program's end, so this covers the rest of its output.
    EXPECT_FALSE(line_starting("[autostart]"));  // once, even when given twice
  }
}

// Other processes whose environment holds `entry` (such as the sandbox's HOME, which this test
// process has too).
std::vector<pid_t> processes_with_env(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Process directories have all-digit names, which also makes stoi() safe to call. The test
    // process is left out because it carries the same HOME.
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
    // A process that has ended meanwhile, or whose environment may not be read, gives an empty
    // text and no match.
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (("\0" + text).find(std::string("\0") + entry + '\0') != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(Program, AnArgumentItDoesNotKnowIsAnErrorAndStartsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
    bool display = false;  // with a display the launcher would hand over to the tray program
  };
  // Near misses of real options: a missing letter, a value, a capital, a single dash, no dash. The
  // pairs with --version and --help show that the whole line is checked before either is acted on,
  // and an empty argument counts as an unknown command.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus"}, "unknown option '--bogus'", true},
      {{"--headles"}, "unknown option '--headles'"},
      {{"sync"}, "unknown command 'sync'"},
      {{"sync"}, "unknown command 'sync'", true},
      {{"--headless", "--autostart=1"}, "unknown option '--autostart=1'"},
      {{"--headless", "--Autostart"}, "unknown option '--Autostart'"},
      {{"--headless", "-autostart"}, "unknown option '-autostart'"},
      {{"--headless", "autostart"}, "unknown command 'autostart'"},
      {{"--autostart", "login"}, "unexpected argument 'login' (a command comes first)"},
      {{"login", "now"}, "unknown command 'now'"},
      {{"--version", "-x"}, "unknown option '-x'"},
      {{"--help", ""}, "unknown command ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said + (c.display ? " (with a display)" : ""));
    const std::string home_entry = "HOME=" + box.home().string();
    std::map<std::string, std::optional<std::string>> env;
    // Set before start(), whose own DISPLAY entry then does not replace it.
    if (c.display) env["DISPLAY"] = ":97";  // no server there: a started tray could not open it
    start(c.args, env);
    ASSERT_TRUE(wait_until([&] { return !child->running(); }, 30s)) << "still running";
    std::vector<std::string> out;
    // The condition is never true, so this reads to the end of the output and collects every line
    // in `out`.
    child->read_line_until([](const std::string&) { return false; }, 10s, &out);
    // The environment is inherited, so searching by HOME also finds a process that was detached
    // from its parent.
    EXPECT_TRUE(wait_until([&] { return processes_with_env(home_entry).empty(); }, 10s)) << "a process was left";
    auto status = child->stop();
    ASSERT_TRUE(status);
    // 2 marks a mistake in the arguments; a start refused for another reason, such as a second
    // program, gives 1.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
    const std::string err = box.read(box.root() / "stderr.log").value_or("");
    // Found at position 0, so nothing was logged ahead of the error, and the usage text follows
    // it.
    EXPECT_EQ(err.rfind("farwick: " + c.said + "\n\nUsage: farwick", 0), 0u) << err;
    EXPECT_EQ(out, std::vector<std::string>{});
    // The fixture's config.json is the folder's only file, as it was written.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(box.settings())) files.push_back(e.path().filename());
    // Any second file here would mean that the program had begun its normal start.
    EXPECT_EQ(files, std::vector<std::string>{"config.json"}) << "something was written in the settings folder";
    EXPECT_EQ(box.read(box.settings() / "config.json"), std::string(kSetUpConfig));
  }
}

TEST_F(Program, AutostartWithoutServerStartsSignedOutAndKeepsTheFile) {
  ASSERT_TRUE(save_session_to_disk({"e@x.com", "u", "refresh"}));
  const auto before = box.read(box.settings() / "session.json");
  // With nobody listening, the restore fails at the connection, before any server could judge the
  // token.
  const int port = free_loopback_port();
  start({"--headless", "--autostart"}, {{"FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(line_starting("[autostart]"),
            "[autostart] Failed to restore session: error sending request for url (http://127.0.0.1:" +
                std::to_string(port) + "/securetoken.googleapis.com/v1/token)");
  // A failed restore is not fatal: the program stays up, signed out.
  EXPECT_TRUE(child->running());
  EXPECT_EQ(interrupt(), 0);
  // An unreachable server says nothing about the session, so the file has to stay byte for byte as
  // it was.
  EXPECT_EQ(box.read(box.settings() / "session.json"), before);
}

TEST_F(Program, AutostartRestoresAndSwitchesOn) {
  AuthEmulator auth;
  DbStandin db;
  const std::string email = unique_email("auto");
  const std::string uid = auth.create_account(email, "auto-pw");
  auto s = auth.sign_in(email, "auto-pw");
  // The refresh token is real but the uid is wrong on purpose, to show which of the two the
  // program goes by.
  ASSERT_TRUE(save_session_to_disk({email, "stale-uid", s.refresh_token}));
  // In place before start(), which then leaves it alone.
  box.write(box.settings() / "config.json",
            "{\"working_dir\":\"" + box.root().string() + "\",\"claude_path\":\"/bin/echo\",\"firebase_api_key\":\"" +
                AuthEmulator::kApiKey + "\",\"firebase_db_url\":\"" + db.url() + "\"}");
  start({"--headless", "--autostart"},
        {{"FIREBASE_AUTH_EMULATOR_HOST", auth.host_port()}, {"FARWICK_HEARTBEAT_INTERVAL_MS", "200"}});
  EXPECT_EQ(line_starting("[autostart]"), "[autostart] Session restored for " + email + ", daemon started");
  // The daemon is on: the heartbeat reports "idle" for the restored user.
  EXPECT_TRUE(wait_until([&] { return db.get_data()["sessions"][uid]["_heartbeat"]["status"] == "idle"; }, 60s));
  EXPECT_EQ(interrupt(), 0);
  // Read after the program's end; the restore must have written the corrected uid back to the
  // file.
  EXPECT_EQ(load_session_from_disk()->uid, uid);  // the reply's uid, not the stale one
}

}  // namespace
}  // namespace farwick
