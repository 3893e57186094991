// The control page's encryption panel through the command table, as the page calls it: against the
// Authentication emulator and the database stand-in, with farwick-remote as the device that pairs.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include "account/encryption_setup.hpp"
#include "crypto/account_key_file.hpp"
#include "crypto/pairing_code.hpp"
#include "crypto/pairing_offer.hpp"
#include "firstrun/program_run.hpp"
#include "lib/command_table.hpp"
#include "support/relay_suite.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// Invokes the encryption commands by name on a real CommandTable and checks both the reply and
// what is stored under sessions/<uid> in the database. SetUp signs a fresh account in and fills
// the AppState the commands read, so the table is built last. One test makes the key here and lets
// farwick-remote pair with it; the other puts another device's key and offer into the database and
// joins with that device's code. Pairing goes on after a command has returned, so later states are
// polled for.
constexpr const char* kPassword = "panel-pw";
constexpr const char* kWebapp = "https://farwick-test.web.app/";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class EncryptionPanel : public LocalServicesSuite {
 protected:
  void SetUp() override {
    // Clears what an earlier test stored, so offers_in_db() counts from zero.
    db->reset();
    ::setenv("FIREBASE_AUTH_EMULATOR_HOST", auth->host_port().c_str(), 1);
    ::setenv("FARWICK_PAIRING_POLL_MS", "100", 1);
    email = unique_email("panel");
    uid = auth->create_account(email, kPassword);
    const auto tokens = auth->sign_in(email, kPassword);
    // The second field is the path of the CLI; /bin/false only exits with a failure, so no command
    // here can lean on a working one.
    state = std::make_shared<AppState>(AppConfig{box.root().string(), "/bin/false", AuthEmulator::kApiKey, db->url(), kWebapp});
    run_void_task([&]() -> Task<> {
      co_await state->id_token.set(tokens.id_token);
      co_await state->uid.set(uid);
      co_await state->email.set(email);
      co_await state->refresh_token.set(tokens.refresh_token);
    });
    table = std::make_unique<CommandTable>(CommandContext{state, pool.get_executor(), {}, nullptr});
  }
  void TearDown() override {
    ::unsetenv("FIREBASE_AUTH_EMULATOR_HOST");
    ::unsetenv("FARWICK_PAIRING_POLL_MS");
  }

  // An empty result from run_task becomes an Error, so a command that never ends fails with a
  // message instead of an empty optional being read.
  CommandOutcome call(const std::string& name, Json args = Json::object()) {
    auto out = run_task<CommandOutcome>([&]() { return table->invoke(name, args); });
    return out ? std::move(*out) : CommandOutcome(Error{"did not finish"});
  }
  // Null stands for no data at all, no "sessions" and no entry for this account alike; callers ask
  // is_object() before they look inside.
  json branch() {
    json data = db->get_data();
    if (!data.is_object() || !data.contains("sessions") || !data["sessions"].contains(uid)) return nullptr;
    return data["sessions"][uid];
  }
  // A missing _pairing counts as 0, so an offer that was withdrawn and one never made look the
  // same.
  std::size_t offers_in_db() {
    json b = branch();
    return b.is_object() && b.contains("_pairing") ? b["_pairing"].size() : 0;
  }
  // A failed get_pairing counts as not there yet and is asked again. Wait only for a state that
  // lasts, such as "paired" or "cancelled": one that comes and goes between two polls is missed.
  bool pairing_reaches(const std::string& wanted) {
    return wait_until([&] {
      auto s = call("get_pairing");
      return s && (*s)["state"] == wanted;
    }, 30s);
  }
  // The code is handed over as the program's input, which is what the "-" argument stands for, and
  // so stays out of its argument list. The separate HOME keeps the remote's files apart from those
  // of the relay side, as two devices would be.
  ProgramRun remote_pair(const std::string& code) {
    const auto home = box.root() / "phone-home";
    return run_program_with_input({FARWICK_REMOTE_BINARY, "pair", "-"},
                       {{"HOME", home.string()},
                        {"XDG_CONFIG_HOME", std::nullopt},
                        {"FARWICK_REMOTE_ENV", ""},
                        {"FARWICK_REMOTE_API_KEY", AuthEmulator::kApiKey},
                        {"FARWICK_REMOTE_DB_URL", db->url()},
                        {"FARWICK_REMOTE_EMAIL", email},
                        {"FARWICK_REMOTE_PASSWORD", kPassword}},
                       box.root() / "remote.err", code);
  }

  Sandbox box;
  // Declared before the table and so destroyed after it: members go in reverse order, and the
  // table holds this pool's executor.
  asio::thread_pool pool{2};
  std::string email, uid;
  SharedState state;
  std::unique_ptr<CommandTable> table;
};

