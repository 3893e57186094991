// The computer's answers about its CLI sessions, end to end: the relay service in stream mode
// against the database stand-in and the Authentication emulator, a store written by the CLI double,
// and requests written as a remote client writes them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/sessions/desk_session.hpp"
#include "platform/branch_schema.hpp"
#include "state/installation_id.hpp"
#include "daemon/sessions/terminal_use.hpp"
#include "support/child.hpp"
#include "support/relay_suite.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace s = schema;

class SessionRequests : public SignedInRelaySuite {
 protected:
  void SetUp() override {
    sign_in("sessions", "sessions-pw");
    // Requests carry this id to say which computer is asked. It is read from the sandbox's
    // settings folder, the same place the relay under test is expected to take it from.
    computer = installation_id(box.settings()).value();
  }

  // Runs the CLI double once in the sandbox root and returns the session id from its JSON output,
  // or "" if the object has none. pclose waits for the double to end, so its transcript is
  // complete on return. The prompt stands in single quotes and must not contain one; extra_env
  // goes in unquoted, as NAME=value.
  std::string desk_session(const std::string& prompt, const std::string& extra_env = "") {
    const std::string cmd = "cd '" + box.root().string() + "' && HOME='" + box.home().string() + "' " + extra_env +
                            " CLAUDE_DOUBLE_TRANSCRIPT=1 CLAUDE_DOUBLE_STEPS=2 python3 '" FARWICK_SOURCE_DIR
                            "/tests/support/claude_double.py' -p --output-format json -- '" + prompt + "'";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      EXPECT_EQ(::pclose(f), 0);
    }
    return json::parse(out, nullptr, false).value("session_id", "");
  }

  std::string node(const std::string& id) const {
    return db->url() + "/sessions/" + uid + "/" + s::kSessionRequests + "/" + id + ".json?auth=" + tokens.id_token;
  }
  // Stamps the request with the present time in milliseconds, if it has such a field, so that it
  // does not count as stale. A test that wants an old request has to write it without this helper.
  void ask(const std::string& id, const nlohmann::ordered_json& request) {
    json r = json::parse(request.dump());
    if (r.contains(s::kRequested)) r[s::kRequested] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::system_clock::now().time_since_epoch()).count();
    auto put = http_request("PUT", node(id), r.dump());
    ASSERT_EQ(put.status, 200) << put.body;
  }
  json request(const std::string& id) { return db->get_data()["sessions"][uid][s::kSessionRequests][id]; }
  // Polls the database until the answer is an object. After 60 seconds it records a failure and
  // returns the last value seen, so callers check the shape before going deeper.
  json answer_of(const std::string& id) {
    json a;
    EXPECT_TRUE(wait_for([&] {
      a = request(id)[s::kRequestAnswer];
      return a.is_object();
    }, 60s)) << "no answer to " << id;
    return a;
  }
  LoopTiming timing() {
    LoopTiming t{50ms, 24h, 100ms};
    t.stream_backoff_base = 50ms;
    t.stream_idle = 1500ms;
    return t;
  }
  std::string computer;
};

