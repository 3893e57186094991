// Claiming a prompt against its ETag, answering only messages that still exist, answering runs
// that were interrupted, and the presence record: against the database stand-in, with the CLI
// double in place of the CLI.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "daemon/prompts/answer_texts.hpp"
#include "daemon/presence/heartbeat.hpp"
#include "daemon/prompts/interrupted.hpp"
#include "daemon/prompts/claim.hpp"
#include "daemon/prompts/handling.hpp"
#include "daemon/cycle/computer_identity.hpp"
#include "build_settings.hpp"
#include "support/local_services.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kMe = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";
const std::string kDouble = FARWICK_SOURCE_DIR "/tests/support/claude_double.py";

json user(const std::string& status, const std::string& text = "hello") {
  return {{"role", "user"}, {"status", status}, {"text", text}, {"timestamp", 1}};
}
json claimed(const std::string& status, const std::string& computer, const std::string& text = "hello") {
  json m = user(status, text);
  m["claimedBy"] = {{"computer", computer}, {"host", "elsewhere"}};
  return m;
}

// ---- pure parts -----------------------------------------------------------------------------

TEST(PlanClaim, DecidesFromTheMessageAsRead) {
  using K = ClaimPlan::Kind;
  struct Row {
    std::string name, body;
    K kind;
  };
  const std::vector<Row> rows = {
      {"pending", R"({"role":"user","status":"pending","text":"hi"})", K::Claimable},
      {"deleted", "null", K::Deleted},
      {"taken", R"({"role":"user","status":"processing","text":"hi"})", K::NotPending},
      {"answered", R"({"role":"user","status":"done","text":"hi"})", K::NotPending},
      {"an answer", R"({"role":"assistant","status":"pending","text":"hi"})", K::NotPending},
      {"empty text", R"({"role":"user","status":"pending","text":""})", K::NotPending},
      {"text not a string", R"({"role":"user","status":"pending","text":7})", K::NotPending},
      {"no status", R"({"role":"user","text":"hi"})", K::NotPending},
      {"a string", R"("pending")", K::NotPending},
      {"not JSON", "<html>", K::Unreadable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(plan_claim(row.body, kMe, "box").kind, row.kind);
  }
}

TEST(PlanClaim, KeepsEveryFieldInOrderAndAddsTheClaim) {
  auto plan = plan_claim(R"({"timestamp":5,"text":"do it","extra":{"z":1,"a":2},"status":"pending","role":"user"})",
                         kMe, "box");
  ASSERT_EQ(plan.kind, ClaimPlan::Kind::Claimable);
  EXPECT_EQ(plan.text, "do it");
  EXPECT_EQ(plan.body, R"({"timestamp":5,"text":"do it","extra":{"z":1,"a":2},"status":"processing","role":"user",)"
                       R"("claimedBy":{"computer":")" + kMe + R"(","host":"box"}})");
}

TEST(FindInterruptedPrompts, PicksOnlyOurProcessingMessages) {
  struct Row {
    std::string name;
    json branch;
    std::vector<InterruptedPrompt> expected;
  };
  json other_shapes = {{"_heartbeat", {{"status", "idle"}}},
                       {"_computers", {{kMe, {{"status", "idle"}, {"hostname", "h"}}}}},
                       {"str", "x"},
                       {"arr", json::array({1, 2})},
                       {"msgs-array", {{"messages", json::array({claimed("processing", kMe)})}}},
                       {"msg-string", {{"messages", {{"m", "processing"}}}}},
                       {"claim-string", {{"messages", {{"m", {{"status", "processing"}, {"claimedBy", kMe}}}}}}},
                       {"claim-number", {{"messages", {{"m", {{"status", "processing"}, {"claimedBy", {{"computer", 1}}}}}}}}}};
  const std::vector<Row> rows = {
      {"ours", {{"c", {{"messages", {{"m", claimed("processing", kMe)}}}}}}, {{"c", "m"}}},
      {"another computer's", {{"c", {{"messages", {{"m", claimed("processing", kOther)}}}}}}, {}},
      {"ours, done", {{"c", {{"messages", {{"m", claimed("done", kMe)}}}}}}, {}},
      {"unclaimed processing (an older relay)", {{"c", {{"messages", {{"m", user("processing")}}}}}}, {}},
      {"byte order",
       {{"b", {{"messages", {{"y", claimed("processing", kMe)}, {"X", claimed("processing", kMe)}}}}},
        {"a", {{"messages", {{"z", claimed("processing", kMe)}, {"k", claimed("pending", kMe)}}}}}},
       {{"a", "z"}, {"b", "X"}, {"b", "y"}}},
      {"other shapes passed over", other_shapes, {}},
      {"not an object", json::array({1}), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto found = find_interrupted_prompts(row.branch.dump(), kMe);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found.value(), row.expected);
  }
  EXPECT_FALSE(find_interrupted_prompts("{\"c\":", kMe));
  // A reply's keys in any order still give byte order.
  const std::string mine = claimed("processing", kMe).dump();
  auto unordered = find_interrupted_prompts(R"({"b":{"messages":{"y":)" + mine + R"(,"X":)" + mine +
                                                R"(}},"a":{"messages":{"z":)" + mine + "}}}",
                                            kMe);
  ASSERT_TRUE(unordered) << unordered.error();
  EXPECT_EQ(unordered.value(), (std::vector<InterruptedPrompt>{{"a", "z"}, {"b", "X"}, {"b", "y"}}));
  // Deep nesting below a message costs nothing and hides nothing.
  std::string deep = R"({"c":{"messages":{"m":{"status":"processing","claimedBy":{"computer":")" + kMe +
                     R"("},"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}}}}";
  auto found = find_interrupted_prompts(deep, kMe);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 1u);
}

