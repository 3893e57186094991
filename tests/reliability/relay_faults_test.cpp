// The relay and heartbeat loops under faults of the database and the identity service: both run
// in-process with short pauses against the database stand-in and the Authentication emulator (behind
// a forwarder, so the emulator can be stopped and brought back at the same address).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "platform/db_address.hpp"
#include "daemon/prompts/interrupted.hpp"
#include "daemon/relay_service.hpp"
#include "platform/http_client.hpp"
#include "state/session_store.hpp"
#include "support/relay_suite.hpp"
#include "support/scripted_http_server.hpp"
#include "stop_child.hpp"
#include "tcp_forwarder.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// The relay's lines but the one every start writes to say it polls (as these tests ask).
std::vector<std::string> relay_lines(const std::vector<std::string>& lines) {
  auto out = with_prefix(lines, "[daemon] ");
  std::erase_if(out, [](const std::string& l) { return l.rfind("[daemon] Polling for prompts every", 0) == 0; });
  return out;
}

class ReliabilityRelay : public SignedInRelaySuite {
 protected:
  static constexpr const char* kPassword = "faults-pw";

  static void SetUpTestSuite() {
    SignedInRelaySuite::SetUpTestSuite();
    forwarder = std::make_unique<TcpForwarder>(auth->port());
  }
  static void TearDownTestSuite() {
    forwarder.reset();
    SignedInRelaySuite::TearDownTestSuite();
  }

  void SetUp() override {
    forwarder->set_target(auth->port());
    sign_in("faults", kPassword, forwarder->host_port());
    // These faults are the poll's: the relay polls (the event stream has its own fault tests).
    box.write(box.settings() / "relay.json", "{\"forcePolling\": true}\n");
    runs = box.root() / "runs";
    // Each run leaves its prompt in `runs`, so a prompt that ran twice shows.
    box.write(cli, "#!/bin/sh\nfor last; do :; done\nprintf '%s\\n' \"$last\" >> '" + runs.string() + "'\nprintf 'answer to: %s' \"$last\"\n",
              0755);
    capture = std::make_unique<StdoutCapture>();
  }
  void TearDown() override {
    SignedInRelaySuite::TearDown();
    const std::string log = capture->text();
    capture.reset();
    keep_log(log);
  }

  // The program's log of this test goes to <build>/test-logs/, and the secrets it was given to
  // test-logs/secrets.txt, for scripts/check-logs.sh to hold against each other after the run.
  void keep_log(const std::string& log) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir = std::filesystem::path(FARWICK_BUILD_DIR) / "test-logs";
    std::filesystem::create_directories(dir / "reliability");
    std::ofstream(dir / "reliability" / (std::string(info->test_suite_name()) + "." + info->name() + ".log"),
                  std::ios::binary | std::ios::trunc)
        << log;
    std::vector<std::string> secrets = {tokens.id_token, tokens.refresh_token, kPassword};
    if (state) {
      run_void_task([&]() -> Task<> {
        if (auto t = co_await state->id_token.get()) secrets.push_back(*t);
        if (auto t = co_await state->refresh_token.get()) secrets.push_back(*t);
      });
    }
    std::string lines;
    for (auto& s : secrets) {
      if (!s.empty()) lines += s + "\n";
    }
    // One append per test: parallel test processes never interleave within it.
    const int fd = ::open((dir / "secrets.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, lines.data(), lines.size());
      ::close(fd);
    }
  }

  // The relay service with short pauses.
  void start_loops(std::chrono::milliseconds poll = 50ms) { start_relay(LoopTiming{poll, 10ms, 100ms}); }
  // Cancels both loops and waits for them; a claimed prompt is still answered.
  void stop_loops() { stop_relay(); }