TEST_F(SessionRequests, ListsAndPagesHistoryOnlyWhenAsked) {
  ::setenv("HOME", box.home().string().c_str(), 1);
  // The line break is deliberate: the title expected further down is the first line only.
  const std::string first = desk_session("Fix the flaky test\nin CI");
  // The 800 lines of history make this session longer than one page, which the paging checks need.
  const std::string second = desk_session("Write the release notes", "CLAUDE_DOUBLE_HISTORY_LINES=800");
  start_relay(timing());
  // Nothing of the store is published before a client asks.
  EXPECT_FALSE(db->get_data()["sessions"][uid].contains(s::kSessionRequests));

  ask("r1", s::session_list_request(computer, std::nullopt));
  json list = answer_of("r1");
  ASSERT_TRUE(list[s::kAnswerSessions].is_array()) << list.dump();
  ASSERT_EQ(list[s::kAnswerSessions].size(), 2u);
  // The newest session comes first, so the one made second is at index 0.
  const json& newest = list[s::kAnswerSessions][0];
  EXPECT_EQ(newest[s::kSessionId], second);
  EXPECT_EQ(newest[s::kSessionTitle], "Earlier prompt 1");  // its first prompt, made up at the desk
  EXPECT_GT(newest[s::kSessionPrompts].get<int>(), 90);
  EXPECT_EQ(newest[s::kSessionProjectName], box.root().filename().string());
  EXPECT_FALSE(newest[s::kSessionInUse].get<bool>());
  EXPECT_EQ(list[s::kAnswerSessions][1][s::kSessionTitle], "Fix the flaky test");
  EXPECT_EQ(list.dump().find(box.root().string()), std::string::npos) << "no folder path is published";

  ask("r2", s::session_history_request(computer, std::nullopt, second, std::nullopt));
  json page = answer_of("r2");
  ASSERT_TRUE(page[s::kAnswerTurns].is_array()) << page.dump();
  const json& turns = page[s::kAnswerTurns];
  std::size_t prompts = 0;
  // The comparison counts as 0 or 1, so this adds up the prompts on the page. The page stops at 30
  // although the session has more than 90.
  for (const auto& t : turns) prompts += t[s::kTurnKind] == s::kTurnPrompt;
  EXPECT_EQ(prompts, 30u);
  // Guards the indexes below: with fewer than four turns, size() - 4 would wrap round to a huge
  // number.
  ASSERT_GE(turns.size(), 4u);
  // Turns run from oldest to newest, so the last run at the desk is at the end of the first page.
  EXPECT_EQ(turns[turns.size() - 4][s::kTurnText], "Write the release notes");
  EXPECT_EQ(turns[turns.size() - 3][s::kTurnText], "Ran: npm test");
  EXPECT_EQ(turns[turns.size() - 2][s::kTurnKind], s::kTurnTool);
  // A number here is the place where older turns go on; the next request hands it back unchanged.
  ASSERT_TRUE(page[s::kAnswerEarlier].is_number_integer());

  ask("r3", s::session_history_request(computer, std::nullopt, second, page[s::kAnswerEarlier].get<std::int64_t>()));
  json earlier = answer_of("r3");
  ASSERT_FALSE(earlier[s::kAnswerTurns].empty());
  // The last turn of the earlier page is set against the first of the later one, so pages that
  // overlap by a turn fail.
  EXPECT_NE(earlier[s::kAnswerTurns].back()[s::kTurnText], turns.front()[s::kTurnText]);

  const std::string gone = "0b7f4c1e-5d2a-4e3b-9c8d-7a6b5c4d3e2f";
  ask("r4", s::session_history_request(computer, std::nullopt, gone, std::nullopt));
  EXPECT_EQ(answer_of("r4")[s::kAnswerError], sessions::no_such_session(gone, box.root().filename().string()));

  // Another computer's question is that computer's to answer; a stale one of ours goes away.
  ask("r5", s::session_list_request("another-computer", std::nullopt));
  json stale = json::parse(s::session_list_request(computer, std::nullopt).dump());
  // One second after the epoch, so long out of date. It is sent with a plain PUT because ask()
  // would replace the time.
  stale[s::kRequested] = 1000;
  ASSERT_EQ(http_request("PUT", node("r6"), stale.dump()).status, 200);
  ask("r7", s::session_list_request(computer, std::string("no-such-project")));
  EXPECT_NE(answer_of("r7")[s::kAnswerError].get<std::string>().find("This computer has no project 'no-such-project'."),
            std::string::npos);
  EXPECT_TRUE(wait_for([&] { return request("r6").is_null(); }, 30s));
  // Checked last: r7, written after r5, already has its answer, so the silence on r5 is not just a
  // relay that has yet to get there.
  EXPECT_FALSE(request("r5").contains(s::kRequestAnswer));

  // A terminal at the desk resumes the older session: the list says it is in use.
  box.write(box.root() / "bin" / "claude", "import time\ntime.sleep(300)\n", 0644);
  ChildOptions terminal;
  // The "; true" keeps the shell from replacing itself with the program, so the program runs as
  // the shell's child, as it would in a terminal.
  terminal.argv = {"/bin/sh", "-c", "python3 '" + (box.root() / "bin" / "claude").string() + "' --resume " + first + "; true"};
  terminal.cwd = box.root().string();
  Child at_the_desk(terminal);
  // The list is asked for only once the process can be seen; an earlier request could rightly find
  // the session free.
  ASSERT_TRUE(wait_for([&] {
    auto running = sessions::foreign_cli_processes();
    return running && std::any_of(running->begin(), running->end(), [&](const auto& p) { return p.cwd == box.root().string(); });
  }, 30s));
  ask("r8", s::session_list_request(computer, std::nullopt));
  json in_use = answer_of("r8")[s::kAnswerSessions];
  ASSERT_EQ(in_use.size(), 2u);
  EXPECT_FALSE(in_use[0][s::kSessionInUse].get<bool>());
  // The order has not changed: the program only sleeps, so resuming wrote nothing to make this
  // session the newer one.
  EXPECT_EQ(in_use[1][s::kSessionId], first);
  EXPECT_TRUE(in_use[1][s::kSessionInUse].get<bool>());
  ::unsetenv("HOME");
}

}  // namespace
}  // namespace farwick
