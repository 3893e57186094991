// The relay (polling, as forcePolling in relay.json asks) and heartbeat loops end to end: the
// Authentication emulator and the database stand-in on loopback, small scripts in place of the CLI.
// The event stream has its own suite.
#include <gtest/gtest.h>

#include <atomic>

#include "daemon/cycle/computer_identity.hpp"
#include "daemon/presence/daemon_control.hpp"
#include "daemon/relay_service.hpp"
#include "state/projects.hpp"
#include "state/session_store.hpp"
#include "support/relay_suite.hpp"
#include "support/cli_script.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;

class Relay : public SignedInRelaySuite {
 protected:
  void SetUp() override {
    sign_in("relay", "relay-pw");
    box.write(box.settings() / "relay.json", "{\"forcePolling\": true}\n");
    set_cli(testing::kReadPrompt + "printf 'answer to: %s' \"$last\"");
  }

  void set_cli(const std::string& body) { box.write(cli, "#!/bin/sh\n" + body + "\n", 0755); }

  // The relay service with short pauses; without `heartbeat` its first beat is a day away, so
  // the relay's own requests are all there is.
  void start_loops(bool heartbeat = false) { start_relay(LoopTiming{50ms, heartbeat ? 10ms : 24h, 100ms}); }
  void stop_loops() { stop_relay(); }

