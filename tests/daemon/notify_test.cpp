// Notifications end to end: prompts run with the CLI double against the database stand-in, the
// devices' subscriptions made by a loopback push service that checks every request as a real one
// would and decrypts it with the device's own keys.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <future>
#include <thread>

#include "crypto/account_key.hpp"
#include "crypto/base64url.hpp"
#include "crypto/branch_texts.hpp"
#include "crypto/web_push_message.hpp"
#include "daemon/notify/notifier.hpp"
#include "daemon/notify/notify_work.hpp"
#include "daemon/notify/vapid_key_store.hpp"
#include "daemon/prompts/handling.hpp"
#include "daemon/prompts/run.hpp"
#include "platform/branch_schema.hpp"
#include "support/local_services.hpp"
#include "support/loopback_push_service.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;

class Notify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = std::make_unique<DbStandin>(); }
  static void TearDownTestSuite() { db.reset(); }

  void SetUp() override {
    db->reset();
    forget_vapid_keys();
    ::setenv("XDG_RUNTIME_DIR", box.root().c_str(), 1);
    std::filesystem::create_directories(box.root() / "work");
    relay_json(R"({"notifyAfter": 0})");
  }
  void TearDown() override {
    EXPECT_TRUE(finish_notification_work(0ms, 30s)) << "a push could not be cancelled";
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("CLAUDE_DOUBLE_FAIL");
  }
  void relay_json(const std::string& text) { box.write(box.settings() / "relay.json", text); }

  std::string url(const std::string& path) { return db->url() + "/sessions/" + uid + "/" + path + ".json?auth=" + token; }
  json get(const std::string& path) { return json::parse(http_request("GET", url(path)).body, nullptr, false); }
  void put(const std::string& path, const json& value) {
    ASSERT_EQ(http_request("PUT", url(path), value.dump()).status, 200);
  }

  // A device subscribed at the push service and listed on the branch, sealed with `texts`' key.
  void add_device(const std::string& name, schema::DeviceChoices choices, const BranchTexts& texts = {}) {
    const PushSubscription s = push.subscribe(name);
    const std::string sub = schema::subscription_text(s.endpoint, s.p256dh, s.auth);
    const std::string id = "dev-" + name;
    put("_devices/" + id, schema::device_record(texts.seal("_devices", id, "name", name).value(), choices,
                                                texts.seal("_devices", id, "subscription", sub).value()));
  }

  BranchClient branch(HttpClient& http) { return BranchClient(http, BranchAccount{db->url(), uid, token}, {}); }

  // A prompt written pending and handled as the relay handles it: claimed, run, answered.
  std::string handle(const std::string& text) {
    const std::string m = "m" + std::to_string(++count);
    put("conv/messages/" + m, json{{"role", "user"}, {"status", "pending"}, {"text", text}, {"timestamp", 1}});
    const std::string cli = (source_dir() / "tests/support/claude_double.py").string();
    auto outcome = on_runtime<PromptOutcome>([&]() -> Task<PromptOutcome> {
      HttpClient http(co_await asio::this_coro::executor);
      AppConfig config{(box.root() / "work").string(), cli, "fake-api-key", db->url()};
      AppState state(config);
      Cycle c{state, config, uid, token, "computer-1", "host"};
      const PendingPrompt pending{"conv", m, text};
      co_return co_await handle_prompt(http, c, ledger, pending);
    });
    EXPECT_EQ(outcome, PromptOutcome::Answered);
    return m;
  }

  // Runs `make` on the test's runtime, which lives on after it (as the relay's does) so that the
  // pushes it starts go on.
  template <class T>
  std::optional<T> on_runtime(std::function<Task<T>()> make) {
    std::promise<T> done;
    asio::co_spawn(runtime, [&]() -> Task<> {
      T value = co_await make();
      done.set_value(std::move(value));
    }, asio::detached);
    auto f = done.get_future();
    if (f.wait_for(90s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  // The payloads one device took, once there are `n`.
  std::vector<json> payloads(const std::string& device, std::size_t n) {
    std::vector<json> out;
    EXPECT_TRUE(wait_until([&] { return push.received(device).size() >= n; }, 60s)) << device << " waited for " << n;
    for (auto& d : push.received(device)) out.push_back(json::parse(d.plain));
    return out;
  }

  static inline std::unique_ptr<DbStandin> db;
  Sandbox box;
  LoopbackPushService push;
  asio::thread_pool runtime{2};  // after the push service: stops first
  PromptLedger ledger;
  std::string uid = "user-1";
  std::string token = make_emulator_id_token("user-1");
  int count = 0;
};

TEST_F(Notify, EachEventGoesOnceToEveryDeviceThatWantsItSignedWithTheOneAccountKey) {
  add_device("phone", {true, true, true});
  add_device("tablet", {true, true, false});  // no failures
  add_device("quiet", {true, false, false});  // no answers either

  const std::string answered = handle("Summarise the notes");
  const auto phone_answer = payloads("phone", 1);
  const auto tablet_answer = payloads("tablet", 1);
  EXPECT_EQ(phone_answer[0]["kind"], "answer");
  EXPECT_EQ(phone_answer[0]["conversation"], "conv");
  EXPECT_EQ(phone_answer[0]["message"], answered);
  EXPECT_EQ(phone_answer[0]["line"], "Answer to: Summarise the notes (earlier prompts in this session: 0)");
  EXPECT_EQ(tablet_answer[0], phone_answer[0]);

  ::setenv("CLAUDE_DOUBLE_FAIL", "not-logged-in", 1);
  const std::string failed = handle("Deploy");
  ::unsetenv("CLAUDE_DOUBLE_FAIL");
  const auto phone_all = payloads("phone", 2);
  EXPECT_EQ(phone_all[1]["kind"], "failure");
  EXPECT_EQ(phone_all[1]["message"], failed);
  EXPECT_FALSE(phone_all[1]["line"].get<std::string>().empty());

  // A third event, so anything late for the earlier two would be there by now.
  handle("One more");
  payloads("phone", 3);
  payloads("tablet", 2);
  EXPECT_EQ(push.received("tablet").size(), 2u) << "the tablet does not take failures";
  EXPECT_TRUE(push.received("quiet").empty()) << "quiet takes no answers";
  EXPECT_TRUE(push.problems().empty()) << push.problems().front();

  // One VAPID key on the branch, the one every push was signed with.
  const json vapid = get("_vapid");
  ASSERT_TRUE(vapid.is_object()) << vapid.dump();
  for (auto& d : push.deliveries()) {
    EXPECT_EQ(d.vapid_key, vapid["publicKey"]);
    EXPECT_EQ(d.urgency, "normal");
    EXPECT_EQ(d.ttl, 86400);
    EXPECT_EQ(d.topic.size(), 32u);
  }
}

TEST_F(Notify, OffRelayJsonAndShortRunsSendNothing) {
  add_device("phone", {true, true, true});
  relay_json(R"({"notifyAfter": 3600})");
  handle("quick one");
  relay_json(R"({"notifications": false, "notifyAfter": 0})");
  ::setenv("CLAUDE_DOUBLE_FAIL", "not-logged-in", 1);
  handle("fails unseen");
  ::unsetenv("CLAUDE_DOUBLE_FAIL");
  // Then one that is sent: if the two above had sent anything it came before it.
  relay_json(R"({"notifyAfter": 0})");
  const std::string last = handle("seen");
  const auto got = payloads("phone", 1);
  EXPECT_EQ(got.back()["message"], last);
  EXPECT_EQ(push.deliveries().size(), 1u);
}

TEST_F(Notify, GoneSubscriptionsAreRemovedAndRetriesEndInDelivery) {
  add_device("gone", {true, true, true});
  add_device("lost", {true, true, true});
  add_device("busy", {true, true, true});
  add_device("stays", {true, true, true});
  push.answer("gone", PushAnswer::Gone);
  push.answer("lost", PushAnswer::NotFound);
  push.answer("busy", PushAnswer::TooMany);
  handle("hello");
  payloads("stays", 1);
  ASSERT_TRUE(wait_until([&] { return get("_devices/dev-gone").is_null() && get("_devices/dev-lost").is_null(); }, 60s))
      << get("_devices").dump();
  EXPECT_TRUE(get("_devices/dev-stays").is_object());
  // The busy service is tried again (after a pause) until it takes the message.
  ASSERT_TRUE(wait_until([&] {
    for (auto& d : push.deliveries()) {
      if (d.device == "busy" && d.status == 429) return true;
    }
    return false;
  }, 60s));
  push.answer("busy", PushAnswer::Created);
  payloads("busy", 1);
  EXPECT_TRUE(get("_devices/dev-busy").is_object());
}

TEST_F(Notify, AHangingPushServiceDelaysNoAnswer) {
  add_device("hangs", {true, true, true});
  push.answer("hangs", PushAnswer::Hang);
  handle("first");
  ASSERT_TRUE(wait_until([&] { return !push.deliveries().empty(); }, 60s));
  // The push still hangs; the next prompts are claimed, run and answered all the same.
  const std::string second = handle("second");
  const std::string third = handle("third");
  EXPECT_EQ(get("conv/messages/" + third + "/status"), "done");
  for (auto& d : push.deliveries()) EXPECT_EQ(d.status, 0) << "every push to it is still held";
}

TEST_F(Notify, ApprovalRequestsAreUrgentAndLastAsLongAsTheRequest) {
  add_device("phone", {true, false, false});
  add_device("answers-only", {false, true, false});
  relay_json(R"({"notifyAfter": 0, "approvalTimeout": 30})");
  PromptRunSettings settings;
  settings.sessions_folder = box.settings();
  settings.context = false;
  settings.mode_limit = RunMode::Ask;  // every prompt asks before its tool uses
  settings.approval_server = FARWICK_BINARY;
  settings.approval_timeout = 30s;
  settings.decision_check_interval = 300ms;
  put("conv/messages/m1", json{{"role", "user"}, {"status", "processing"}, {"text", "go"}});
  const std::string cli = (source_dir() / "tests/support/claude_double.py").string();
  std::promise<PromptAnswer> done;
  asio::co_spawn(runtime, [&]() -> Task<> {
    HttpClient http(co_await asio::this_coro::executor);
    AppConfig config{(box.root() / "work").string(), cli, "fake-api-key", db->url()};
    AppState state(config);
    Cycle c{state, config, uid, token, "computer-1", "host"};
    const PendingPrompt pending{"conv", "m1", R"(use-tool Bash {"command": "npm install"})"};
    PromptAnswer answer = co_await run_prompt(http, c, ledger, pending, settings);
    done.set_value(std::move(answer));
  }, asio::detached);
  const auto got = payloads("phone", 1);
  EXPECT_EQ(got[0]["kind"], "request");
  EXPECT_EQ(got[0]["requestKind"], "tool");
  EXPECT_EQ(got[0]["line"], "Bash: npm install");
  const json requests = get("conv/messages/m1/approvals");
  ASSERT_TRUE(requests.is_object() && requests.size() == 1) << requests.dump();
  const std::string id = requests.begin().key();
  EXPECT_EQ(got[0]["request"], id);
  const auto d = push.received("phone")[0];
  EXPECT_EQ(d.urgency, "high");
  EXPECT_EQ(d.ttl, 30);
  ASSERT_EQ(http_request("PATCH", url("conv/messages/m1/approvals/" + id), json{{"decision", "allow"}}.dump()).status, 200);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(90s), std::future_status::ready);
  EXPECT_NE(f.get().text.find("Bash: ran"), std::string::npos);
  EXPECT_TRUE(push.received("answers-only").empty());
}

TEST_F(Notify, WithEncryptionTheBranchHoldsNoReadableTextAndOnlyTheDeviceReadsThePush) {
  const BranchTexts texts(uid, std::make_shared<const AccountKeys>(make_account_key().value()));
  add_device("phone", {true, true, true}, texts);
  add_device("plain", {true, true, true});  // written without the key: anyone could have put it there
  const std::string secret_line = "the launch code is in notes.txt";
  auto sent = on_runtime<std::size_t>([&]() -> Task<std::size_t> {
    HttpClient http(co_await asio::this_coro::executor);
    BranchClient b = branch(http);
    PushEvent e;
    e.kind = PushKind::Answer;
    e.conversation = "conv";
    e.message = "m9";
    e.line = secret_line;
    auto outcomes = co_await send_notification(b, texts, e);
    co_return outcomes ? outcomes->size() : 99;
  });
  ASSERT_EQ(sent, 1u);
  const auto got = push.received("phone");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got[0].plain)["line"], secret_line);
  EXPECT_TRUE(push.received("plain").empty());
  // Nothing on the branch reads as the device's name, its subscription or the private key.
  const std::string branch_text = db->get_data().dump();
  EXPECT_EQ(branch_text.find("\"phone\""), std::string::npos);
  EXPECT_EQ(branch_text.find(push.origin() + "/push/"), branch_text.rfind(push.origin() + "/push/"))
      << "only the plain device's endpoint is readable";
  const json vapid = get("_vapid");
  EXPECT_FALSE(base64url_decode(vapid["privateKey"].get<std::string>()).has_value() &&
               base64url_decode(vapid["privateKey"].get<std::string>())->size() == 32)
      << "the private key is readable";
  // The body as the push service saw it opens with no other keys.
  auto other = P256Key::generate().value();
  EXPECT_FALSE(decrypt_push_message(other, push.device_auth("phone"), got[0].plain));
}

TEST_F(Notify, TwoComputersMakeOneVapidKey) {
  // Both read the branch before either writes: the compare-and-set decides.
  db->add_fault({{"path", "/sessions/" + uid + "/_vapid"}, {"method", "GET"}, {"count", 2}, {"delay_ms", 700}});
  std::string keys[2];
  auto computer = [&](int i) {
    run_void_task([&, i]() -> Task<> {
      HttpClient http(co_await asio::this_coro::executor);
      BranchClient b = branch(http);
      auto key = co_await account_vapid_key(b, {});
      keys[i] = key ? base64url_encode(key->public_point()) : "failed: " + key.error();
    });
  };
  std::thread one(computer, 0);
  std::thread two(computer, 1);
  one.join();
  two.join();
  EXPECT_EQ(keys[0].size(), 87u) << keys[0];
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(get("_vapid")["publicKey"], keys[0]);
  int gets = 0;
  for (auto& r : db->requests()) gets += r["method"] == "GET" && r["path"].get<std::string>().find("_vapid") != std::string::npos;
  EXPECT_GE(gets, 3) << "the one that lost read the winner's key";
}

}  // namespace
}  // namespace farwick
