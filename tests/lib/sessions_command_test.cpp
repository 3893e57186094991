// `farwick sessions` and `farwick resume` as a person types them: the real program over a store of
// transcripts written by the CLI double, and a recording `claude` in place of the interactive CLI.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "daemon/sessions/terminal_use.hpp"
#include "state/app_config.hpp"
#include "state/conversation_sessions.hpp"
#include "state/projects.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the real `farwick sessions` and `farwick resume` against transcripts that desk_session()
// has the CLI double write into the sandbox's home. Binding one of those sessions to a key with
// ConversationSessions makes it a phone conversation; the others count as made at the desk.
// `resume` starts the configured CLI, here a script that writes its folder and arguments to
// started.txt, so a test can tell exactly what was started, or that nothing was.
struct Ran {
  int status = -1;
  std::string output;
};

class SessionsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(repo());
    // The "interactive CLI" records how it was started, and where.
    box.write(recorder(), "#!/bin/sh\n{ pwd; echo \"$@\"; } > '" + (box.root() / "started.txt").string() + "'\n", 0755);
    // The recorder takes the place of the CLI path, so `resume` starts it and not a real claude.
    // The working folder counts as a project too, listed as "work" next to repo-a.
    box.write(box.settings() / "config.json", config_file_text(AppConfig{work().string(), recorder().string(), "key", "http://127.0.0.1:9"}));
    ASSERT_TRUE(add_project(box.settings(), repo().string(), std::string("repo-a")));
  }
  fs::path work() const { return box.root() / "work"; }
  fs::path repo() const { return box.root() / "repo-a"; }
  fs::path recorder() const { return box.root() / "bin" / "claude"; }

  // A session made at the desk in `folder`, named `name` (-n) when given.
  std::string desk_session(const fs::path& folder, const std::string& prompt, const std::string& name = "") {
    // The command goes through a shell with the values in single quotes, so folder, prompt and
    // name must not contain one. HOME points into the sandbox, where run() has the program look as
    // well.
    const std::string cmd = "cd '" + folder.string() + "' && HOME='" + box.home().string() +
                            "' CLAUDE_DOUBLE_TRANSCRIPT=1 python3 '" FARWICK_SOURCE_DIR "/tests/support/claude_double.py' -p " +
                            (name.empty() ? "" : "-n '" + name + "' ") + "--output-format json -- '" + prompt + "'";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      EXPECT_EQ(::pclose(f), 0);
    }
    return nlohmann::json::parse(out, nullptr, false).value("session_id", "");
  }

  // CLAUDE_CONFIG_DIR is unset so that a value from the tester's own environment cannot lead the
  // program away from the transcripts under the sandbox's HOME.
  Ran run(std::vector<std::string> args) {
    const auto out_file = box.root() / "out.txt";
    fs::remove(out_file);
    ChildOptions o;
    o.argv = {FARWICK_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"HOME", box.home().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}};
    o.log_file = out_file.string();
    Child child(o);
    EXPECT_TRUE(wait_for([&] { return !child.running(); }, 60s)) << "farwick did not end";
    auto status = child.stop();
    Ran r;
    // Ended by a signal or without a status gives -1, which matches none of the expected statuses.
    r.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    r.output = box.read(out_file).value_or("");
    return r;
  }
  // Empty when the recorder has not run, which is how a test shows that nothing was started.
  std::string started() { return box.read(box.root() / "started.txt").value_or(""); }
  Sandbox box;
};

TEST_F(SessionsCommand, ListsConversationsAndTheCliSessionsOfEachProject) {
  // Two lines on purpose: only the first may appear as the title, so "please" must be missing from
  // the row.
  const std::string desk = desk_session(work(), "Refactor the parser\nplease");
  const std::string named = desk_session(repo(), "something", "Release notes");
  const std::string phone = desk_session(repo(), "From the phone");
  // Only this session gets a key; the other two have to be listed from their transcripts alone.
  ASSERT_TRUE(ConversationSessions(box.settings()).bind("-Nconv1", repo().string(), phone));

  auto r = run({"sessions"});
  ASSERT_EQ(r.status, 0) << r.output;
  // The header comes first (after the line about running as root, when it is).
  EXPECT_TRUE(r.output.rfind("KEY  ", 0) == 0 || r.output.find("\nKEY  ") != std::string::npos) << r.output;
  for (const char* header : {"PROJECT", "TITLE", "LAST ACTIVITY", "SESSION"}) {
    EXPECT_NE(r.output.find(header), std::string::npos) << header;
  }
  // Cuts out the whole line around an id. On the first line rfind finds no newline and gives npos,
  // and npos + 1 wraps to 0, the start of the text. On a last line without a newline the length
  // comes out too large, and substr stops at the end. An unknown id gives an empty row.
  auto row_of = [&](const std::string& id) {
    const auto at = r.output.find(id);
    if (at == std::string::npos) return std::string();
    const auto begin = r.output.rfind('\n', at) + 1;
    return r.output.substr(begin, r.output.find('\n', at) - begin);
  };
  // KEY and PROJECT open the row, two spaces apart.
  EXPECT_EQ(row_of(phone).rfind("-Nconv1  repo-a", 0), 0u) << r.output;
  EXPECT_NE(row_of(phone).find("From the phone"), std::string::npos);
  EXPECT_EQ(row_of(named).rfind("-", 0), 0u);
  EXPECT_NE(row_of(named).find("Release notes"), std::string::npos);
  EXPECT_NE(row_of(desk).find("work"), std::string::npos);
  EXPECT_NE(row_of(desk).find("Refactor the parser"), std::string::npos);
  EXPECT_EQ(row_of(desk).find("please"), std::string::npos);
  EXPECT_EQ(r.output.find(repo().string()), std::string::npos) << "no folder path is shown";

  r = run({"sessions", "--project", "repo-a"});
  EXPECT_EQ(r.status, 0);
  // The desk session was made in the working folder, so the filter for repo-a must drop it and
  // keep the named one.
  EXPECT_EQ(r.output.find(desk), std::string::npos);
  EXPECT_NE(r.output.find(named), std::string::npos);
}