  void put(const std::string& path, const json& v) {
    auto r = http_request("PUT", db->url() + path + ".json?auth=" + tokens.id_token, v.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string push_prompt(const std::string& conversation, const std::string& text) {
    auto r = http_request("POST", db->url() + "/sessions/" + uid + "/" + conversation + "/messages.json?auth=" +
                                      tokens.id_token,
                          json{{"role", "user"}, {"status", "pending"}, {"text", text}, {"timestamp", 1}}.dump());
    return r.json()["name"].get<std::string>();
  }
  json messages(const std::string& conversation) {
    return db->get_data()["sessions"][uid][conversation]["messages"];
  }
  json user_message(const std::string& conversation, const std::string& key) { return messages(conversation)[key]; }
  std::vector<json> answers(const std::string& conversation) {
    std::vector<json> out;
    auto m = messages(conversation);
    if (m.is_object()) {
      for (auto& [k, v] : m.items()) {
        if (v["role"] == "assistant") out.push_back(v);
      }
    }
    return out;
  }
  bool done(const std::string& c, const std::string& k) { return user_message(c, k)["status"] == "done"; }
  static std::string path_of(const json& request) {
    std::string p = request["path"].get<std::string>();
    if (p.size() > 5 && p.compare(p.size() - 5, 5, ".json") == 0) p.resize(p.size() - 5);
    return p;
  }
  // The relay's own requests (the test's own writes carry the same token but a different shape).
  std::vector<std::string> relay_requests() {
    std::vector<std::string> out;
    for (auto& r : db->requests()) {
      std::string line = r["method"].get<std::string>() + " " + path_of(r);
      if (r["method"] == "PUT") line += " " + r["body"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  // The writes that decide a prompt's fate and took, in order: "claim <message>" (its whole record
  // put back with status "processing" and this computer's mark), "answer <conversation>",
  // "done <message>".
  std::vector<std::string> prompt_writes() {
    std::vector<std::string> out;
    for (auto& r : db->requests()) {
      if (r["status"] != 200) continue;
      const std::string path = path_of(r);
      const std::string last = path.substr(path.rfind('/') + 1);
      if (r["method"] == "POST") {
        const std::string conv = path.substr(0, path.rfind('/'));
        out.push_back("answer " + conv.substr(conv.rfind('/') + 1));
      } else if (r["method"] == "PUT" && last == "status" && r["body"] == "\"done\"") {
        const std::string msg = path.substr(0, path.rfind('/'));
        out.push_back("done " + msg.substr(msg.rfind('/') + 1));
      } else if (r["method"] == "PUT") {
        auto body = json::parse(r["body"].get<std::string>(), nullptr, false);
        if (body.is_object() && body["status"] == "processing" && body.contains("claimedBy")) {
          out.push_back("claim " + last);
        }
      }
    }
    return out;
  }

};

TEST_F(Relay, AnswersAPendingPrompt) {
  // An older client's prompt is run as its conversation's fields say; a prompt carrying its own
  // settings as they say, with no read of the conversation's.
  const struct {
    const char* conversation;
    std::optional<json> settings;
  } cases[] = {
      {"conv1", std::nullopt},
      {"conv2", json{{"role", "user"}, {"computer", ""}, {"mode", "skip"}, {"project", ""}, {"model", ""}, {"effort", ""}}},
  };
  for (const auto& c : cases) {
    const std::string conv = c.conversation;
    SCOPED_TRACE(conv);
    StdoutCapture out;
    std::string key = push_prompt(conv, "hello there");
    if (c.settings) put("/sessions/" + uid + "/" + conv + "/messages/" + key + "/settings", c.settings->dump());
    db->clear_requests();
    start_loops();
    ASSERT_TRUE(wait_until([&] { return done(conv, key); }, 30s));
    stop_loops();
    auto a = answers(conv);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["text"], "answer to: hello there");
    EXPECT_EQ(a[0]["status"], "done");
    EXPECT_EQ(a[0]["mode"], "skip");
    EXPECT_TRUE(a[0]["timestamp"].is_number_integer());
    EXPECT_GT(a[0]["timestamp"].get<long long>(), 1600000000000LL);
    // The fetch (also looked through for interrupted runs); the claim (the message read with its
    // ETag; the conversation's computer read and, being unnamed, named this computer over its ETag;
    // the message written back over its ETag); the status looked at again, the answer, the done mark.
    const std::string base = "/sessions/" + uid;
    const std::string msg = base + "/" + conv + "/messages/" + key;
    auto reqs = relay_requests();
    const std::size_t reads = c.settings ? 0 : 4;
    ASSERT_GE(reqs.size(), 8u + reads);
    EXPECT_EQ(reqs[0], "GET " + base);
    EXPECT_EQ(reqs[1], "GET " + msg);
    EXPECT_EQ(reqs[2], "GET " + base + "/" + conv + "/computer");
    EXPECT_EQ(reqs[3].substr(0, reqs[3].find(' ', 4)), "PUT " + base + "/" + conv + "/computer");
    const json claim = json::parse(reqs[4].substr(reqs[4].find(' ', 4) + 1));
    EXPECT_EQ(reqs[4].substr(0, reqs[4].find(' ', 4)), "PUT " + msg);
    EXPECT_EQ(claim["status"], "processing");
    EXPECT_EQ(claim["text"], "hello there");
    EXPECT_EQ(claim["timestamp"], 1);
    EXPECT_EQ(claim["claimedBy"]["host"], host_name());
    EXPECT_EQ(reqs[3].substr(reqs[3].find(' ', 4) + 1), json(claim["claimedBy"]["computer"]).dump());
    if (!c.settings) {
      // Before the run: how the conversation asks to run (its mode, else the older permissions;
      // its model and effort).
      EXPECT_EQ(reqs[5], "GET " + base + "/" + conv + "/mode");
      EXPECT_EQ(reqs[6], "GET " + base + "/" + conv + "/permissions");
      EXPECT_EQ(reqs[7], "GET " + base + "/" + conv + "/model");
      EXPECT_EQ(reqs[8], "GET " + base + "/" + conv + "/effort");
    }
    EXPECT_EQ(reqs[5 + reads], "GET " + msg + "/status");
    EXPECT_EQ(reqs[6 + reads], "POST " + base + "/" + conv + "/messages");
    EXPECT_EQ(reqs[7 + reads], "PUT " + msg + "/status \"done\"");
    EXPECT_EQ(user_message(conv, key)["claimedBy"], claim["claimedBy"]);
    const std::string log = out.text();
    // The prompt is named by its key; its text is in no log line.
    EXPECT_NE(log.find("[daemon] Processing: prompt " + key + " of conversation " + conv + "\n[daemon] Response sent\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("hello there"), std::string::npos) << log;
    EXPECT_EQ(log.find(tokens.id_token), std::string::npos);
  }
}

TEST_F(Relay, HandlesMessagesInKeyByteOrderOneAtATime) {
  put("/sessions/" + uid, json{
      {"b-conv", {{"messages", {{"k2", {{"role", "user"}, {"status", "pending"}, {"text", "b2"}}},
                                {"k1", {{"role", "user"}, {"status", "pending"}, {"text", "b1"}}}}}}},
      {"a-conv", {{"messages", {{"x", {{"role", "user"}, {"status", "pending"}, {"text", "a-x"}}},
                                {"X", {{"role", "user"}, {"status", "pending"}, {"text", "a-X"}}},
                                {"old", {{"role", "user"}, {"status", "done"}, {"text", "skip"}}}}}}},
      {"_heartbeat", {{"status", "idle"}}}});
  const auto order_file = box.root() / "order";
  set_cli(testing::kReadPrompt + "printf '%s\\n' \"$last\" >> '" + order_file.string() + "'; echo ok");
  db->clear_requests();
  start_loops();
  ASSERT_TRUE(wait_until([&] { return done("b-conv", "k2"); }, 30s));
  stop_loops();
  EXPECT_EQ(box.read(order_file), "a-X\na-x\nb1\nb2\n");
  // Each message is answered and marked done before the next one is claimed.
  const std::vector<std::string> expected = {"claim X",  "answer a-conv", "done X",  "claim x",
                                             "answer a-conv", "done x",  "claim k1", "answer b-conv",
                                             "done k1", "claim k2", "answer b-conv", "done k2"};
  EXPECT_EQ(prompt_writes(), expected);
  EXPECT_EQ(user_message("a-conv", "old")["status"], "done");
  EXPECT_EQ(answers("a-conv").size(), 2u);
}

TEST_F(Relay, CliFailureIsAnsweredAsErrorAndTheLoopGoesOn) {
  set_cli(testing::kReadPrompt + "if [ \"$last\" = bad ]; then echo 'it broke' >&2; exit 2; fi; echo fine");
  const std::string bad = push_prompt("c", "bad");
  const std::string good = push_prompt("c", "good");
  start_loops();
  ASSERT_TRUE(wait_until([&] { return done("c", good); }, 30s));
  stop_loops();
  EXPECT_EQ(user_message("c", bad)["status"], "done");
  auto a = answers("c");
  ASSERT_EQ(a.size(), 2u);
  std::set<std::pair<std::string, std::string>> got;
  for (auto& x : a) got.insert({x["status"].get<std::string>(), x["text"].get<std::string>()});
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"error", "it broke"}, {"done", "fine"}}));
}

TEST_F(Relay, SwitchedOffMakesNoRequestsAndHeartbeatSaysStopped) {
  run_void_task([&]() -> Task<> { co_await stop_daemon(*state); });
  push_prompt("c", "wait for me");
  db->clear_requests();
  start_loops(true);
  ASSERT_TRUE(wait_until([&] { return db->get_data()["sessions"][uid]["_heartbeat"].is_object(); }, 30s));
  ASSERT_TRUE(wait_until([&] { return db->requests().size() >= 3; }, 30s));  // a few heartbeats
  stop_loops();
  // Only presence: one write a beat of the heartbeat and this computer's own record.
  for (auto& r : db->requests()) {
    EXPECT_EQ(r["method"], "PATCH") << r.dump();
    EXPECT_EQ(path_of(r), "/sessions/" + uid) << r.dump();
  }
  auto hb = db->get_data()["sessions"][uid]["_heartbeat"];
  EXPECT_EQ(hb["status"], "stopped");
  EXPECT_TRUE(hb["lastHeartbeat"].is_number_integer());
  EXPECT_TRUE(hb["uptime"].is_number_unsigned());
  EXPECT_FALSE(hb["hostname"].get<std::string>().empty());
}

TEST_F(Relay, HeartbeatIsBusyDuringARunAndASwitchOffMidRunStillAnswers) {
  const auto go = box.root() / "go";
  const auto started = box.root() / "started";
  set_cli("touch '" + started.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; echo finished");
  const std::string key = push_prompt("c", "long job");
  start_loops(true);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, 30s));
  ASSERT_TRUE(wait_until([&] { return db->get_data()["sessions"][uid]["_heartbeat"]["status"] == "busy"; }, 30s));
  run_void_task([&]() -> Task<> { co_await stop_daemon(*state); });
  ASSERT_TRUE(wait_until([&] { return db->get_data()["sessions"][uid]["_heartbeat"]["status"] == "stopped"; }, 30s));
  box.write(go, "");
  ASSERT_TRUE(wait_until([&] { return done("c", key); }, 30s));
  EXPECT_EQ(answers("c").at(0)["text"], "finished");
  run_void_task([&]() -> Task<> { co_await start_daemon(*state); });
  ASSERT_TRUE(wait_until([&] { return db->get_data()["sessions"][uid]["_heartbeat"]["status"] == "idle"; }, 30s));
}

TEST_F(Relay, ExpiredTokenIsRefreshedOnceAndSaved) {
  StdoutCapture out;
  const std::string key = push_prompt("c", "after refresh");
  db->add_fault({{"path", "/sessions/" + uid}, {"method", "GET"}, {"status", 401}, {"count", 1}});
  db->clear_requests();
  start_loops();
  ASSERT_TRUE(wait_until([&] { return done("c", key); }, 30s));
  stop_loops();
  auto reqs = db->requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["status"], 401);
  const std::string new_token = *run_task<std::optional<std::string>>([&] { return state->id_token.get(); }).value();
  EXPECT_EQ(reqs[1]["query"]["auth"], new_token);  // the next cycle uses the new token
  auto saved = load_session_from_disk();  // there was no file before: the refresh wrote it
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->email, email);
  EXPECT_EQ(saved->uid, uid);
  EXPECT_EQ(saved->refresh_token, *run_task<std::optional<std::string>>([&] { return state->refresh_token.get(); }).value());
  const std::string log = out.text();
  EXPECT_NE(log.find("[daemon] Token refreshed\n"), std::string::npos);
  EXPECT_EQ(log.find(new_token), std::string::npos);
  EXPECT_EQ(log.find(tokens.id_token), std::string::npos);
}

