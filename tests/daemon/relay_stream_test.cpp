// The relay in stream mode, end to end: the relay service in-process against the database
// stand-in's real event streams and the Authentication emulator, a script in place of the CLI that
// records each run (so a prompt run twice shows).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "daemon/presence/daemon_control.hpp"
#include "daemon/relay_service.hpp"
#include "support/relay_suite.hpp"
#include "support/cli_script.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;

bool has_line_starting(const std::string& log, const std::string& prefix) {
  for (auto& l : lines_of(log)) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class RelayStream : public SignedInRelaySuite {
 protected:
  void SetUp() override {
    sign_in("stream", "stream-pw");
    runs = box.root() / "runs";
    set_cli("");
    out = std::make_unique<StdoutCapture>();
  }
  void TearDown() override {
    stop_loops();
    const std::string log = out->text();
    out.reset();
    SignedInRelaySuite::TearDown();
    EXPECT_EQ(log.find(tokens.id_token), std::string::npos) << "a token was logged";
    EXPECT_EQ(log.find("auth="), std::string::npos) << "a query was logged";
  }

  // Each run appends its prompt to `runs` after `before` (shell) has run.
  void set_cli(const std::string& before) {
    box.write(cli,
              "#!/bin/sh\n" + testing::kReadPrompt + before + "\nprintf '%s\\n' \"$last\" >> '" + runs.string() +
                  "'\nprintf 'answer to: %s' \"$last\"\n",
              0755);
  }
  std::string runs_text() { return box.read(runs).value_or(""); }

  // Short pauses; the heartbeat's first beat a day away, so the relay's requests are all there are.
  LoopTiming timing() {
    LoopTiming t{50ms, 24h, 100ms};
    t.stream_backoff_base = 50ms;
    t.stream_backoff_cap = 200ms;
    t.stream_idle = 1500ms;
    t.stream_retry_while_polling = 500ms;
    return t;
  }
  void start_loops(LoopTiming t) { start_relay(t); }
  void start_loops() { start_loops(timing()); }
  void stop_loops() { stop_relay(30s); }

  std::string auth_query() const { return "?auth=" + tokens.id_token; }
  std::string push_prompt(const std::string& conversation, const std::string& text) {
    auto r = http_request("POST", db->url() + "/sessions/" + uid + "/" + conversation + "/messages.json" + auth_query(),
                          json{{"role", "user"}, {"status", "pending"}, {"text", text}, {"timestamp", 1}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["name"].get<std::string>();
  }
  json messages(const std::string& conversation) { return db->get_data()["sessions"][uid][conversation]["messages"]; }
  bool done(const std::string& c, const std::string& k) { return messages(c)[k]["status"] == "done"; }
  std::vector<std::string> answer_texts(const std::string& conversation) {
    std::vector<std::string> texts;
    auto m = messages(conversation);
    if (m.is_object()) {
      for (auto& [k, v] : m.items()) {
        if (v["role"] == "assistant") texts.push_back(v["text"].get<std::string>());
      }
    }
    return texts;
  }
  int requests_of_kind(const std::string& kind) {
    int n = 0;
    for (auto& r : db->requests()) n += r["kind"] == kind;
    return n;
  }
  // Fetches of the whole branch: what polling does. The one look for interrupted runs at each
  // switch-on, which comes right before the stream opens, is not a poll.
  int branch_polls() {
    int n = 0;
    const json reqs = db->requests();
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      const bool branch_get = reqs[i]["kind"] == "get" && reqs[i]["path"] == "/sessions/" + uid + ".json";
      const bool before_stream = i + 1 < reqs.size() && reqs[i + 1]["kind"] == "stream";
      n += branch_get && !before_stream;
    }
    return n;
  }
  // Written straight into the stand-in's data, so no request of the test's own shows in its log.
  void put_prompt_at_rest(const std::string& conversation, const std::string& key, const std::string& text) {
    json tree = db->get_data();
    tree["sessions"][uid][conversation]["messages"][key] =
        json{{"role", "user"}, {"status", "pending"}, {"text", text}, {"timestamp", 1}};
    db->put_data(tree);
  }
  bool stream_open() { return !db->open_streams().empty(); }
  bool logged(const std::string& prefix) { return has_line_starting(out->text(), prefix); }

  std::filesystem::path runs;
  std::unique_ptr<StdoutCapture> out;
};

TEST_F(RelayStream, PromptIsAnsweredFromTheStreamWithoutAnyPoll) {
  db->clear_requests();
  start_loops();
  ASSERT_TRUE(wait_until([&] { return stream_open(); }, 30s));
  const std::string key = push_prompt("c", "hello stream");
  ASSERT_TRUE(wait_until([&] { return done("c", key); }, 30s));
  stop_loops();
  EXPECT_EQ(answer_texts("c"), std::vector<std::string>{"answer to: hello stream"});
  EXPECT_EQ(runs_text(), "hello stream\n");
  // One stream request, the test's own POST, then only the relay's writes: no fetch of the branch.
  EXPECT_EQ(requests_of_kind("stream"), 1);
  EXPECT_EQ(branch_polls(), 0) << db->requests().dump();
  EXPECT_GE(requests_of_kind("put"), 2);
  EXPECT_TRUE(logged("[daemon] Listening for prompts (event stream)"));
}

// A claim that could not be written runs nothing; with the branch quiet afterwards, the prompt is
// still tried again, claimed and run once.
TEST_F(RelayStream, RefusedClaimIsTriedAgainWhileTheBranchStaysQuiet) {
  put_prompt_at_rest("c", "m", "claimed late");
  db->add_fault({{"path", "/sessions/" + uid + "/c/messages/m"}, {"method", "PUT"}, {"status", 503}, {"count", 1}});
  start_loops();
  ASSERT_TRUE(wait_until([&] { return done("c", "m"); }, 30s));
  stop_loops();
  EXPECT_EQ(runs_text(), "claimed late\n");
  EXPECT_EQ(answer_texts("c"), std::vector<std::string>{"answer to: claimed late"});
  EXPECT_TRUE(logged("[daemon] Could not claim a prompt (tried again later): HTTP 503"));
}

TEST_F(RelayStream, PromptsArrivingDuringARunFollowItInOrderEachOnce) {
  const auto go = box.root() / "go";
  const auto started = box.root() / "started";
  set_cli("touch '" + started.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done");
  const std::string first = push_prompt("a", "first");  // waiting before the relay starts
  start_loops();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, 30s));
  // Written while the first runs, in two conversations; the mirror's order is by key.
  const std::string second = push_prompt("b", "second");
  const std::string third = push_prompt("a", "third");
  box.write(go, "");
  ASSERT_TRUE(wait_until([&] { return done("a", first) && done("a", third) && done("b", second); }, 30s));
  stop_loops();
  EXPECT_EQ(runs_text(), "first\nthird\nsecond\n");
  EXPECT_EQ(answer_texts("a").size(), 2u);
  EXPECT_EQ(answer_texts("b").size(), 1u);
}

// A stream that fails in each of these ways is reopened and the next prompt is answered.
struct StreamFault {
  const char* name;
  std::function<void(DbStandin&)> apply;
  const char* log_line;  // the start of a line the relay writes
};

class RelayStreamFaults : public RelayStream, public ::testing::WithParamInterface<StreamFault> {};

TEST_P(RelayStreamFaults, StreamIsReopenedAndTheNextPromptAnswered) {
  start_loops();
  ASSERT_TRUE(wait_until([&] { return stream_open(); }, 30s));
  const std::string before = push_prompt("c", "before");
  ASSERT_TRUE(wait_until([&] { return done("c", before); }, 30s));
  const int streams_before = requests_of_kind("stream");

  GetParam().apply(*db);
  ASSERT_TRUE(wait_until([&] { return requests_of_kind("stream") > streams_before && stream_open(); }, 30s));
  const std::string after = push_prompt("c", "after");
  ASSERT_TRUE(wait_until([&] { return done("c", after); }, 30s));
  stop_loops();
  EXPECT_EQ(runs_text(), "before\nafter\n");
  EXPECT_EQ(answer_texts("c").size(), 2u);
  EXPECT_TRUE(logged(GetParam().log_line)) << out->text();
  EXPECT_TRUE(logged("[daemon] Stream reopened after ")) << out->text();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RelayStreamFaults,
    ::testing::Values(
        StreamFault{"Cut", [](DbStandin& d) { d.cut_streams(); }, "[daemon] Event stream lost ("},
        StreamFault{"Silent", [](DbStandin& d) { d.stall_streams_until_released(); }, "[daemon] Event stream lost ("},
        StreamFault{"AuthRevoked", [](DbStandin& d) { d.revoke_streams(); }, "[daemon] Event stream lost (auth_revoked)"},
        // The reopened stream is sent elsewhere with a 307 and followed there.
        StreamFault{"Redirected",
                    [](DbStandin& d) {
                      d.redirect_streams(1);
                      d.cut_streams();
                    },
                    "[daemon] Event stream lost ("}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayStream, FirstStreamRedirectedAndCutMidEventIsSurvived) {
  db->redirect_streams(1);
  db->add_fault({{"path", "/sessions/" + uid}, {"method", "STREAM"}, {"cut", true}, {"count", 1}});
  start_loops();
  ASSERT_TRUE(wait_until([&] { return stream_open(); }, 30s));
  const std::string key = push_prompt("c", "late");
  ASSERT_TRUE(wait_until([&] { return done("c", key); }, 30s));
  stop_loops();
  EXPECT_EQ(runs_text(), "late\n");
  EXPECT_EQ(branch_polls(), 0);
}

// A stream that cannot be had sends the relay to polling; once it can, the relay goes back to it.
struct Refusal {
  const char* name;
  json fault;  // on the stream request, until cleared
};

class RelayStreamRefused : public RelayStream, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RelayStreamRefused, PollsThenReturnsToTheStream) {
  json fault = GetParam().fault;
  fault["path"] = "/sessions/" + uid;
  fault["method"] = "STREAM";
  fault["count"] = -1;
  db->add_fault(fault);
  start_loops();
  ASSERT_TRUE(wait_until([&] { return logged("[daemon] Event stream unavailable; polling every 50 ms"); }, 30s));
  const std::string polled = push_prompt("c", "polled");
  ASSERT_TRUE(wait_until([&] { return done("c", polled); }, 30s));
  EXPECT_GT(branch_polls(), 0);

  db->clear_faults();
  ASSERT_TRUE(wait_until([&] { return stream_open(); }, 30s));
  ASSERT_TRUE(wait_until([&] { return logged("[daemon] Listening for prompts (event stream)"); }, 30s));
  db->clear_requests();
  const std::string streamed = push_prompt("c", "streamed");
  ASSERT_TRUE(wait_until([&] { return done("c", streamed); }, 30s));
  EXPECT_EQ(branch_polls(), 0) << "still polling";
  stop_loops();
  EXPECT_EQ(runs_text(), "polled\nstreamed\n");
  const auto lines = lines_of(out->text());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[daemon] Event stream unavailable; polling every 50 ms"), 1);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RelayStreamRefused,
                         ::testing::Values(Refusal{"NotAnEventStream", json{{"status", 200}, {"body", "{}"}}},
                                           Refusal{"ServerErrors", json{{"status", 503}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayStream, ForcePollingPolls) {
  box.write(box.settings() / "relay.json", "{\"forcePolling\": true}\n");
  start_loops();
  const std::string key = push_prompt("c", "by poll");
  ASSERT_TRUE(wait_until([&] { return done("c", key); }, 30s));
  stop_loops();
  EXPECT_EQ(runs_text(), "by poll\n");
  EXPECT_EQ(requests_of_kind("stream"), 0);
  EXPECT_GT(branch_polls(), 0);
  EXPECT_TRUE(logged("[daemon] Polling for prompts every 50 ms (forcePolling in relay.json)"));
}

TEST_F(RelayStream, SwitchingOffClosesTheStreamAndOnReopensIt) {
  start_loops();
  ASSERT_TRUE(wait_until([&] { return stream_open(); }, 30s));
  run_void_task([&]() -> Task<> { co_await stop_daemon(*state); });
  ASSERT_TRUE(wait_until([&] { return !stream_open(); }, 30s));
  const std::string key = push_prompt("c", "while off");
  run_void_task([&]() -> Task<> { co_await start_daemon(*state); });
  ASSERT_TRUE(wait_until([&] { return done("c", key); }, 30s));
  stop_loops();
  EXPECT_EQ(runs_text(), "while off\n");
  EXPECT_EQ(branch_polls(), 0);
}

TEST_F(RelayStream, PromptPutBackToPendingIsRunAgainWithItsTextFetched) {
  // The stream stays open throughout (a busy machine may leave it quiet past the usual short
  // bound), so the status put back arrives as the change it is rather than in a new snapshot.
  auto t = timing();
  t.stream_idle = 10s;
  start_loops(t);
  ASSERT_TRUE(wait_until([&] { return stream_open(); }, 30s));
  const std::string key = push_prompt("c", "again");
  ASSERT_TRUE(wait_until([&] { return done("c", key); }, 30s));
  // The mirror kept no text for a done message: it is fetched on its own.
  auto r = http_request("PUT", db->url() + "/sessions/" + uid + "/c/messages/" + key + "/status.json" + auth_query(),
                        "\"pending\"");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(wait_until([&] { return answer_texts("c").size() == 2 && done("c", key); }, 30s));
  stop_loops();
  EXPECT_EQ(runs_text(), "again\nagain\n");
  int text_fetches = 0;
  for (auto& q : db->requests()) {
    text_fetches += q["kind"] == "get" && q["path"] == "/sessions/" + uid + "/c/messages/" + key + "/text.json";
  }
  EXPECT_EQ(text_fetches, 1);
}

TEST_F(RelayStream, OldTokenIsRenewedAndTheStreamReopenedWithoutALoss) {
  auto t = timing();
  // Over a second, so the emulator's new token differs from the first (its times are in seconds),
  // and well inside the stream's idle bound, so only the renewal reopens the stream.
  t.token_renew_age = 1500ms;
  t.stream_idle = 10s;
  start_loops(t);
  ASSERT_TRUE(wait_until([&] { return stream_open(); }, 30s));
  ASSERT_TRUE(wait_until([&] { return requests_of_kind("stream") >= 2 && stream_open(); }, 30s));
  const std::string key = push_prompt("c", "fresh token");
  ASSERT_TRUE(wait_until([&] { return done("c", key); }, 30s));
  stop_loops();
  std::vector<std::string> stream_tokens;
  for (auto& q : db->requests()) {
    if (q["kind"] == "stream") stream_tokens.push_back(q["query"]["auth"].get<std::string>());
  }
  ASSERT_GE(stream_tokens.size(), 2u);
  EXPECT_EQ(stream_tokens[0], tokens.id_token);
  EXPECT_NE(stream_tokens[1], tokens.id_token);
  EXPECT_FALSE(logged("[daemon] Event stream lost")) << out->text();
}

TEST_F(RelayStream, StopEndsTheStreamAndARunningPromptStillGetsItsAnswer) {
  const auto started = box.root() / "started";
  set_cli("touch '" + started.string() + "'; sleep 60");
  start_loops();
  ASSERT_TRUE(wait_until([&] { return stream_open(); }, 30s));
  const std::string key = push_prompt("c", "cut short");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, 30s));
  stop_loops();
  EXPECT_TRUE(done("c", key));
  auto texts = answer_texts("c");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("stopped"), std::string::npos) << texts[0];
  EXPECT_TRUE(wait_until([&] { return !stream_open(); }, 30s));
}

}  // namespace
}  // namespace farwick
