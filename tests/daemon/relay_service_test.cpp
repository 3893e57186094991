// The relay service against the Authentication emulator and the database stand-in: stopping it
// under a fetch in flight and under a running CLI, starting it again, and ID tokens that expire
// while prompts run.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "daemon/presence/daemon_control.hpp"
#include "daemon/prompts/ledger.hpp"
#include "daemon/relay_service.hpp"
#include "support/relay_suite.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;

// The CLI double's prompt is its last argument.
constexpr const char* kPromptArg = "for a; do last=$a; done; ";

class RelayServiceTest : public SignedInRelaySuite {
 protected:
  void SetUp() override {
    sign_in("service", "service-pw");
    runs = box.root() / "runs";
    set_cli("");
    pool = std::make_unique<asio::thread_pool>(2);
  }

  // Every run leaves its prompt in `runs`, then does `before_answer`, then answers.
  void set_cli(const std::string& before_answer) {
    box.write(cli,
              std::string("#!/bin/sh\n") + kPromptArg + "printf '%s\\n' \"$last\" >> '" + runs.string() + "'\n" +
                  before_answer + "\nprintf 'answer to: %s' \"$last\"\n",
              0755);
  }
  void make_service(LoopTiming timing, LedgerLimits limits = {}) {
    relay = std::make_unique<RelayService>(pool->get_executor(), state, timing, limits);
  }

  std::string branch() const { return "/sessions/" + uid; }
  // Written without a token, so it works whatever the token lifetime.
  void put_prompts(const std::string& conversation, const std::vector<std::string>& keys) {
    json tree = db->get_data();
    for (const auto& key : keys) {
      tree["sessions"][uid][conversation]["messages"][key] =
          json{{"role", "user"}, {"status", "pending"}, {"text", key}, {"timestamp", 1}};
    }
    db->put_data(tree);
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
    std::size_t n = 0;
    std::istringstream in(box.read(runs).value_or(""));
    for (std::string line; std::getline(in, line);) n += line == text;
    return n;
  }
  bool fetch_arrived() {
    for (auto& r : db->requests()) {
      if (r["method"] == "GET" && r["path"] == branch() + ".json") return true;
    }
    return false;
  }
  static bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

  std::filesystem::path runs;
};

// A stop cuts a held fetch and a running CLI short (the CLI with everything it started), answers
// the claimed prompt as stopped, and leaves a service that starts again and answers the next one.
TEST_F(RelayServiceTest, StopEndsAFetchAndARunningCliAndTheServiceStartsAgain) {
  StdoutCapture out;
  const auto pid_file = box.root() / "pid";
  set_cli("if [ \"$last\" = slow ]; then sleep 600 & echo $$ > '" + pid_file.string() + "'; wait; fi");
  make_service(LoopTiming{50ms, 10ms, 100ms});

  // A fetch the database holds for a minute; the awaitable stop, from a coroutine.
  db->add_fault({{"path", branch()}, {"method", "GET"}, {"delay_ms", 60000}});
  db->clear_requests();
  relay->start();
  ASSERT_TRUE(relay->running());
  ASSERT_TRUE(wait_until([&] { return fetch_arrived(); }, 30s));
  EXPECT_EQ(run_task<bool>([&] { return relay->stop(20s); }), true) << "the held fetch kept the relay";
  EXPECT_FALSE(relay->running());
  db->clear_faults();

  // A CLI run that would last ten minutes; the blocking stop, from this thread.
  put_prompts("c", {"slow"});
  relay->start();
  ASSERT_TRUE(wait_until([&] { return box.read(pid_file).has_value(); }, 60s));
  const pid_t pid = std::stoi(*box.read(pid_file));
  const pid_t pgid = ::getpgid(pid);
  ASSERT_GT(pgid, 0);
  EXPECT_NE(pgid, ::getpgrp()) << "the CLI runs in a process group of its own";
  EXPECT_TRUE(relay->stop_blocking(20s)) << "the running CLI kept the relay";
  EXPECT_TRUE(wait_until([&] { return group_gone(pgid); }, 20s)) << "the CLI's process group lives on";
  EXPECT_EQ(message("c", "slow")["status"], "done");
  auto a = answers("c");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["status"], "error");
  EXPECT_EQ(a[0]["text"], kStoppedAnswer);

  // Started again: the next prompt is answered, the stopped one is not run again.
  put_prompts("c", {"next"});
  relay->start();
  ASSERT_TRUE(wait_until([&] { return message("c", "next")["status"] == "done"; }, 60s));
  EXPECT_TRUE(relay->stop_blocking(20s));
  EXPECT_EQ(runs_of("slow"), 1u);
  EXPECT_EQ(runs_of("next"), 1u);
  EXPECT_EQ(answers("c").size(), 2u);
  EXPECT_TRUE(relay->stop_blocking(1s)) << "a second stop has nothing to do";
  const std::string log = out.text();
  EXPECT_EQ(log.find("[daemon] Poll error"), std::string::npos) << log;
  EXPECT_EQ(log.find("[heartbeat] Error"), std::string::npos) << log;
  EXPECT_EQ(log.find("ended on an error"), std::string::npos) << log;
}