  std::string branch() const { return "/sessions/" + uid; }
  void put(const std::string& path, const json& v) {
    auto r = http_request("PUT", db->url() + path + ".json?auth=" + tokens.id_token, v.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A pending prompt under a key of the test's choosing, so faults can name its paths beforehand.
  void put_prompt(const std::string& conversation, const std::string& key, const std::string& text) {
    put(branch() + "/" + conversation + "/messages/" + key,
        json{{"role", "user"}, {"status", "pending"}, {"text", text}, {"timestamp", 1}});
  }
  json message(const std::string& conversation, const std::string& key) {
    return db->get_data()["sessions"][uid][conversation]["messages"][key];
  }
  std::vector<json> answers(const std::string& conversation) {
    std::vector<json> out;
    auto m = db->get_data()["sessions"][uid][conversation]["messages"];
    if (m.is_object()) {
      for (auto& [k, v] : m.items()) {
        if (v["role"] == "assistant") out.push_back(v);
      }
    }
    return out;
  }
  std::size_t runs_of(const std::string& text) {
    return count_of(lines_of(box.read(runs).value_or("")), text);
  }
  // The relay's fetches that were answered with `status`.
  std::size_t fetches(int status) {
    std::size_t n = 0;
    for (auto& r : db->requests()) {
      if (r["method"] == "GET" && r["path"] == branch() + ".json" && r["status"] == status) ++n;
    }
    return n;
  }
  // The heartbeats that were answered with `status`.
  std::size_t beats(int status) {
    std::size_t n = 0;
    for (auto& r : db->requests()) {
      if (r["method"] == "PATCH" && r["path"] == branch() + ".json" && r["status"] == status) ++n;
    }
    return n;
  }
  std::optional<std::string> state_token() {
    return *run_task<std::optional<std::string>>([&] { return state->id_token.get(); });
  }
  bool answered(const std::string& conversation, const std::string& key, StdoutCapture& out, std::size_t sent) {
    return message(conversation, key)["status"] == "done" &&
           count_of(lines_of(out.text()), "[daemon] Response sent") >= sent;
  }
  // The prompt ran once, has one answer and ended "done".
  void expect_answered_once(const std::string& conversation, const std::string& key, const std::string& text) {
    EXPECT_EQ(runs_of(text), 1u) << text;
    auto a = answers(conversation);
    ASSERT_EQ(a.size(), 1u) << conversation;
    EXPECT_EQ(a[0]["text"], "answer to: " + text);
    EXPECT_EQ(a[0]["status"], "done");
    EXPECT_EQ(message(conversation, key)["status"], "done");
  }
  void expect_no_secret(const std::string& log) {
    EXPECT_EQ(log.find(tokens.id_token), std::string::npos);
    EXPECT_EQ(log.find(tokens.refresh_token), std::string::npos);
    EXPECT_EQ(log.find("auth="), std::string::npos);
  }

  static inline std::unique_ptr<TcpForwarder> forwarder;
  std::filesystem::path runs;
  std::unique_ptr<StdoutCapture> capture;  // the program's log lines of this test
};

// Error statuses for a while (the 500 row stands for a minute of outage at the real pace): one
// log line per refused fetch, nothing else, and the waiting prompt is answered once afterwards.
TEST_F(ReliabilityRelay, ErrorStatusesForAWhileThenTheNextPromptIsAnswered) {
  struct Row {
    int status;
    int count;
    std::string line;
  };
  const std::vector<Row> rows = {
      {500, 30, "[daemon] Poll HTTP 500 Internal Server Error"},
      {503, 3, "[daemon] Poll HTTP 503 Service Unavailable"},
      {502, 3, "[daemon] Poll HTTP 502 Bad Gateway"},
      {404, 3, "[daemon] Poll HTTP 404 Not Found"},
      {403, 3, "[daemon] Poll HTTP 403 Forbidden"},
      {429, 3, "[daemon] Poll HTTP 429 Too Many Requests"},
      {400, 3, "[daemon] Poll HTTP 400 Bad Request"},
      {302, 3, "[daemon] Poll HTTP 302 Found"},
      {599, 3, "[daemon] Poll HTTP 599"},
  };
  StdoutCapture& out = *capture;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.line);
    const std::string conv = "c" + std::to_string(i);
    db->add_fault({{"path", branch()}, {"method", "GET"}, {"status", row.status}, {"count", row.count}});
    put_prompt(conv, "m", "prompt " + std::to_string(i));
    start_loops();
    ASSERT_TRUE(wait_until([&] { return answered(conv, "m", out, i + 1); }, 60s));
    stop_loops();
    expect_answered_once(conv, "m", "prompt " + std::to_string(i));
    EXPECT_EQ(count_of(lines_of(out.text()), row.line), static_cast<std::size_t>(row.count));
  }
  const auto log = lines_of(out.text());
  // Nothing but the status lines and one Processing/Response sent pair per prompt.
  EXPECT_EQ(with_prefix(log, "[daemon] Poll HTTP ").size(), 54u);
  EXPECT_EQ(with_prefix(log, "[daemon] Processing: ").size(), rows.size());
  EXPECT_EQ(relay_lines(log).size(), 54u + 2 * rows.size());
  // The heartbeat went on throughout, unaffected by the fetch faults.
  EXPECT_GE(count_of(log, "[heartbeat] Sent: HTTP 204 No Content"), rows.size());
  EXPECT_EQ(with_prefix(log, "[heartbeat] ").size(), count_of(log, "[heartbeat] Sent: HTTP 204 No Content"));
  expect_no_secret(out.text());
}