// ---- against the database stand-in ------------------------------------------------------------

class PromptClaim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = std::make_unique<DbStandin>(); }
  static void TearDownTestSuite() { db.reset(); }

  void SetUp() override {
    db->reset();
    static int n = 0;
    // Keys differ from test to test: which prompts this process holds is process-wide.
    prefix = "t" + std::to_string(++n) + "-";
    uid = "claim-user";
    token = make_emulator_id_token(uid);
    runs_log = box.root() / "runs.jsonl";
    ::setenv("CLAUDE_DOUBLE_LOG", runs_log.c_str(), 1);
    // The CLI double behind a gate: a run starts, says so, and waits for `go` (at most 60 s).
    cli = (box.root() / "claude").string();
    box.write(cli,
              "#!/bin/sh\ntouch '" + (box.root() / "started").string() + "'\ni=0\nwhile [ ! -e '" +
                  (box.root() / "go").string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\nexec '" +
                  kDouble + "' \"$@\"\n",
              0755);
    open_gate();
    state = std::make_shared<AppState>(AppConfig{box.root().string(), cli, "test-key", db->url()});
  }
  void TearDown() override { ::unsetenv("CLAUDE_DOUBLE_LOG"); }

  void open_gate() { box.write(box.root() / "go", ""); }
  void close_gate() { std::filesystem::remove(box.root() / "go"); }
  bool run_started() { return std::filesystem::exists(box.root() / "started"); }

  std::string path(const std::string& conv, const std::string& msg = {}) {
    return "/sessions/" + uid + "/" + prefix + conv + "/messages" + (msg.empty() ? "" : "/" + msg);
  }
  void put(const std::string& at, const json& v) {
    auto r = http_request("PUT", db->url() + at + ".json?auth=" + token, v.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  json conversation(const std::string& conv) { return db->get_data()["sessions"][uid][prefix + conv]; }
  json message(const std::string& conv, const std::string& msg) { return conversation(conv)["messages"][msg]; }
  std::vector<json> answers(const std::string& conv) {
    std::vector<json> out;
    const json messages = conversation(conv)["messages"];
    for (auto& [k, v] : messages.items()) {
      if (v.is_object() && v.value("role", "") == "assistant") out.push_back(v);
    }
    return out;
  }
  // Runs of the CLI double with this prompt.
  std::size_t runs_of(const std::string& text) {
    std::ifstream in(runs_log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      if (json::parse(line, nullptr, false).value("prompt", "") == text) ++n;
    }
    return n;
  }

  PromptLedger ledger;  // the relay service's, in the program
  Cycle cycle() { return Cycle{*state, AppConfig{box.root().string(), cli, "test-key", db->url()}, uid, token, kMe, "host-a"}; }
  PendingPrompt prompt(const std::string& conv, const std::string& msg, const std::string& text = "hello") {
    return {prefix + conv, msg, text};
  }
  PromptOutcome handle(const PendingPrompt& p) {
    Cycle c = cycle();
    auto out = run_task<PromptOutcome>([&]() -> Task<PromptOutcome> {
      HttpClient client(co_await asio::this_coro::executor);
      co_return co_await handle_prompt(client, c, ledger, p);
    }, 90s);
    return out.value_or(PromptOutcome::RetryLater);
  }
  void recover() {
    Cycle c = cycle();
    run_void_task([&]() -> Task<> {
      HttpClient client(co_await asio::this_coro::executor);
      co_await recover_interrupted_prompts(client, c, ledger);
    }, 90s);
  }
  // Waits until the stand-in has received a request with this method for this path.
  bool request_seen(const std::string& method, const std::string& at) {
    return wait_until(
        [&] {
          for (auto& r : db->requests()) {
            if (r["method"] == method && r["path"] == at + ".json") return true;
          }
          return false;
        },
        30s);
  }

  static inline std::unique_ptr<DbStandin> db;
  Sandbox box;
  std::string prefix, uid, token, cli;
  std::filesystem::path runs_log;
  SharedState state;
};

// Each row: the message as the relay first sees it, what happens to it while the claim or the
// run is under way, and what must come of it.
TEST_F(PromptClaim, ClaimsOnlyAPendingPromptAndAnswersOnlyOneThatExists) {
  enum class Meanwhile { Nothing, DuringClaim, DuringRun };
  struct Row {
    std::string name;
    json initial;  // null: there is no such message
    Meanwhile when;
    json change;  // written over the message then (null deletes it)
    PromptOutcome outcome;
    std::size_t runs_of_hello;
    std::size_t runs_of_edited;
    std::string final_status;  // "" when the message must be gone
    std::size_t answers;
    json owner = nullptr;  // the conversation's `computer` beforehand
  };
  const std::vector<Row> rows = {
      {"pending", user("pending"), Meanwhile::Nothing, nullptr, PromptOutcome::Answered, 1, 0, "done", 1},
      {"taken by another computer between read and claim", user("pending"), Meanwhile::DuringClaim,
       claimed("processing", kOther), PromptOutcome::LeftAlone, 0, 0, "processing", 0},
      {"edited between read and claim", user("pending"), Meanwhile::DuringClaim, user("pending", "edited"),
       PromptOutcome::Answered, 0, 1, "done", 1},
      {"deleted between read and claim", user("pending"), Meanwhile::DuringClaim, nullptr, PromptOutcome::LeftAlone,
       0, 0, "", 0},
      {"deleted before the claim", nullptr, Meanwhile::Nothing, nullptr, PromptOutcome::LeftAlone, 0, 0, "", 0},
      {"already taken", claimed("processing", kOther), Meanwhile::Nothing, nullptr, PromptOutcome::LeftAlone, 0, 0,
       "processing", 0},
      {"deleted while it ran", user("pending"), Meanwhile::DuringRun, nullptr, PromptOutcome::Answered, 1, 0, "", 0},
      {"in a conversation of this computer", user("pending"), Meanwhile::Nothing, nullptr, PromptOutcome::Answered, 1,
       0, "done", 1, kMe},
      {"in a conversation of another computer", user("pending"), Meanwhile::Nothing, nullptr,
       PromptOutcome::LeftAlone, 0, 0, "pending", 0, kOther},
      {"in a conversation whose computer is not a name", user("pending"), Meanwhile::Nothing, nullptr,
       PromptOutcome::Answered, 1, 0, "done", 1, 42},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string conv = "c" + std::to_string(i);
    std::filesystem::remove(runs_log);
    std::filesystem::remove(box.root() / "started");
    if (!row.owner.is_null()) put("/sessions/" + uid + "/" + prefix + conv + "/computer", row.owner);
    if (!row.initial.is_null()) put(path(conv, "m"), row.initial);
    db->clear_requests();  // the test's own write is not the claim waited for below
    if (row.when == Meanwhile::DuringClaim) {
      // The claim is held up at the stand-in; the message changes after it was read.
      db->add_fault({{"path", path(conv, "m")}, {"method", "PUT"}, {"delay_ms", 1500}});
    }
    if (row.when == Meanwhile::DuringRun) close_gate();
    auto outcome = std::async(std::launch::async, [&] { return handle(prompt(conv, "m")); });
    if (row.when == Meanwhile::DuringClaim) {
      ASSERT_TRUE(request_seen("PUT", path(conv, "m")));
      put(path(conv, "m"), row.change);
    }
    if (row.when == Meanwhile::DuringRun) {
      ASSERT_TRUE(wait_until([&] { return run_started(); }, 30s));
      put(path(conv, "m"), nullptr);
      open_gate();
    }
    EXPECT_EQ(outcome.get(), row.outcome);
    db->clear_faults();
    EXPECT_EQ(runs_of("hello"), row.runs_of_hello);
    EXPECT_EQ(runs_of("edited"), row.runs_of_edited);
    json m = message(conv, "m");
    if (row.final_status.empty()) {
      EXPECT_TRUE(conversation(conv).is_null()) << conversation(conv).dump();  // no stub, no answer
      continue;
    }
    EXPECT_EQ(m["status"], row.final_status) << m.dump();
    EXPECT_EQ(answers(conv).size(), row.answers);
    // The conversation stays with the computer that took its prompt, or with the one it named.
    EXPECT_EQ(conversation(conv)["computer"], row.outcome == PromptOutcome::Answered ? json(kMe) : row.owner);
    if (row.outcome == PromptOutcome::Answered) {
      EXPECT_EQ(m["claimedBy"], (json{{"computer", kMe}, {"host", "host-a"}}));
      EXPECT_EQ(m["timestamp"], 1);  // the rest of the message as it was
      EXPECT_EQ(answers(conv).at(0)["status"], "done");
    }
  }
}

// Cancelled while it was still pending: claimed and answered as cancelled, never run, whether or
// not the relay heard of the cancel before; the conversation's next prompt starts a session of its
// own instead of resuming one that was never made.
TEST_F(PromptClaim, APromptCancelledWhilePendingIsAnsweredWithoutARun) {
  json cancelled = user("pending");
  cancelled["cancel"] = true;
  put(path("c", "m"), cancelled);
  EXPECT_EQ(handle(prompt("c", "m")), PromptOutcome::Answered);
  EXPECT_EQ(runs_of("hello"), 0u);
  EXPECT_EQ(message("c", "m")["status"], "done");
  auto a = answers("c");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["text"], kCancelledAnswer);
  EXPECT_EQ(a[0]["status"], "error");

  put(path("c", "n"), user("pending", "next"));
  EXPECT_EQ(handle(prompt("c", "n", "next")), PromptOutcome::Answered);
  ASSERT_EQ(runs_of("next"), 1u);
  std::ifstream in(runs_log);
  for (std::string line; std::getline(in, line);) {
    const json run = json::parse(line);
    const auto& argv = run["argv"];
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--resume"), 0) << line;
  }
}

