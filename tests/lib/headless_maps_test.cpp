// `farwick` never loads the desktop libraries itself; with a display it becomes the tray program
// by exec (same pid, same arguments) and goes on headless when that program is missing.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "support/child.hpp"
#include "support/local_services.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Env = std::map<std::string, std::optional<std::string>>;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct ProgramRun {
  std::unique_ptr<Child> child;
  fs::path log;

  ProgramRun(const Sandbox& box, std::vector<std::string> argv, Env env, bool stdin_pipe = false) {
    ChildOptions o;
    o.argv = std::move(argv);
    // A set-up computer: a headless start without a project waits for `farwick setup`.
    if (!fs::exists(box.settings() / "config.json")) {
      box.write(box.settings() / "config.json",
                R"({"working_dir": "/", "claude_path": "", "firebase_api_key": "k", "firebase_db_url": "http://127.0.0.1:9"})");
    }
    env.emplace("HOME", box.home().string());
    env.emplace("XDG_CONFIG_HOME", std::nullopt);
    env.emplace("DISPLAY", std::nullopt);
    env.emplace("WAYLAND_DISPLAY", std::nullopt);
    o.env = std::move(env);
    o.stdin_pipe = stdin_pipe;
    log = box.root() / ("run-" + std::to_string(++count) + ".log");
    o.log_file = log.string();
    child = std::make_unique<Child>(o);
  }
  bool says(const std::string& text) const {
    return wait_until([&] { return slurp(log).find(text) != std::string::npos; }, 60s);
  }
  static inline int count = 0;
};

TEST(HeadlessProgram, MapsNoDesktopOrUnpackLibrary) {
  Sandbox box;
  // The desktop's libraries, libarchive (with libxml2 and ICU), which only an update's unpack
  // loads, and libqrencode, which only a QR code of the phone's set-up link loads.
  const std::vector<std::string> unused_libs = {"libgtk",   "libgdk",     "libwebkit2gtk", "libjavascriptcoregtk",
                                                "libsoup",  "libarchive", "libxml2",       "libicuuc",
                                                "libqrencode"};
  struct Case {
    std::vector<std::string> args;
    std::string ready;  // printed once start-up is over and the program waits
  };
  // `login` gets a stdin that never brings a line, so it waits at the prompt.
  for (const Case& c : {Case{{"--headless"}, "running headless"}, Case{{"login"}, "Email:"}}) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {FARWICK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramRun run(box, argv, {}, /*stdin_pipe=*/true);
    ASSERT_TRUE(run.says(c.ready)) << slurp(run.log);
    ASSERT_TRUE(run.child->running());
    const std::string maps = slurp("/proc/" + std::to_string(run.child->pid()) + "/maps");
    EXPECT_NE(maps.find("libcurl"), std::string::npos) << "not the program's own maps:\n" << maps;
    for (const auto& lib : unused_libs) EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped";
    run.child->stop(30s);
  }
}

// A copy of the program in a folder of its own, with a stand-in tray program that records its
// pid and arguments, so where it is looked for and what it is given are seen exactly.
TEST(HeadlessProgram, HandsOverToTheTrayProgramOnlyWhenTheDesktopIsWanted) {
  enum class Tray { none, beside, prefix_lib, not_executable };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    Tray tray;
    std::string expect_line;  // empty: the tray program takes over
  };
  const Env x11 = {{"DISPLAY", ":424242"}};
  const std::vector<Case> cases = {
      {"display, no options", {}, x11, Tray::beside, ""},
      {"wayland only, arguments kept", {"--autostart", "--automation"}, {{"WAYLAND_DISPLAY", "wayland-424242"}},
       Tray::beside, ""},
      {"found under <prefix>/lib/farwick", {"--autostart"}, x11, Tray::prefix_lib, ""},
      {"no display", {}, {}, Tray::beside, "farwick: cannot open the display; running headless (Ctrl-C to stop)"},
      {"--headless", {"--headless"}, x11, Tray::beside, "running headless"},
      {"login", {"login"}, x11, Tray::beside, "Email:"},
      {"--help", {"--help"}, x11, Tray::beside, "Usage: farwick"},
      {"tray program missing", {}, x11, Tray::none,
       "farwick: the tray program (farwick-tray) is not installed; running headless (Ctrl-C to stop)"},
      {"tray program not executable", {}, x11, Tray::not_executable, "farwick: cannot start the tray program "},
  };
  const bool packaged_tray = fs::exists("/usr/lib/farwick/farwick-tray");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tray == Tray::none && packaged_tray) {
      std::cout << "[ skipped  ] " << c.name << ": /usr/lib/farwick/farwick-tray is installed here\n";
      continue;
    }
    Sandbox box;
    const fs::path bin = box.root() / "prefix" / "bin";
    fs::create_directories(bin);
    fs::copy_file(FARWICK_BINARY, bin / "farwick");
    const fs::path record = box.root() / "tray-record";
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$@\" > " + record.string() + ".tmp\nmv " + record.string() +
                               ".tmp " + record.string() + "\nexec sleep 600\n";
    if (c.tray == Tray::beside) box.write(bin / "farwick-tray", script, 0755);
    if (c.tray == Tray::not_executable) box.write(bin / "farwick-tray", script, 0644);
    if (c.tray == Tray::prefix_lib) {
      fs::create_directories(box.root() / "prefix" / "lib" / "farwick");
      box.write(box.root() / "prefix" / "lib" / "farwick" / "farwick-tray", script, 0755);
    }

    std::vector<std::string> argv = {(bin / "farwick").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramRun run(box, argv, c.env, /*stdin_pipe=*/true);
    if (c.expect_line.empty()) {
      ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 60s)) << slurp(run.log);
      std::string expected = std::to_string(run.child->pid()) + "\n";  // then one argument a line
      for (const auto& a : c.args) expected += a + "\n";
      EXPECT_EQ(slurp(record), expected);
    } else {
      EXPECT_TRUE(run.says(c.expect_line)) << slurp(run.log);
      if (c.expect_line.rfind("farwick:", 0) == 0) {
        EXPECT_TRUE(run.says("Ctrl-C stops it")) << slurp(run.log);
      }
      EXPECT_FALSE(fs::exists(record)) << "the tray program was started";
    }
    run.child->stop(30s);
  }
}

// The real tray program beside the real `farwick`: it takes over the same process, and without a
// display it can open it still goes on headless.
TEST(HeadlessProgram, RealTrayProgramTakesOverTheSameProcess) {
  const fs::path tray = fs::path(FARWICK_BINARY).parent_path() / "farwick-tray";
  if (!fs::exists(tray)) GTEST_SKIP() << "built without the desktop";
  Sandbox box;
  ProgramRun run(box, {FARWICK_BINARY}, {{"DISPLAY", ":424242"}});
  ASSERT_TRUE(run.says("farwick: cannot open the display; running headless")) << slurp(run.log);
  ASSERT_TRUE(run.says("Ctrl-C stops it")) << slurp(run.log);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(run.child->pid()) + "/exe"), fs::canonical(tray));
  ::kill(run.child->pid(), SIGTERM);
  const auto status = run.child->stop(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace farwick