// Replies cut mid-body, cut to broken JSON or not JSON at all, on each request of a prompt.
// An unusable fetch ends its cycle with one "Poll error" line; a claim whose reply was cut is
// looked at again and counts when it was written; a refused claim runs nothing and is tried at the
// next poll; a cut done mark is sent again; an answer refused with 401 is sent again with a renewed
// token. Either way the prompt runs once and ends "done".
TEST_F(ReliabilityRelay, BrokenRepliesAreSurvivedAndNoPromptRunsTwice) {
  struct Row {
    std::string name;
    std::string method;
    std::string path;  // below the branch; "" is the branch itself
    json fault;
    bool answer_kept = true;  // a fault with a status of its own replaces the request
    std::string extra = {};   // the one log line the fault adds (by its start), if any
  };
  const std::string poll_error = "[daemon] Poll error: ";
  const std::string status_of_m = "/messages/m/status";
  const std::vector<Row> rows = {
      {"fetch cut mid-body", "GET", "", {{"cut", true}}, true, poll_error},
      {"fetch truncated", "GET", "", {{"truncate", true}}, true, poll_error},
      {"fetch not JSON", "GET", "", {{"status", 200}, {"body", "<html>gateway says hi</html>"}}, true, poll_error},
      {"fetch empty", "GET", "", {{"status", 200}, {"body", ""}}, true, poll_error},
      {"fetch 204", "GET", "", {{"status", 204}, {"body", ""}}, true, poll_error},
      {"fetch JSON but not an object", "GET", "", {{"status", 200}, {"body", "[1,2,3]"}}},
      {"claim cut", "PUT", "/messages/m", {{"cut", true}}},
      {"claim refused", "PUT", "/messages/m", {{"status", 500}}, true,
       "[daemon] Could not claim a prompt (tried again later): HTTP 500"},
      {"done mark cut", "PUT", status_of_m, {{"cut", true}}},
      {"done mark truncated", "PUT", status_of_m, {{"truncate", true}, {"count", 2}}},
      {"status before the answer cut", "GET", status_of_m, {{"cut", true}}},
      {"answer cut", "POST", "/messages", {{"cut", true}}},
      {"answer truncated", "POST", "/messages", {{"truncate", true}}},
      {"answer lost behind a non-JSON reply", "POST", "/messages", {{"status", 200}, {"body", "ok"}}, false},
      {"answer refused as expired", "POST", "/messages", {{"status", 401}}, true, "[daemon] Token refreshed"},
  };
  StdoutCapture& out = *capture;
  std::size_t daemon_lines = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string conv = "b" + std::to_string(i);
    const std::size_t log_start = out.text().size();
    json fault = row.fault;
    fault["path"] = branch() + (row.path.empty() ? "" : "/" + conv + row.path);
    fault["method"] = row.method;
    put_prompt(conv, "m", row.name);  // before the fault, which would take this write too
    db->clear_requests();
    db->add_fault(fault);
    start_loops();
    ASSERT_TRUE(wait_until([&] { return answered(conv, "m", out, i + 1); }, 60s));
    stop_loops();
    if (row.answer_kept) {
      expect_answered_once(conv, "m", row.name);
    } else {
      // The answer is gone, yet the prompt ran once and ended "done".
      EXPECT_EQ(runs_of(row.name), 1u);
      EXPECT_TRUE(answers(conv).empty());
      EXPECT_EQ(message(conv, "m")["status"], "done");
    }
    bool applied = false;
    for (auto& r : db->requests()) applied = applied || r.contains("fault");
    EXPECT_TRUE(applied) << "the fault never applied";
    db->clear_faults();
    // Processing and Response sent, and the fault's own line once.
    const auto row_log = lines_of(out.text().substr(log_start));
    const std::size_t expected = row.extra.empty() ? 2 : 3;
    EXPECT_EQ(relay_lines(row_log).size(), expected) << out.text().substr(log_start);
    if (!row.extra.empty()) {
      EXPECT_EQ(with_prefix(row_log, row.extra).size(), 1u);
    }
    daemon_lines += expected;
  }
  const auto log = lines_of(out.text());
  EXPECT_EQ(relay_lines(log).size(), daemon_lines) << out.text();
  expect_no_secret(out.text());
}

