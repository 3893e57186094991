// farwick-remote sessions and open against the real farwick relay (the CLI double writing the
// CLI's own transcripts), the Authentication emulator and the database stand-in.
#include <gtest/gtest.h>

#include <regex>

#include "firstrun/remote_fixture.hpp"
#include "support/child.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;

class RemoteSessions : public RemoteProgramSuite {
 protected:
  // A session made at the desk in the relay's working folder.
  void desk_session(const std::string& prompt) {
    const std::string cmd = "cd '" + (box.root() / "work").string() + "' && HOME='" + box.home().string() +
                            "' CLAUDE_DOUBLE_TRANSCRIPT=1 CLAUDE_DOUBLE_STEPS=2 python3 '" +
                            (source_dir() / "tests/support/claude_double.py").string() + "' -p -- '" + prompt + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  bool relay_present() {
    auto b = branch();
    return b.is_object() && b.contains("_computers");
  }
};

TEST_F(RemoteSessions, ListsOpensAndContinuesADeskSession) {
  start_relay_with_double({{"CLAUDE_DOUBLE_TRANSCRIPT", "1"}});
  desk_session("Tidy the build scripts");
  ASSERT_TRUE(wait_until([&] { return relay_present(); }, 60s));

  auto listed = remote({"sessions"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listed.out, m, std::regex("\n([0-9a-f-]{36})  work +[-0-9: ]+  1 +Tidy the build scripts\n")))
      << listed.out;
  const std::string id = m[1].str();
  EXPECT_EQ(listed.out.rfind("ID  ", 0), 0u);

  auto opened = remote({"open", id});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_NE(opened.out.find("> Tidy the build scripts\n  · Ran: npm test\n  · Edited: src/app.ts\n"), std::string::npos)
      << opened.out;
  ASSERT_TRUE(std::regex_search(opened.out, m, std::regex("Conversation (\\S+) \\(continue")));
  const std::string key = m[1].str();
  EXPECT_EQ(branch()[key]["session"], id);

  auto sent = remote({"send", "--timeout", "120", "--conversation", key, "and the tests"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "Answer to: and the tests (earlier prompts in this session: 1)\n");
  const auto runs = double_runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_NE(runs.back()["argv"].dump().find("\"--resume\",\"" + id + "\""), std::string::npos) << runs.back().dump();
  // Every question was removed once answered: nothing of the store stays in the branch.
  EXPECT_FALSE(branch().contains("_sessionRequests")) << branch().dump();

  const std::string gone = "0b7f4c1e-5d2a-4e3b-9c8d-7a6b5c4d3e2f";
  auto missing = remote({"open", gone});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("This computer has no session '" + gone + "' in project 'work'."), std::string::npos)
      << missing.err;
  auto usage = remote({"open"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("open needs one session ID"), std::string::npos) << usage.err;

  // Open in a terminal at the desk (`claude --resume <id>` started by a shell in its folder): the
  // list says "in use" at the end of its row, and only of that row.
  const auto program = box.root() / "terminal" / "claude";
  box.write(program, "#!/usr/bin/env python3\nimport time\ntime.sleep(300)\n", 0755);
  ChildOptions terminal;
  terminal.argv = {"/bin/sh", "-c", "'" + program.string() + "' --resume " + id + "; true"};
  terminal.cwd = (box.root() / "work").string();
  Child at_the_desk(terminal);
  std::string rows;
  EXPECT_TRUE(wait_until([&] {
    auto again = remote({"sessions"});
    rows = again.out;
    return again.exit_code == 0 && std::regex_search(rows, std::regex("\n" + id + "  work +[-0-9: ]+  [0-9]+ +Tidy the build scripts  in use\n"));
  }, 60s)) << rows;
  EXPECT_EQ(rows.find("in use"), rows.rfind("in use")) << rows;
  // Opened now, it says so before the first prompt, which will continue a copy of it.
  auto busy = remote({"open", id});
  ASSERT_EQ(busy.exit_code, 0) << busy.err;
  EXPECT_NE(busy.err.find("This session is open in a terminal on the computer. Your first prompt continues a copy of it, "
                          "named \"Tidy the build scripts (phone)\".\n"),
            std::string::npos)
      << busy.err;
  EXPECT_EQ(opened.err.find("open in a terminal"), std::string::npos) << "not said while nothing else runs it";
}

}  // namespace
}  // namespace farwick
