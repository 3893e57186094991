// The account commands against the official Authentication emulator on loopback.
#include <gtest/gtest.h>

#include "account/account_commands.hpp"
#include "account/identity_client.hpp"
#include "state/session_store.hpp"
#include "support/local_services.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;

class AccountWithEmulator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator = std::make_unique<AuthEmulator>(); }
  static void TearDownTestSuite() { emulator.reset(); }
  void SetUp() override {
    emulator->clear_accounts();
    ::setenv("FIREBASE_AUTH_EMULATOR_HOST", emulator->host_port().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("FIREBASE_AUTH_EMULATOR_HOST"); }

  // What the service itself answers to a sign-in, for comparing messages.
  std::string service_message(const std::string& path, const std::string& email, const std::string& password) {
    auto r = http_request("POST", emulator->url() + "/identitytoolkit.googleapis.com/v1/accounts:" + path +
                                      "?key=fake-api-key",
                          nlohmann::json{{"email", email}, {"password", password}, {"returnSecureToken", true}}.dump());
    return r.json()["error"]["message"].get<std::string>();
  }

  template <class T>
  T run(std::function<Task<T>()> f) {
    return *run_task<T>(f);
  }

  static inline std::unique_ptr<AuthEmulator> emulator;
  Sandbox box;
  SharedState state = std::make_shared<AppState>(AppConfig{"/w", "/c", AuthEmulator::kApiKey, "http://db"});
};

TEST_F(AccountWithEmulator, RegisterLoginRestoreLogout) {
  StdoutCapture out;
  const std::string ann = unique_email("Ann");
  auto uid = run<Result<std::string>>([&] { return register_account(state, ann, "secret-pw"); });
  ASSERT_TRUE(uid.ok()) << uid.error();
  EXPECT_EQ(run<std::optional<std::string>>([&] { return state->uid.get(); }), uid.value());
  EXPECT_EQ(load_session_from_disk()->email, ann);

  auto again = run<Result<std::string>>([&] { return login(state, ann, "secret-pw"); });
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), uid.value());
  auto saved = load_session_from_disk();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->email, ann);  // exactly as typed
  EXPECT_EQ(saved->uid, uid.value());
  const std::string id_token = *run<std::optional<std::string>>([&] { return state->id_token.get(); });

  // restore_session writes the reply's uid, even over a different one in the file.
  ASSERT_TRUE(save_session_to_disk({saved->email, "someone-else", saved->refresh_token}));
  auto restored = run<Result<RestoredSession>>([&] { return restore_session(state); });
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored->email, ann);
  EXPECT_EQ(restored->uid, uid.value());
  EXPECT_EQ(load_session_from_disk()->uid, uid.value());

  run_void_task([&]() -> Task<> { EXPECT_TRUE(co_await logout(state)); });
  EXPECT_FALSE(std::filesystem::exists(box.settings() / "session.json"));
  EXPECT_FALSE(run<std::optional<std::string>>([&] { return state->id_token.get(); }));
  EXPECT_FALSE(run<bool>([&] { return state->daemon_running.get(); }));
  run_void_task([&]() -> Task<> { EXPECT_TRUE(co_await logout(state)); });  // twice is harmless

  const std::string log = out.text();
  EXPECT_NE(log.find("[auth] Session restored for " + ann), std::string::npos);
  EXPECT_EQ(log.find(id_token), std::string::npos);
  EXPECT_EQ(log.find(saved->refresh_token), std::string::npos);
  EXPECT_EQ(log.find("secret-pw"), std::string::npos);
}

TEST_F(AccountWithEmulator, RefusalsPassTheServiceMessageOnUnchanged) {
  const std::string bob = unique_email("bob"), nobody = unique_email("nobody"), fresh = unique_email("new");
  emulator->create_account(bob, "right-pw");
  auto first = run<Result<std::string>>([&] { return login(state, bob, "right-pw"); });
  ASSERT_TRUE(first.ok());
  const auto saved = box.read(box.settings() / "session.json");

  struct Case {
    const char* op;
    std::string email, password;
  };
  const Case cases[] = {{"signInWithPassword", bob, "wrong-pw"},
                        {"signInWithPassword", nobody, "whatever"},
                        {"signInWithPassword", "", ""},
                        {"signUp", bob, "another-pw"},
                        {"signUp", fresh, "123"}};
  for (const auto& c : cases) {
    const std::string expected = service_message(c.op, c.email, c.password);
    auto r = run<Result<std::string>>([&] {
      return std::string(c.op) == "signUp" ? register_account(state, c.email, c.password)
                                           : login(state, c.email, c.password);
    });
    ASSERT_FALSE(r.ok()) << c.op << " " << c.email;
    EXPECT_EQ(r.error(), expected);
  }
  // The earlier sign-in and its file are untouched.
  EXPECT_EQ(run<std::optional<std::string>>([&] { return state->uid.get(); }), first.value());
  EXPECT_EQ(box.read(box.settings() / "session.json"), saved);
}

TEST_F(AccountWithEmulator, RestoreFailures) {
  auto none = run<Result<RestoredSession>>([&] { return restore_session(state); });
  EXPECT_EQ(none.error(), "No saved session");
  box.write(box.settings() / "session.json", R"({"email":"e","refresh_token":"r"})");
  EXPECT_EQ(run<Result<RestoredSession>>([&] { return restore_session(state); }).error(), "No saved session");

  ASSERT_TRUE(save_session_to_disk({"e@x.com", "u", "not-a-refresh-token"}));
  for (int i = 0; i < 2; ++i) {  // the file stays, so the next try fails the same way
    auto r = run<Result<RestoredSession>>([&] { return restore_session(state); });
    EXPECT_EQ(r.error(), "Refresh token expired");
    EXPECT_TRUE(load_session_from_disk());
  }
  ASSERT_TRUE(save_session_to_disk({"e@x.com", "u", ""}));
  EXPECT_EQ(run<Result<RestoredSession>>([&] { return restore_session(state); }).error(), "Refresh token expired");
  EXPECT_FALSE(run<std::optional<std::string>>([&] { return state->id_token.get(); }));
}

TEST_F(AccountWithEmulator, RefreshGivesNewTokens) {
  const std::string email = unique_email("c");
  const std::string uid = emulator->create_account(email, "pw-123456");
  auto s = emulator->sign_in(email, "pw-123456");
  auto r = run<Result<RefreshResponse>>([&] { return refresh_auth_token(AuthEmulator::kApiKey, s.refresh_token); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->user_id, uid);
  EXPECT_FALSE(r->id_token.empty());
  EXPECT_FALSE(r->refresh_token.empty());
}

}  // namespace
}  // namespace farwick