TEST_F(PromptClaim, ARefusedClaimRunsNothingAndTheNextTryRunsItOnce) {
  StdoutCapture out;
  put(path("c", "m"), user("pending"));
  db->add_fault({{"path", path("c", "m")}, {"method", "PUT"}, {"status", 401}, {"count", -1}});
  EXPECT_EQ(handle(prompt("c", "m")), PromptOutcome::RetryLater);
  EXPECT_EQ(runs_of("hello"), 0u);
  EXPECT_EQ(message("c", "m"), user("pending"));
  db->add_fault({{"path", path("c", "m")}, {"method", "GET"}, {"cut", true}, {"count", -1}});
  EXPECT_EQ(handle(prompt("c", "m")), PromptOutcome::RetryLater);  // nor when it cannot be read
  EXPECT_EQ(runs_of("hello"), 0u);
  db->clear_faults();
  EXPECT_EQ(handle(prompt("c", "m")), PromptOutcome::Answered);
  EXPECT_EQ(runs_of("hello"), 1u);
  EXPECT_EQ(message("c", "m")["status"], "done");
  EXPECT_EQ(answers("c").size(), 1u);
  std::istringstream log(out.text());
  std::size_t later = 0;
  for (std::string line; std::getline(log, line);) later += line.rfind("[daemon] Could not", 0) == 0;
  EXPECT_EQ(later, 2u) << out.text();
}