// No reply at all: the database unreachable, then a reply slower than allowed but within the
// limit. The error line names the address without its query, and the heartbeat says the same.
TEST_F(ReliabilityRelay, UnreachableDatabaseIsLoggedWithoutTheQuery) {
  StdoutCapture& out = *capture;
  const int closed = closed_loopback_port();
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed);
  const AppConfig unreachable{box.root().string(), cli, AuthEmulator::kApiKey, nowhere};
  const AppConfig reachable{box.root().string(), cli, AuthEmulator::kApiKey, db->url()};
  run_void_task([&]() -> Task<> { co_await state->config.set(unreachable); });
  put_prompt("c", "m", "after the outage");
  start_loops();
  const std::string poll_error =
      "[daemon] Poll error: error sending request for url (" + nowhere + "/sessions/" + uid + ".json)";
  const std::string beat_error =
      "[heartbeat] Error: error sending request for url (" + nowhere + "/sessions/" + uid + ".json)";
  ASSERT_TRUE(wait_until([&] {
    auto log = lines_of(out.text());
    return count_of(log, poll_error) >= 5 && count_of(log, beat_error) >= 3;
  }, 60s)) << out.text();
  // Back again; a slow (but not too slow) fetch on the way.
  db->add_fault({{"path", branch()}, {"method", "GET"}, {"delay_ms", 1500}});
  run_void_task([&]() -> Task<> { co_await state->config.set(reachable); });
  ASSERT_TRUE(wait_until([&] { return answered("c", "m", out, 1); }, 60s));
  stop_loops();
  expect_answered_once("c", "m", "after the outage");
  const auto log = lines_of(out.text());
  EXPECT_EQ(with_prefix(log, "[daemon] Poll ").size(), count_of(log, poll_error));
  EXPECT_EQ(with_prefix(log, "[heartbeat] Error").size(), count_of(log, beat_error));
  expect_no_secret(out.text());
}

