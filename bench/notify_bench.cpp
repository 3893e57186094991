// Notifications on loopback: how long after a record is written its push reaches the push service.
//
//   farwick_bench_notify [--runs N]
//
// The relay's own steps run in process against the database stand-in, with the CLI double and a
// loopback push service (tests/support/loopback_push_service) holding two subscribed devices:
//   request: an approval request's record arrives at the stand-in -> its push arrives at the
//            service (ask mode, the double asking `farwick approval-server` for one tool use);
//   answer:  the answer's record arrives at the stand-in -> its push arrives (notifyAfter 0).
// The stand-in stamps arrivals in whole ms, the service in fractions, both on the system clock.
#include <unistd.h>

#include <asio/thread_pool.hpp>

#include <fstream>
#include <future>
#include <iostream>

#include "bench_util.hpp"
#include "daemon/notify/vapid_key_store.hpp"
#include "daemon/prompts/handling.hpp"
#include "daemon/prompts/run.hpp"
#include "platform/branch_schema.hpp"
#include "support/local_services.hpp"
#include "support/loopback_push_service.hpp"

namespace farwick::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DbStandin;
using testing::LoopbackPushService;

struct Setup {
  DbStandin db;
  LoopbackPushService push;
  asio::thread_pool runtime{2};
  std::filesystem::path root;
  std::string uid = "user-1";
  std::string token = testing::make_emulator_id_token("user-1");
  PromptLedger ledger;

  std::string url(const std::string& path) { return db.url() + "/sessions/" + uid + "/" + path + ".json?auth=" + token; }
  void put(const std::string& path, const json& v) {
    if (testing::http_request("PUT", url(path), v.dump()).status != 200) throw std::runtime_error("PUT " + path);
  }
  template <class T>
  T on_runtime(std::function<Task<T>()> make) {
    std::promise<T> done;
    asio::co_spawn(runtime, [&]() -> Task<> {
      T value = co_await make();
      done.set_value(std::move(value));
    }, asio::detached);
    return done.get_future().get();
  }
  // The stand-in's stamp of the last request of `method` whose path ends in `suffix`.
  double stamp_of(const std::string& method, const std::string& suffix) {
    double at = -1;
    for (auto& r : db.requests()) {
      const std::string path = r["path"];
      if (r["method"] == method && path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        at = r["time_ms"].get<double>();
      }
    }
    return at;
  }
  // The push for `message` to the first device, once it came.
  double push_of(const std::string& message) {
    for (int i = 0; i < 20000; ++i) {
      for (auto& d : push.received("phone")) {
        if (json::parse(d.plain)["message"] == message) return d.wall_ms;
      }
      ::usleep(500);
    }
    throw std::runtime_error("no push for " + message);
  }
};

int run(int runs) {
  Setup s;
  char tmpl[] = "/tmp/farwick-bench-notify-XXXXXX";
  s.root = ::mkdtemp(tmpl);
  ::setenv("HOME", (s.root / "home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_RUNTIME_DIR", s.root.c_str(), 1);
  const auto settings_dir = s.root / "home/.config/farwick";
  std::filesystem::create_directories(settings_dir);
  std::filesystem::create_directories(s.root / "work");
  {
    std::ofstream(settings_dir / "relay.json") << R"({"notifyAfter": 0, "approvalTimeout": 600})";
  }
  for (const char* name : {"phone", "tablet"}) {
    auto sub = s.push.subscribe(name);
    s.put(std::string("_devices/dev-") + name,
          schema::device_record(name, {}, schema::subscription_text(sub.endpoint, sub.p256dh, sub.auth)));
  }
  const std::string cli = (testing::source_dir() / "tests/support/claude_double.py").string();
  AppConfig config{(s.root / "work").string(), cli, "fake-api-key", s.db.url()};
  AppState state(config);
  std::vector<double> answer_ms, request_ms;
  for (int i = 0; i <= runs; ++i) {  // the first of each is a warm-up (the VAPID key is made then)
    const std::string m = "a" + std::to_string(i);
    s.put("conv/messages/" + m, json{{"role", "user"}, {"status", "pending"}, {"text", "hello"}, {"timestamp", 1}});
    s.on_runtime<int>([&]() -> Task<int> {
      HttpClient http(co_await asio::this_coro::executor);
      Cycle c{state, config, s.uid, s.token, "computer-1", "host"};
      const PendingPrompt pending{"conv", m, "hello"};
      (void)co_await handle_prompt(http, c, s.ledger, pending);
      co_return 0;
    });
    const double pushed = s.push_of(m);
    const double written = s.stamp_of("POST", "/conv/messages.json");
    if (i > 0) answer_ms.push_back(pushed - written);
  }
  PromptRunSettings run_settings;
  run_settings.sessions_folder = settings_dir;
  run_settings.context = false;
  run_settings.ask_permissions = true;
  run_settings.approval_server = FARWICK_BINARY;
  run_settings.decision_check_interval = 50ms;
  for (int i = 0; i <= runs; ++i) {
    const std::string m = "r" + std::to_string(i);
    s.put("conv/messages/" + m, json{{"role", "user"}, {"status", "processing"}, {"text", "go"}});
    std::promise<void> ran;
    asio::co_spawn(s.runtime, [&]() -> Task<> {
      HttpClient http(co_await asio::this_coro::executor);
      Cycle c{state, config, s.uid, s.token, "computer-1", "host"};
      const PendingPrompt pending{"conv", m, R"(use-tool Bash {"command": "npm install"})"};
      (void)co_await run_prompt(http, c, s.ledger, pending, run_settings);
      ran.set_value();
    }, asio::detached);
    const double pushed = s.push_of(m);
    const json all = json::parse(testing::http_request("GET", s.url("conv/messages/" + m + "/approvals")).body);
    const std::string id = all.begin().key();
    const double written = s.stamp_of("PUT", "/approvals/" + id + ".json");
    if (i > 0) request_ms.push_back(pushed - written);
    testing::http_request("PATCH", s.url("conv/messages/" + m + "/approvals/" + id), R"({"decision": "allow"})");
    ran.get_future().get();
  }
  std::vector<std::vector<std::string>> rows;
  for (auto& [name, values] : {std::pair{"request written -> push", request_ms}, std::pair{"answer written -> push", answer_ms}}) {
    const Summary sm = summarize(values);
    rows.push_back({name, std::to_string(sm.n), fmt(sm.p50), fmt(sm.p95), fmt(sm.min), fmt(sm.max)});
  }
  print_table("push latency on loopback (ms; goal p50 <= 20, p95 <= 50)", {"leg", "n", "p50", "p95", "min", "max"}, rows);
  if (!s.push.problems().empty()) {
    std::cerr << "the push service refused: " << s.push.problems().front() << "\n";
    return 1;
  }
  std::filesystem::remove_all(s.root);
  return 0;
}

}  // namespace
}  // namespace farwick::bench

int main(int argc, char** argv) {
  int runs = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
  }
  return farwick::bench::run(runs);
}