// A claim whose reply was cut on the way back was written all the same: it is ours to run.
TEST_F(PromptClaim, AClaimWhoseReplyWasLostIsRunOnce) {
  put(path("c", "m"), user("pending"));
  db->add_fault({{"path", path("c", "m")}, {"method", "PUT"}, {"cut", true}});
  EXPECT_EQ(handle(prompt("c", "m")), PromptOutcome::Answered);
  EXPECT_EQ(runs_of("hello"), 1u);
  EXPECT_EQ(message("c", "m")["status"], "done");
}

TEST_F(PromptClaim, RecoveryAnswersOnlyOurInterruptedRuns) {
  StdoutCapture out;
  put(path("ours", "m"), claimed("processing", kMe));
  put(path("theirs", "m"), claimed("processing", kOther));
  put(path("done", "m"), claimed("done", kMe));
  recover();
  auto a = answers("ours");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["status"], "error");
  EXPECT_EQ(a[0]["text"], kInterruptedAnswer);
  EXPECT_TRUE(a[0]["timestamp"].is_number_integer());
  EXPECT_EQ(message("ours", "m")["status"], "done");
  EXPECT_EQ(message("theirs", "m"), claimed("processing", kOther));
  EXPECT_TRUE(answers("theirs").empty());
  EXPECT_TRUE(answers("done").empty());
  EXPECT_EQ(runs_of("hello"), 0u);  // nothing is run again
  recover();  // answered once: it is done now
  EXPECT_EQ(answers("ours").size(), 1u);
  EXPECT_NE(out.text().find("[daemon] Answering a prompt whose run was interrupted\n"), std::string::npos);
}