// A fetch slower than the exchange limit (30 s by default: the relay has no knob for it) fails
// as a transport error; the heartbeat keeps its pace meanwhile and the prompt is answered after.
TEST_F(ReliabilityRelay, FetchSlowerThanTheLimitIsATransportErrorAndTheHeartbeatGoesOn) {
  StdoutCapture& out = *capture;
  db->add_fault({{"path", branch()}, {"method", "GET"}, {"delay_ms", 40000}});
  put_prompt("c", "m", "after the stall");
  start_loops();
  const std::string poll_error =
      "[daemon] Poll error: error sending request for url (" + db->url() + "/sessions/" + uid + ".json)";
  const std::string beat = "[heartbeat] Sent: HTTP 204 No Content";
  ASSERT_TRUE(wait_until([&] { return count_of(lines_of(out.text()), beat) >= 1; }, 60s));
  const std::size_t beats_before = count_of(lines_of(out.text()), beat);
  std::size_t beats_at_error = 0;
  ASSERT_TRUE(wait_until([&] {
    const auto log = lines_of(out.text());
    beats_at_error = count_of(log, beat);
    return count_of(log, poll_error) > 0;
  }, 90s)) << out.text();
  // 100 ms pauses through a 30 s stall: many beats; a loop blocked by the fetch: none.
  EXPECT_GE(beats_at_error - beats_before, 5u);
  ASSERT_TRUE(wait_until([&] { return answered("c", "m", out, 1); }, 60s));
  stop_loops();
  expect_answered_once("c", "m", "after the stall");
  const auto log = lines_of(out.text());
  EXPECT_EQ(count_of(log, poll_error), 1u);
  EXPECT_EQ(relay_lines(log).size(), 3u) << out.text();
  expect_no_secret(out.text());
}

// The same client goes on working after an exchange ran into its limits (the loops reuse one
// client for ever): stalled replies, a connection refused, then normal requests.
TEST_F(ReliabilityRelay, OneClientRecoversAfterTimeouts) {
  db->add_fault({{"path", branch()}, {"method", "GET"}, {"delay_ms", 3000}, {"count", 2}});
  const DbAddress at(db->url(), uid, tokens.id_token);
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/x.json";
  auto results = run_task<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
    HttpClient client(co_await asio::this_coro::executor, HttpLimits{1000ms, 400ms});
    std::vector<std::string> seen;
    for (const auto& url : {at.branch(), at.branch(), at.branch(), refused_url + "?auth=x", at.branch()}) {
      auto r = co_await client.get(url);
      seen.push_back(r ? std::to_string(r->status) : r.error());
    }
    co_return seen;
  });
  ASSERT_TRUE(results);
  const std::string timeout = "error sending request for url (" + db->url() + "/sessions/" + uid + ".json)";
  EXPECT_EQ(*results, (std::vector<std::string>{timeout, timeout, "200",
                                                "error sending request for url (" + refused_url + ")", "200"}));
}

// A refused token whose refresh fails: every cycle gets 401, tries one refresh (none without a
// refresh token) and says nothing; the heartbeat tries one refresh per refused beat the same way
// and reports the 401. Once the database accepts the
// token again, the waiting prompt is answered once; nothing was refreshed or saved meanwhile.
TEST_F(ReliabilityRelay, RefusedTokenWithAFailingRefreshKeepsTryingSilently) {
  struct Row {
    std::string name;
    std::optional<std::string> refresh;
    bool reachable;
    std::size_t attempts_per_refusal;
  };
  const std::vector<Row> rows = {
      {"refresh token refused", "not-a-refresh-token", true, 1},
      {"identity service unreachable", tokens.refresh_token, false, 1},
      {"no refresh token", std::nullopt, true, 0},
  };
  StdoutCapture& out = *capture;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string conv = "r" + std::to_string(i);
    run_void_task([&]() -> Task<> { co_await state->refresh_token.set(row.refresh); });
    forwarder->set_target(row.reachable ? auth->port() : closed_loopback_port());
    db->clear_requests();
    db->add_fault({{"path", branch()}, {"method", "GET"}, {"status", 401}, {"count", -1}});
    db->add_fault({{"path", branch()}, {"method", "PATCH"}, {"status", 401}, {"count", -1}});
    put_prompt(conv, "m", row.name);
    const std::size_t log_start = out.text().size();
    const int connections_before = forwarder->connections();
    start_loops();
    ASSERT_TRUE(wait_until([&] { return fetches(401) >= 6; }, 60s));
    stop_loops();
    const std::size_t refused = fetches(401) + beats(401);
    const auto attempts = static_cast<std::size_t>(forwarder->connections() - connections_before);
    if (row.attempts_per_refusal == 0) {
      EXPECT_EQ(attempts, 0u);
    } else {
      // One refresh per refused fetch or beat; the last one of each loop may have been cut short
      // by the stop.
      EXPECT_GE(attempts + 2, refused);
      EXPECT_LE(attempts, refused);
    }
    const auto log = lines_of(out.text().substr(log_start));
    EXPECT_TRUE(relay_lines(log).empty()) << out.text().substr(log_start);
    EXPECT_GE(count_of(log, "[heartbeat] Sent: HTTP 401 Unauthorized"), 1u);
    EXPECT_EQ(with_prefix(log, "[heartbeat] ").size(), count_of(log, "[heartbeat] Sent: HTTP 401 Unauthorized"));
    EXPECT_EQ(state_token(), tokens.id_token);
    EXPECT_FALSE(load_session_from_disk()) << "nothing was refreshed, so nothing was saved";
    EXPECT_EQ(runs_of(row.name), 0u);
    EXPECT_EQ(message(conv, "m")["status"], "pending");

    db->clear_faults();
    forwarder->set_target(auth->port());
    start_loops();
    ASSERT_TRUE(wait_until([&] { return answered(conv, "m", out, i + 1); }, 60s));
    stop_loops();
    expect_answered_once(conv, "m", row.name);
  }
  EXPECT_EQ(count_of(lines_of(out.text()), "[daemon] Token refreshed"), 0u);
  expect_no_secret(out.text());
}