TEST_F(Relay, RefusedClaimRunsNothingUntilTheClaimIsWrittenThenRunsOnce) {
  const auto runs = box.root() / "runs";
  set_cli("echo x >> '" + runs.string() + "'; echo answered");
  const std::string key = push_prompt("c", "again");
  const std::string msg = "/sessions/" + uid + "/c/messages/" + key;
  // The claim is refused twice, then the first done mark: the prompt still runs once, and its done
  // mark is written on a later try.
  db->add_fault({{"path", msg}, {"method", "PUT"}, {"status", 500}, {"count", 2}});
  db->clear_requests();
  db->add_fault({{"path", msg + "/status"}, {"method", "PUT"}, {"status", 503}, {"count", 1}});
  start_loops();
  ASSERT_TRUE(wait_until([&] { return done("c", key); }, 30s));
  stop_loops();
  EXPECT_EQ(box.read(runs), "x\n");
  EXPECT_EQ(answers("c").size(), 1u);
  EXPECT_EQ(prompt_writes(), (std::vector<std::string>{"claim " + key, "answer c", "done " + key}));
}

TEST_F(Relay, ServerErrorsLogOneLinePerCycleAndNothingElse) {
  StdoutCapture out;
  push_prompt("c", "never seen");
  db->add_fault({{"path", "/sessions/" + uid}, {"method", "GET"}, {"status", 500}, {"count", -1}});
  start_loops();
  // Wait on the log itself: a request is in the server's log before its reply reaches us.
  ASSERT_TRUE(wait_until([&] {
    const std::string t = out.text();
    std::size_t n = 0;
    for (auto at = t.find("Poll HTTP 500"); at != std::string::npos; at = t.find("Poll HTTP 500", at + 1)) ++n;
    return n >= 4;
  }, 30s));
  stop_loops();
  std::istringstream lines(out.text());
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("[daemon] Polling for prompts every", 0) == 0) continue;  // once, at the start
    EXPECT_EQ(line, "[daemon] Poll HTTP 500 Internal Server Error");
    ++n;
  }
  EXPECT_GE(n, 4);
}