TEST_F(PromptClaim, RecoveryLeavesThePromptRunningHereAlone) {
  put(path("c", "m"), user("pending"));
  close_gate();
  auto outcome = std::async(std::launch::async, [&] { return handle(prompt("c", "m")); });
  ASSERT_TRUE(wait_until([&] { return run_started(); }, 30s));
  ASSERT_EQ(message("c", "m")["claimedBy"]["computer"], kMe);
  recover();
  EXPECT_EQ(message("c", "m")["status"], "processing");
  EXPECT_TRUE(answers("c").empty());
  open_gate();
  EXPECT_EQ(outcome.get(), PromptOutcome::Answered);
  recover();  // finished here: its done mark is there, and it is no longer in flight either way
  auto a = answers("c");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["status"], "done");
  EXPECT_EQ(runs_of("hello"), 1u);
}

// A run that did not end with the CLI's answer (failed, cancelled before or while it ran,
// interrupted) leaves its prompt with the answer and done mark and without the `progress` record
// the web app would show as still running; an answered one keeps its last {text, step}, which a
// remote client that polls shows as the last step, but not the chunks of its text.
TEST_F(PromptClaim, NoEndOfARunLeavesItsProgressBehind) {
  enum class End { Answered, Failed, CancelledBefore, CancelledWhileRunning, Interrupted };
  struct Row {
    std::string name;
    End end;
    std::string answer_status;
    bool progress_kept = false;
  };
  const std::vector<Row> rows = {
      {"answered", End::Answered, "done", true},
      {"failed", End::Failed, "error"},
      {"cancelled before it ran", End::CancelledBefore, "error"},
      {"cancelled while it ran", End::CancelledWhileRunning, "error"},
      {"interrupted", End::Interrupted, "error"},
  };
  const json shown = {{"text", "Step 1. "}, {"step", "Running: npm test"}, {"updated", 1}, {"chunks", {{"c000000", "Step 1. "}}}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string conv = "p" + std::to_string(i);
    json m = row.end == End::Interrupted ? claimed("processing", kMe) : user("pending");
    m["progress"] = shown;  // as a run leaves it while it works
    if (row.end == End::CancelledBefore) m["cancel"] = true;
    put(path(conv, "m"), m);
    if (row.end == End::Failed) ::setenv("CLAUDE_DOUBLE_FAIL", "not-logged-in", 1);
    if (row.end == End::Interrupted) {
      recover();
    } else if (row.end == End::CancelledWhileRunning) {
      std::filesystem::remove(box.root() / "started");
      close_gate();
      auto outcome = std::async(std::launch::async, [&] { return handle(prompt(conv, "m")); });
      ASSERT_TRUE(wait_until([&] { return run_started(); }, 30s));
      put(path(conv, "m") + "/cancel", true);  // the run looks at `cancel` every few seconds
      EXPECT_EQ(outcome.get(), PromptOutcome::Answered);
      open_gate();
    } else {
      EXPECT_EQ(handle(prompt(conv, "m")), PromptOutcome::Answered);
    }
    ::unsetenv("CLAUDE_DOUBLE_FAIL");
    const json now = message(conv, "m");
    EXPECT_EQ(now["status"], "done") << now.dump();
    EXPECT_EQ(now.contains("progress"), row.progress_kept) << now.dump();
    if (row.progress_kept) {
      EXPECT_EQ(now["progress"]["step"], "Running: npm test") << now.dump();
      EXPECT_FALSE(now["progress"].contains("chunks")) << "the answer holds their text: " << now.dump();
    }
    auto a = answers(conv);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["status"], row.answer_status);
  }
}