TEST_F(SessionsCommand, ResumeStartsTheCliInTheSessionsFolder) {
  const std::string desk = desk_session(work(), "at the desk");
  const std::string phone = desk_session(repo(), "on the phone");
  ASSERT_TRUE(ConversationSessions(box.settings()).bind("-Nconv1", repo().string(), phone));
  struct Case {
    std::string arg;
    fs::path folder;
    std::string id;
  };
  // One case goes by conversation key and one by bare session id, in different folders, so a CLI
  // started in a fixed folder would fail one of them.
  for (const Case& c : {Case{"-Nconv1", repo(), phone}, Case{desk, work(), desk}}) {
    SCOPED_TRACE(c.arg);
    // Removed so that the second case cannot pass on the first one's record.
    fs::remove(box.root() / "started.txt");
    auto r = run({"resume", c.arg});
    EXPECT_EQ(r.status, 0) << r.output;
    // The first line is the recorder's `pwd` and the second its arguments, so folder and session
    // id are both compared in full.
    EXPECT_EQ(started(), c.folder.string() + "\n--resume " + c.id + "\n");
  }
}

TEST_F(SessionsCommand, MistakesAndARunningPhonePromptStartNothing) {
  const std::string phone = desk_session(repo(), "on the phone");
  ASSERT_TRUE(ConversationSessions(box.settings()).bind("-Nconv1", repo().string(), phone));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // Status 2 is for a command typed wrongly, 1 for a well-formed one that names something this
  // computer does not have. "-Nnope" starts with a dash as real keys do, and must be looked up and
  // not refused as an option.
  const Case cases[] = {
      {{"resume"}, 2, "name the conversation's KEY or a SESSION-ID"},
      {{"resume", "a", "b"}, 2, "resume takes one KEY or SESSION-ID"},
      {{"resume", "-Nnope"}, 1, "this computer has no conversation or session '-Nnope'"},
      {{"resume", "0b7f4c1e-5d2a-4e3b-9c8d-7a6b5c4d3e2f"}, 1, "no conversation or session"},
      {{"sessions", "--project", "nope"}, 1, "This computer has no project 'nope'. Its projects: repo-a, work."},
      {{"sessions", "--bogus"}, 2, "unexpected argument '--bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // A relay (a program called farwick) runs a prompt of the conversation: its claude names the session.
  box.write(box.root() / "relay" / "farwick",
            "#!/bin/sh\npython3 '" + (box.root() / "relay" / "claude").string() + "' --resume " + phone + "\n", 0755);
  // Python source handed to python3 by the script above, so it needs no execute bit. That script
  // runs python3 without exec: the shell has to stay as the parent, because the wait below looks
  // for a parent called farwick. The 300 seconds outlast the 30 allowed for that wait.
  box.write(box.root() / "relay" / "claude", "import time\ntime.sleep(300)\n", 0644);
  ChildOptions relay;
  relay.argv = {(box.root() / "relay" / "farwick").string()};
  Child running(relay);
  // `resume` may only be tried once the process can be seen; earlier it would find the
  // conversation idle and start the CLI.
  ASSERT_TRUE(wait_for([&] {
    auto seen = sessions::foreign_cli_processes();
    return seen && std::any_of(seen->begin(), seen->end(), [&](const auto& p) { return p.parent == "farwick"; });
  }, 30s));
  auto r = run({"resume", "-Nconv1"});
  EXPECT_EQ(r.status, 1);
  // The newline put in front lets the message match as the very first line too, while still
  // requiring it to be a line of its own.
  EXPECT_NE(("\n" + r.output).find("\nThis conversation is running from the phone right now; wait for it or stop it first.\n"),
            std::string::npos) << r.output;
  // Nothing in this test removes started.txt, so this also covers the mistaken commands above:
  // none of them reached the CLI.
  EXPECT_EQ(started(), "");
}

}  // namespace
}  // namespace farwick