TEST_F(Relay, TextsSurviveTheRoundTripExactly) {
  const std::string prompt = "quote \" dollar $HOME; semi; `tick`\nsecond line\ttab";
  const std::string answer = "back\\slash \"q\" \n line ü 日本 😀";
  const auto seen = box.root() / "seen";
  box.write(box.root() / "answer.txt", answer);
  set_cli(testing::kReadPrompt + "printf '%s' \"$last\" > '" + seen.string() + "'; head -c 1048576 /dev/zero | tr '\\0' e >&2; cat '" +
          (box.root() / "answer.txt").string() + "'");
  const std::string key = push_prompt("c", prompt);
  start_loops();
  ASSERT_TRUE(wait_until([&] { return done("c", key); }, 30s));
  stop_loops();
  EXPECT_EQ(box.read(seen), prompt);
  EXPECT_EQ(answers("c").at(0)["text"], "back\\slash \"q\" \n line ü 日本 😀");
}

TEST_F(Relay, SignedOutOrNoDataDoesNothing) {
  StdoutCapture out;
  db->clear_requests();
  start_loops();
  ASSERT_TRUE(wait_until([&] { return db->requests().size() >= 3; }, 30s));  // null branch, fetched again and again
  run_void_task([&]() -> Task<> { co_await state->id_token.set(std::nullopt); });
  const auto count = db->requests().size();
  std::this_thread::sleep_for(300ms);  // several cycles: none may fetch (checked below, not timed)
  stop_loops();
  EXPECT_LE(db->requests().size(), count + 1);  // at most the cycle that was already running
  EXPECT_EQ(out.text(), "[daemon] Polling for prompts every 50 ms (forcePolling in relay.json)\n");
}

}  // namespace
}  // namespace farwick