// One write a beat: `_heartbeat` replaced whole as the remote client has always read it, and this
// computer's `_computers/{id}` beside it; the reply is a bare status line.
TEST_F(PromptClaim, HeartbeatPublishesThisComputersPresenceInOneSilentWrite) {
  auto me = this_computer();
  ASSERT_TRUE(me) << me.error();
  run_void_task([&]() -> Task<> {
    co_await state->id_token.set(token);
    co_await state->uid.set(uid);
    co_await state->daemon_running.set(true);
  });
  // A field left by someone else in `_heartbeat` is gone after a beat, as after a PUT.
  db->put_data({{"sessions", {{uid, {{"_heartbeat", {{"stale", 1}}}}}}}});
  StdoutCapture out;
  auto beat = [&] {
    run_void_task([&]() -> Task<> {
      HttpClient client(co_await asio::this_coro::executor);
      co_await send_heartbeat(client, *state);
    });
  };
  db->clear_requests();
  beat();
  const auto requests = db->requests();
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  const auto& r = requests[0];
  EXPECT_EQ(r["method"], "PATCH");
  EXPECT_EQ(r["path"], "/sessions/" + uid + ".json");
  EXPECT_EQ(r["query"]["print"], "silent");
  // The names and the order the remote client reads.
  const auto written = nlohmann::ordered_json::parse(r["body"].get<std::string>());
  auto keys_of = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> keys;
    for (auto& [k, v] : o.items()) keys.push_back(k);
    return keys;
  };
  const std::string presence_key = "_computers/" + me->id;
  EXPECT_EQ(keys_of(written), (std::vector<std::string>{"_heartbeat", presence_key}));
  EXPECT_EQ(keys_of(written["_heartbeat"]),
            (std::vector<std::string>{"hostname", "lastHeartbeat", "status", "uptime"}));
  // The record older clients read first, then what newer ones add (what its relay takes, the
  // computer's limit, and the models and efforts it offers).
  EXPECT_EQ(keys_of(written[presence_key]),
            (std::vector<std::string>{"status", "hostname", "version", "lastSeen", "features", "permissions", "models",
                                      "efforts"}));
  EXPECT_EQ(written[presence_key]["features"], (json{{"attachments", true}, {"changes", true}}));
  EXPECT_EQ(written[presence_key]["permissions"], "skip");
  EXPECT_EQ(written[presence_key]["models"], (json{"opus", "sonnet", "haiku"}));
  EXPECT_EQ(written[presence_key]["efforts"], (json{"low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(written[presence_key]["hostname"], me->host);
  EXPECT_EQ(written[presence_key]["version"], build::version);
  EXPECT_EQ(written[presence_key]["lastSeen"], (json{{".sv", "timestamp"}}));
  auto stored = db->get_data()["sessions"][uid];
  EXPECT_EQ(stored["_heartbeat"].size(), 4u) << stored["_heartbeat"].dump();
  EXPECT_EQ(stored["_heartbeat"]["status"], "idle");
  EXPECT_TRUE(stored["_heartbeat"]["lastHeartbeat"].is_number_integer());
  EXPECT_EQ(stored["_computers"][me->id]["status"], "idle");
  EXPECT_TRUE(stored["_computers"][me->id]["lastSeen"].is_number_integer());

  // Each beat says how it went, and the beat after a refused one goes through.
  db->add_fault({{"path", "/sessions/" + uid}, {"method", "PATCH"}, {"status", 500}, {"count", 2}});
  for (int i = 0; i < 3; ++i) beat();
  std::vector<std::string> log;
  std::istringstream lines(out.text());
  for (std::string line; std::getline(lines, line);) log.push_back(line);
  EXPECT_EQ(log, (std::vector<std::string>{"[heartbeat] Sent: HTTP 204 No Content",
                                           "[heartbeat] Sent: HTTP 500 Internal Server Error",
                                           "[heartbeat] Sent: HTTP 500 Internal Server Error",
                                           "[heartbeat] Sent: HTTP 204 No Content"}));
  EXPECT_EQ(out.text().find(token), std::string::npos);
}

}  // namespace
}  // namespace farwick