// ID tokens live three seconds while each CLI run takes four: the answer of every run meets an
// expired token. Every prompt runs once and is answered and marked done; then, switched off past
// the lifetime, the heartbeat renews the token itself and goes on saying "stopped".
TEST_F(RelayServiceTest, TokensThatExpireDuringRunsAreRenewedAndNothingIsLost) {
  StdoutCapture out;
  db->set_token_lifetime(3);
  // Polling: each run's writes meet an expired token (a stream would renew it on its own).
  box.write(box.settings() / "relay.json", "{\"forcePolling\": true}\n");
  set_cli("sleep 4");
  put_prompts("c", {"p1", "p2", "p3"});
  make_service(LoopTiming{50ms, 24h, 100ms});  // the relay alone: its writes renew the token
  relay->start();
  ASSERT_TRUE(wait_until([&] { return message("c", "p3")["status"] == "done"; }, 120s)) << out.text();
  EXPECT_TRUE(relay->stop_blocking(30s));
  std::multiset<std::string> texts;
  for (auto& a : answers("c")) {
    EXPECT_EQ(a["status"], "done");
    texts.insert(a["text"].get<std::string>());
  }
  EXPECT_EQ(texts, (std::multiset<std::string>{"answer to: p1", "answer to: p2", "answer to: p3"}));
  for (const std::string key : {"p1", "p2", "p3"}) {
    EXPECT_EQ(runs_of(key), 1u) << key;
    EXPECT_EQ(message("c", key)["status"], "done") << key;
  }
  bool refused = false;  // the case at hand did come up: a request of a run met an expired token
  for (auto& r : db->requests()) refused = refused || (r["path"] != branch() + ".json" && r["status"] == 401);
  EXPECT_TRUE(refused);
  std::string log = out.text();
  std::size_t sent = 0;
  for (std::size_t at = log.find("[daemon] Response sent\n"); at != std::string::npos;
       at = log.find("[daemon] Response sent\n", at + 1)) {
    ++sent;
  }
  EXPECT_EQ(sent, 3u) << log;
  EXPECT_EQ(log.find("[daemon] Could not"), std::string::npos) << log;

  // Switched off, with the heartbeat alone: past the lifetime it is refused, renews, and goes on.
  run_void_task([&]() -> Task<> { co_await stop_daemon(*state); });
  make_service(LoopTiming{50ms, 10ms, 100ms});
  db->clear_requests();
  relay->start();
  auto renewed_beat = [&] {
    bool refused = false;
    for (auto& r : db->requests()) {
      if (r["method"] != "PATCH" || r["path"] != branch() + ".json") continue;
      if (r["status"] == 401) refused = true;
      if (refused && r["status"] == 204) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(renewed_beat, 60s)) << db->requests().dump();
  EXPECT_TRUE(relay->stop_blocking(30s));
  EXPECT_EQ(db->get_data()["sessions"][uid]["_heartbeat"]["status"], "stopped");
  for (auto& r : db->requests()) {
    EXPECT_EQ(r["method"], "PATCH") << r.dump();
    EXPECT_EQ(r["path"], branch() + ".json") << r.dump();
  }
  log = out.text();
  EXPECT_EQ(log.find(tokens.id_token), std::string::npos);
}

// A relay that runs for months answers prompt after prompt: what its ledger keeps of them stays
// within its bound (here 100 finished prompts), whatever the number answered.
TEST_F(RelayServiceTest, TheLedgerStaysBoundedOverThousandsOfPrompts) {
  constexpr int kPrompts = 2000;
  constexpr std::size_t kKept = 100;
  std::vector<std::string> keys;
  for (int i = 0; i < kPrompts; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "p%05d", i);
    keys.emplace_back(key);
  }
  put_prompts("c", keys);
  LedgerLimits limits;
  limits.finished_kept = kKept;
  make_service(LoopTiming{50ms, 24h, 100ms}, limits);
  relay->start();
  std::size_t largest = 0;
  auto all_done = [&] {
    largest = std::max(largest, relay->ledger().size());
    return runs_of(keys.back()) == 1 && message("c", keys.back())["status"] == "done";
  };
  ASSERT_TRUE(wait_until(all_done, 600s)) << "answered so far: " << answers("c").size();
  stop_relay();
  // Finished ones within the bound, plus at most the one in flight with its run.
  EXPECT_LE(largest, kKept + 2);
  EXPECT_EQ(answers("c").size(), static_cast<std::size_t>(kPrompts));
  std::istringstream in(box.read(runs).value_or(""));
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(kPrompts)) << "each prompt ran once";
}