// The identity service stops while the database refuses the token, and comes back (same address,
// same account): the cycles in between fail their refresh silently, the first one after it renews
// the token and saves it, and the waiting prompt is answered once. The emulators are the test's
// own: a shared one is not ours to stop.
TEST_F(ReliabilityRelay, IdentityServiceStoppedAndRestarted) {
  auto first = std::make_unique<AuthEmulator>(std::chrono::seconds(180), false);
  uid = first->create_account(email, kPassword);
  tokens = first->sign_in(email, kPassword);
  forwarder->set_target(first->port());
  run_void_task([&]() -> Task<> {
    co_await state->id_token.set(tokens.id_token);
    co_await state->uid.set(uid);
    co_await state->refresh_token.set(tokens.refresh_token);
  });
  StdoutCapture& out = *capture;
  start_loops(100ms);
  first->stop();
  db->add_fault({{"path", branch()}, {"method", "GET"}, {"status", 401}, {"count", -1}});
  const int connections_before = forwarder->connections();
  ASSERT_TRUE(wait_until([&] { return fetches(401) >= 3 && forwarder->connections() - connections_before >= 3; }, 60s));
  EXPECT_TRUE(relay_lines(lines_of(out.text())).empty()) << out.text();
  EXPECT_EQ(state_token(), tokens.id_token);

  // The same account comes back under its old uid, so the old refresh token is still good.
  auto second = std::make_unique<AuthEmulator>(std::chrono::seconds(180), false);
  json account = {{"localId", uid}, {"email", email}, {"password", kPassword}};
  auto made = http_request("POST", second->url() + "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=" +
                                       AuthEmulator::kApiKey,
                           account.dump(), {"Authorization: Bearer owner"});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(relay_lines(lines_of(out.text())).empty()) << out.text();
  forwarder->set_target(second->port());
  put_prompt("c", "m", "after the restart");
  ASSERT_TRUE(wait_until([&] { return count_of(lines_of(out.text()), "[daemon] Token refreshed") >= 1; }, 60s));
  db->clear_faults();
  ASSERT_TRUE(wait_until([&] { return answered("c", "m", out, 1); }, 60s));
  stop_loops();
  expect_answered_once("c", "m", "after the restart");
  const auto renewed = state_token();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, tokens.id_token);
  const auto refresh = *run_task<std::optional<std::string>>([&] { return state->refresh_token.get(); });
  const auto saved = load_session_from_disk();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (SavedSession{email, uid, refresh.value_or("")}));
  const auto log = lines_of(out.text());
  EXPECT_EQ(relay_lines(log).size(), count_of(log, "[daemon] Token refreshed") + 2) << out.text();
  expect_no_secret(out.text());
  EXPECT_EQ(out.text().find(*renewed), std::string::npos);
}