TEST_F(EncryptionPanel, TurnsOnPairsADeviceAndCancelsAnOffer) {
  auto s = call("get_encryption");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["on"], false);
  EXPECT_TRUE((*s)["account"].is_null());
  // Nothing to offer before the key exists.
  auto started = call("start_pairing");
  EXPECT_FALSE(started);
  EXPECT_EQ(offers_in_db(), 0u);

  auto on = call("turn_encryption_on");
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ((*on)["how"], "made");
  const std::string key_id = (*on)["keyId"];
  s = call("get_encryption");
  EXPECT_EQ((*s)["on"], true);
  EXPECT_EQ((*s)["agrees"], true);
  EXPECT_EQ((*s)["fingerprint"], key_fingerprint(key_id));
  EXPECT_EQ((*s)["account"]["keyId"], key_id);

  started = call("start_pairing");
  ASSERT_TRUE(started) << started.error();
  const std::string code = (*started)["code"];
  EXPECT_TRUE(parse_pairing_code(code)) << code;
  // rfind with position 0 is a starts-with test: the link must begin with the page's address and
  // the code, while the value after "apiKey=" is left open.
  EXPECT_EQ((*started)["link"].get<std::string>().rfind(std::string(kWebapp) + "#pair=" + code + "&apiKey=", 0), 0u);
  EXPECT_EQ((*started)["qrSvg"].get<std::string>().find("<svg"), 0u);
  // In milliseconds: 600000 is the full ten minutes, and the lower bound leaves room for just
  // under two minutes to pass before the reply.
  EXPECT_GT((*started)["expiresIn"].get<std::int64_t>(), 480000);  // ten minutes, less a slow write
  EXPECT_LE((*started)["expiresIn"].get<std::int64_t>(), 600000);
  EXPECT_EQ((*call("get_pairing"))["state"], "waiting");
  EXPECT_EQ(offers_in_db(), 1u);

  auto phone = remote_pair(code);
  EXPECT_EQ(phone.exit_code, 0) << phone.err;
  EXPECT_EQ(phone.out, "Paired (key " + key_fingerprint(key_id) + ")\n");
  // The offering side learns of the remote's answer by polling, so the state may lag behind the
  // remote's exit. The count after it is read just once: the offer has to be gone by the time
  // "paired" is reported.
  EXPECT_TRUE(pairing_reaches("paired"));
  EXPECT_EQ(offers_in_db(), 0u);

  // A second offer replaces a first one still open; "Cancel" withdraws it.
  ASSERT_TRUE(call("start_pairing"));
  ASSERT_TRUE(call("start_pairing"));
  // Polled, because the first offer may still be stored when the second start_pairing returns.
  EXPECT_TRUE(wait_until([&] { return offers_in_db() == 1; }, 30s));
  ASSERT_TRUE(call("cancel_pairing"));
  EXPECT_TRUE(pairing_reaches("cancelled"));
  EXPECT_EQ(offers_in_db(), 0u);
}

TEST_F(EncryptionPanel, JoinsWithACodeAndRefusesWhatItMust) {
  // Another device turned encryption on and offers its key.
  auto other = make_account_key();
  ASSERT_TRUE(other);
  auto secret = make_pairing_secret();
  // The offer's id, the offer itself and the code a person types all come from this one secret,
  // which is how a typed code leads to the right entry.
  auto id = pairing_offer_id(*secret);
  auto offer = make_pairing_offer(*other, *secret, uid, now_ms() + 600000);
  // keyId under _encryption marks the account as already using the other device's key, and the
  // offer is filed under its id.
  db->put_data({{"sessions",
                 {{uid,
                   {{"_encryption", {{"keyId", other->key_id}, {"since", now_ms()}}},
                    {"_pairing", {{*id, pairing_offer_json(*offer)}}}}}}}});
  const std::string code = pairing_code(*secret);

  auto on = call("turn_encryption_on");
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), kAccountHasAnotherKey);
  // A refusal must leave no key file behind, or this computer would hold a key that differs from
  // the account's.
  EXPECT_FALSE(std::filesystem::exists(box.settings() / "e2e-key.json"));

  auto wrong_secret = make_pairing_secret();
  const std::string wrong = pairing_code(*wrong_secret);
  auto refused = call("join_with_code", {{"code", wrong}});
  ASSERT_FALSE(refused);
  // The error must not repeat the typed code, since a code is the secret in readable form.
  EXPECT_FALSE(contains(refused.error(), wrong));
  EXPECT_TRUE(contains(refused.error(), "No pairing offer has this code")) << refused.error();
  EXPECT_FALSE(std::filesystem::exists(box.settings() / "e2e-key.json"));

  auto joined = call("join_with_code", {{"code", code}});
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ((*joined)["keyId"], other->key_id);
  EXPECT_EQ((*joined)["fingerprint"], key_fingerprint(other->key_id));
  // Acknowledged with the mark only the code makes; the offering device (none here) removes it.
  EXPECT_EQ(db->get_data()["sessions"][uid]["_pairing"][*id]["taken"], pairing_taken_mark(*secret).value());
  auto s = call("get_encryption");
  EXPECT_EQ((*s)["on"], true);
  EXPECT_EQ((*s)["agrees"], true);

  // The offer is still in the database with its taken mark, yet the same code must not work a
  // second time.
  refused = call("join_with_code", {{"code", code}});  // used
  ASSERT_FALSE(refused);
  EXPECT_FALSE(contains(refused.error(), code));
}

}  // namespace
}  // namespace farwick