// The ledger on its own: what it finished is forgotten past the count or the age, never what is
// in flight; a cancel that came before its run is kept for it, the newest few only.
TEST(PromptLedger, ForgetsFinishedPromptsByCountAndAge) {
  LedgerLimits limits;
  limits.finished_kept = 3;
  limits.finished_age = 200ms;
  limits.early_cancels_kept = 2;
  PromptLedger ledger(limits);
  auto key = [](int i) { return PromptKey{"c", "m" + std::to_string(i)}; };
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ledger.hold(key(i)));
    EXPECT_FALSE(ledger.hold(key(i))) << "in flight already";
    ledger.release(key(i), true);
  }
  EXPECT_EQ(ledger.size(), 3u);
  EXPECT_TRUE(ledger.hold_interrupted(key(0))) << "forgotten: past the count";
  ledger.release(key(0), false);
  EXPECT_FALSE(ledger.hold_interrupted(key(4))) << "finished here lately";
  ASSERT_TRUE(ledger.hold(key(9)));  // in flight: never forgotten
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ledger.hold_interrupted(key(4))) << "forgotten: past the age";
  ledger.release(key(4), false);
  EXPECT_EQ(ledger.size(), 1u);
  EXPECT_FALSE(ledger.hold(key(9)));

  for (int i = 0; i < 4; ++i) ledger.request_cancel(key(20 + i));
  EXPECT_EQ(ledger.size(), 3u) << "two early cancels kept";
  bool called = false;
  {
    PromptLedger::RunEntry oldest(ledger, key(20), [&] { called = true; });
    EXPECT_FALSE(oldest.cancelled_early()) << "dropped as the oldest";
    PromptLedger::RunEntry newest(ledger, key(23), [] {});
    EXPECT_TRUE(newest.cancelled_early());
    ledger.request_cancel(key(20));
    EXPECT_TRUE(called);
  }
  EXPECT_EQ(ledger.size(), 2u);  // key(9) in flight, key(22)'s early cancel
}

}  // namespace
}  // namespace farwick