// The real program, as started at log-in: it rides out refused fetches, is killed in the middle of
// a CLI run, and after a restart leaves that prompt alone ("processing") and answers the next.
TEST_F(ReliabilityRelay, RealProgramSurvivesAnOutageAndAKillMidRun) {
  const auto started = box.root() / "started";
  // The slow prompt waits at most 60 s for a file that never comes; the test kills it long before.
  box.write(cli,
            "#!/bin/sh\nfor last; do :; done\nprintf '%s\\n' \"$last\" >> '" + runs.string() + "'\n"
            "if [ \"$last\" = slow ]; then touch '" + started.string() + "'; i=0; "
            "while [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; fi\n"
            "printf 'answer to: %s' \"$last\"\n",
            0755);
  ASSERT_TRUE(save_session_to_disk({email, uid, tokens.refresh_token}));
  box.write(box.settings() / "config.json",
            json{{"working_dir", box.root().string()}, {"claude_path", cli},
                 {"firebase_api_key", AuthEmulator::kApiKey}, {"firebase_db_url", db->url()}}
                .dump());
  db->add_fault({{"path", branch()}, {"method", "GET"}, {"status", 500}, {"count", 3}});
  std::unique_ptr<Child> program;
  std::vector<std::string> seen;
  auto start = [&] {
    ChildOptions o;
    o.argv = {FARWICK_BINARY, "--headless", "--autostart"};
    o.env = {{"HOME", box.home().string()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"FIREBASE_AUTH_EMULATOR_HOST", forwarder->host_port()},
             {"FARWICK_HEARTBEAT_INTERVAL_MS", "200"}};
    o.capture_stdout = true;
    o.log_file = (box.root() / "program-stderr.log").string();
    program = std::make_unique<Child>(o);
  };
  auto next_line = [&](const std::string& wanted) {
    auto line = program->read_line_until([&](const std::string& l) { return l == wanted; }, 60s, &seen);
    if (line) seen.push_back(*line);
    return line == wanted;
  };
  // The program's lines join the test's log (kept for the log check), also when the test fails.
  struct Echo {
    std::vector<std::string>& lines;
    ~Echo() {
      for (auto& l : lines) std::cout << l << '\n';
      std::cout.flush();
    }
  } echo{seen};
  const std::string restored = "[autostart] Session restored for " + email + ", daemon started";

  start();
  ASSERT_TRUE(next_line(restored));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_line("[daemon] Poll HTTP 500 Internal Server Error")) << i;
  put_prompt("c", "first", "first");
  ASSERT_TRUE(next_line("[daemon] Response sent"));
  put_prompt("c", "second", "slow");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, 60s));
  ::kill(-program->pid(), SIGKILL);
  stop_child(*program);
  EXPECT_EQ(message("c", "second")["status"], "processing");

  start();
  ASSERT_TRUE(next_line(restored));
  put_prompt("c", "third", "third");
  ASSERT_TRUE(wait_until([&] { return message("c", "third")["status"] == "done"; }, 60s));
  ::kill(program->pid(), SIGTERM);
  auto status = stop_child(*program, 30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  EXPECT_EQ(runs_of("first"), 1u);
  EXPECT_EQ(runs_of("slow"), 1u);  // never run again: it was claimed before the kill
  EXPECT_EQ(runs_of("third"), 1u);
  // The run the kill cut short is answered as interrupted after the restart, and marked done.
  EXPECT_EQ(message("c", "second")["status"], "done");
  EXPECT_EQ(message("c", "third")["status"], "done");
  std::multiset<std::string> texts;
  for (auto& a : answers("c")) texts.insert(a["text"].get<std::string>());
  EXPECT_EQ(texts, (std::multiset<std::string>{"answer to: first", kInterruptedAnswer, "answer to: third"}));
  EXPECT_TRUE(with_prefix(seen, "[daemon] Poll error").empty());
}

}  // namespace
}  // namespace farwick