namespace farwick {
namespace {

// Projects added and removed beside the running relay: published by name within a beat's wait
// (the next regular beat is a day away), and a conversation's prompts run in its project's folder.
TEST_F(Relay, ProjectsArePublishedByNameAndChosenPerConversation) {
  set_cli("pwd");
  std::filesystem::create_directories(box.root() / "repo-a");
  const auto me = this_computer();
  ASSERT_TRUE(me) << me.error();
  start_relay(LoopTiming{50ms, 10ms, 24h});
  auto presence = [&] { return db->get_data()["sessions"][uid]["_computers"][me->id]; };
  ASSERT_TRUE(wait_until([&] { return presence().is_object(); }, 30s));
  EXPECT_FALSE(presence().contains("projects"));

  auto added = add_project(box.settings(), (box.root() / "repo-a").string(), std::string("Repo A"));
  ASSERT_TRUE(added) << added.error();
  ASSERT_TRUE(wait_until([&] { return presence()["projects"].is_object(); }, 30s));
  EXPECT_EQ(presence()["projects"], json({{added->id, {{"name", "Repo A"}}}}));
  EXPECT_EQ(presence().dump().find(box.root().string()), std::string::npos) << "no folder leaves the computer";

  put("/sessions/" + uid + "/in-a/project", added->id);
  const std::string k1 = push_prompt("in-a", "where?");
  ASSERT_TRUE(wait_until([&] { return done("in-a", k1); }, 30s));
  ASSERT_EQ(answers("in-a").size(), 1u);
  EXPECT_EQ(answers("in-a")[0]["text"], (box.root() / "repo-a").string());

  ASSERT_TRUE(remove_project(box.settings(), "Repo A"));
  ASSERT_TRUE(wait_until([&] { return !presence().contains("projects"); }, 30s));
  const std::string k2 = push_prompt("in-a", "and now?");
  ASSERT_TRUE(wait_until([&] { return done("in-a", k2); }, 30s));
  stop_loops();
  auto a = answers("in-a");
  ASSERT_EQ(a.size(), 2u);
  const json& second = a[0]["status"] == "error" ? a[0] : a[1];  // the list is by key, not by time
  EXPECT_EQ(second["status"], "error");
  EXPECT_EQ(second["text"], "This computer has no project '" + added->id + "'. Its projects: " +
                                box.root().filename().string() + ".");
}

}  // namespace
}  // namespace farwick
