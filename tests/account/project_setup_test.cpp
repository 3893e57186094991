// Setting up the user's own Firebase project: the pasted web configuration, the settings' form,
// and the checks against the services (the database stand-in, and a loopback server answering
// with the identity service's documented error bodies, as the emulator accepts any key).
#include <gtest/gtest.h>

#include "account/firebase_web_config.hpp"
#include "account/phone_link.hpp"
#include "account/project_check.hpp"
#include "account/service_settings.hpp"
#include "support/local_services.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_http_server.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;

// As the console prints it after "Add app → Web", with an older key left in a comment.
constexpr const char* kConsoleSnippet = R"(// Import the functions you need from the SDKs you need
import { initializeApp } from "firebase/app";
// https://firebase.google.com/docs/web/setup#available-libraries

// Your web app's Firebase configuration
// apiKey: "AIzaOLD-commented-out",
const firebaseConfig = {
  apiKey: "AIzaSyA-1234567890_abcdefghijklmnopqrst",
  authDomain: "my-proj.firebaseapp.com",
  databaseURL: "https://my-proj-default-rtdb.europe-west1.firebasedatabase.app",
  projectId: "my-proj",
  storageBucket: "my-proj.appspot.com",
  messagingSenderId: "1234567890",
  appId: "1:1234567890:web:abcdef", /* measurementId: "x" */
};

// Initialize Firebase
const app = initializeApp(firebaseConfig);
)";

TEST(WebConfig, TakesTheNeededValuesFromEachForm) {
  struct Case {
    const char* what;
    std::string text;
    ServiceSettings want;
  };
  const std::vector<Case> cases = {
      {"console snippet (JavaScript)", kConsoleSnippet,
       {"AIzaSyA-1234567890_abcdefghijklmnopqrst", "https://my-proj-default-rtdb.europe-west1.firebasedatabase.app",
        "https://my-proj.web.app/"}},
      {"JSON, no project id: the auth domain names it",
       R"({"apiKey": "k1", "authDomain": "p2.firebaseapp.com", "databaseURL": "https://p2-default-rtdb.firebaseio.com"})",
       {"k1", "https://p2-default-rtdb.firebaseio.com", "https://p2.web.app/"}},
      {"single quotes and escapes, only the database names the project",
       "{apiKey: 'k\\u002d2', databaseURL: `https://p3-default-rtdb.firebaseio.com`}",
       {"k-2", "https://p3-default-rtdb.firebaseio.com", "https://p3.web.app/"}},
      {"config.json's own names and a web app of its own",
       R"({"firebase_api_key":"k4","firebase_db_url":"https://db4.example","webapp_url":"https://phone.example/app/"})",
       {"k4", "https://db4.example", "https://phone.example/app/"}},
      {"no databaseURL yet (database created after the app)", R"(const c = { apiKey: "k5", projectId: "p5" };)",
       {"k5", "", "https://p5.web.app/"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_firebase_web_config(c.text);
    ASSERT_TRUE(parsed) << c.what << ": " << parsed.error();
    EXPECT_EQ(service_settings_from(parsed.value()), c.want) << c.what;
  }
  for (const char* junk : {"", "hello", "apiKey = 5", "{\"apiKey\": 12}", "// apiKey: \"only in a comment\""}) {
    auto parsed = parse_firebase_web_config(junk);
    ASSERT_FALSE(parsed) << junk;
    EXPECT_EQ(parsed.kind(), ErrorKind::Invalid);
    EXPECT_NE(parsed.error().find("Project settings"), std::string::npos) << parsed.error();
  }
}

TEST(WebConfig, SettingsAreCheckedForFormBeforeAnyRequest) {
  auto ok = normalize_service_settings({"  key_1-A \n", " https://db.example.com// ", " https://app.example.com "});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok.value(), (ServiceSettings{"key_1-A", "https://db.example.com", "https://app.example.com/"}));
  ASSERT_TRUE(normalize_service_settings({"k", "http://127.0.0.1:9000", ""}));  // a stand-in on this computer

  struct Case {
    ServiceSettings in;
    std::vector<std::string> faults;  // a piece of each line, in order
  };
  const std::vector<Case> cases = {
      {{"", "", ""}, {"Web API key is missing", "database address is missing"}},
      {{"k&x=1", "https://db.example.com", ""}, {"characters a key never has"}},
      {{"k", "http://db.example.com", ""}, {"must start with https://"}},
      {{"k", "db.example.com", ""}, {"must start with https://"}},
      {{"k", "https://db.example.com/sessions", ""}, {"without a path"}},
      {{"k", "https://user@db.example.com", ""}, {"user name"}},
      {{"k", "https://db.example.com", "https://app.example.com/#x"}, {"query or fragment"}},
      {{"k", "https://db.example.com:port", "ftp://x"}, {"broken port", "web app's address must start with https://"}},
  };
  for (const auto& c : cases) {
    auto r = normalize_service_settings(c.in);
    ASSERT_FALSE(r) << c.in.api_key << " " << c.in.db_url;
    std::size_t at = 0;
    for (const auto& piece : c.faults) {
      at = r.error().find(piece, at);
      ASSERT_NE(at, std::string::npos) << "'" << piece << "' in: " << r.error();
    }
    EXPECT_EQ(std::count(r.error().begin(), r.error().end(), '\n') + 1, static_cast<long>(c.faults.size()))
        << r.error();
  }
}

TEST(PhoneLinkTest, CarriesTheSettingsInTheFragment) {
  PhoneLink link{"https://p.web.app/", "key-1", "https://p-default-rtdb.firebaseio.com", "", {{"code", "a b&c"}}};
  EXPECT_EQ(phone_link_url(link),
            "https://p.web.app/#/connect?apiKey=key-1&databaseURL=https%3A%2F%2Fp-default-rtdb.firebaseio.com"
            "&code=a%20b%26c");
  ::unsetenv("FIREBASE_AUTH_EMULATOR_HOST");
  // The web app's address defaults to the project's Firebase Hosting address.
  auto derived = phone_link_for(AppConfig{"/w", "", "key-2", "https://p2-default-rtdb.firebaseio.com", ""});
  ASSERT_TRUE(derived) << derived.error();
  EXPECT_EQ(derived->webapp_url, "https://p2.web.app/");
  auto unset = phone_link_for(AppConfig{"/w", "", "", "https://p2-default-rtdb.firebaseio.com", ""});
  ASSERT_FALSE(unset);
  EXPECT_NE(unset.error().find("farwick setup"), std::string::npos);
  auto unknown = phone_link_for(AppConfig{"/w", "", "key", "https://db.example.com", ""});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("web app's address is not known"), std::string::npos);
}

// The identity service's replies, as its REST reference documents them.
constexpr const char* kBadKeyBody =
    R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","errors":[{"message":"API key not valid. Please pass a valid API key.","domain":"global","reason":"badRequest"}],"status":"INVALID_ARGUMENT","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_INVALID","domain":"googleapis.com","metadata":{"service":"identitytoolkit.googleapis.com"}}]}})";
std::string identity_error(const std::string& message) {
  return R"({"error":{"code":400,"message":")" + message + R"(","errors":[{"message":")" + message +
         R"(","domain":"global","reason":"invalid"}]}})";
}

class ProjectChecks : public ::testing::Test {
 protected:
  ~ProjectChecks() override { ::unsetenv("FIREBASE_AUTH_EMULATOR_HOST"); }
  CheckFinding identity(const ScriptedHttpServer& server, const std::string& key = "the-key") {
    ::setenv("FIREBASE_AUTH_EMULATOR_HOST", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    return *run_task<CheckFinding>([&] { return check_identity_service(key); });
  }
  CheckFinding database(const std::string& url) {
    return *run_task<CheckFinding>([&] { return check_database(url); });
  }
};

TEST_F(ProjectChecks, IdentityServiceAnswersAreToldApart) {
  struct Case {
    const char* what;
    ScriptedReply reply;
    CheckFinding::Level level;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"bad key", {400, kBadKeyBody}, CheckFinding::Failed, "does not accept this Web API key (API key not valid)"},
      {"sign-in off", {400, identity_error("PASSWORD_LOGIN_DISABLED")}, CheckFinding::Failed,
       "Email/Password sign-in is not enabled for this project: in the Firebase console open Build → Authentication "
       "→ Sign-in method"},
      {"sign-in off (other code)", {400, identity_error("OPERATION_NOT_ALLOWED : Password sign-in is disabled")},
       CheckFinding::Failed, "Email/Password sign-in is not enabled"},
      {"authentication never started", {400, identity_error("CONFIGURATION_NOT_FOUND")}, CheckFinding::Failed,
       "press Get started"},
      {"no such account (enumeration protection)", {400, identity_error("INVALID_LOGIN_CREDENTIALS")},
       CheckFinding::Passed, "accepts the Web API key"},
      {"no such account", {400, identity_error("EMAIL_NOT_FOUND")}, CheckFinding::Passed, "accepts the Web API key"},
      {"key restricted", {403, identity_error("Requests from referer <empty> are blocked.")}, CheckFinding::Failed,
       "refused the Web API key: Requests from referer <empty> are blocked."},
      {"captive portal", {200, "<html>Log in to the Wi-Fi</html>", "text/html"}, CheckFinding::Failed,
       "not its usual reply"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const ReceivedRequest&) { return c.reply; });
    const auto f = identity(server, "secret-key");
    EXPECT_EQ(f.level, c.level) << c.what << ": " << f.text;
    EXPECT_NE(f.text.find(c.says), std::string::npos) << c.what << ": " << f.text;
    EXPECT_EQ(f.text.find("secret-key"), std::string::npos) << f.text;
    // One harmless request: a password sign-in of an address that cannot have an account.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=secret-key");
    EXPECT_NE(requests[0].body.find("@farwick.invalid"), std::string::npos);
  }
  // No network: nothing listens there.
  ::setenv("FIREBASE_AUTH_EMULATOR_HOST", ("127.0.0.1:" + std::to_string(closed_loopback_port())).c_str(), 1);
  const auto off = *run_task<CheckFinding>([&] { return check_identity_service("secret-key"); });
  EXPECT_EQ(off.level, CheckFinding::Failed);
  EXPECT_TRUE(off.no_network);
  EXPECT_NE(off.text.find("cannot be reached"), std::string::npos) << off.text;
  EXPECT_EQ(off.text.find("secret-key"), std::string::npos) << off.text;
}

TEST_F(ProjectChecks, DatabaseMustRefuseStrangers) {
  {
    DbStandin closed;
    const auto f = database(closed.url());
    EXPECT_EQ(f.level, CheckFinding::Passed) << f.text;
    // A shallow read without a token, nothing else.
    const auto log = closed.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/.json");
    EXPECT_EQ(log[0]["query"], nlohmann::json({{"shallow", "true"}}));
  }
  {
    DbStandin open({.open = true});
    const auto f = database(open.url());
    EXPECT_EQ(f.level, CheckFinding::Warning);
    EXPECT_NE(f.text.find("Your database rules let anyone read and write: deploy database.rules.json"),
              std::string::npos)
        << f.text;
  }
  struct Case {
    const char* what;
    ScriptedReply reply;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a web site", {404, "<html>Not here</html>", "text/html"}, "does not answer as a Firebase Realtime Database (404 Not Found)"},
      {"a home page", {200, "<html>hello</html>", "text/html"}, "does not answer as a Firebase Realtime Database"},
      {"no database of that name",
       {404, R"({"error":"Firebase error. Please ensure that you have the URL of your Firebase Realtime Database instance configured correctly."})"},
       "answered 404 Not Found: Firebase error. Please ensure"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const ReceivedRequest&) { return c.reply; });
    const auto f = database(server.url());
    EXPECT_EQ(f.level, CheckFinding::Failed) << c.what;
    EXPECT_NE(f.text.find(c.says), std::string::npos) << c.what << ": " << f.text;
  }
  const auto off = database("http://127.0.0.1:" + std::to_string(closed_loopback_port()));
  EXPECT_EQ(off.level, CheckFinding::Failed);
  EXPECT_TRUE(off.no_network);
}

TEST_F(ProjectChecks, SignUpOpenToStrangersIsFoundAndItsTestAccountRemoved) {
  const std::string made = R"({"idToken":"probe-token-1","email":"x","refreshToken":"r","expiresIn":"3600","localId":"u1"})";
  struct Case {
    const char* what;
    ScriptedReply sign_up, removal;
    bool owner_signed_up;
    CheckFinding::Level level;
    bool open;
    std::vector<std::string> says, never_says;
    std::size_t requests;
  };
  const std::string open_text = "Anyone can create an account in this project (Email/Password sign-up is open) and "
                                "use its free quota: ";
  const std::vector<Case> cases = {
      {"open, the owner's account made", {200, made}, {200, R"({"kind":"identitytoolkit#DeleteAccountResponse"})"}, true,
       CheckFinding::Warning, true, {open_text + kCloseSignUpSteps}, {"once your own account exists", "could not be removed"}, 2},
      {"open, before the owner's account", {200, made}, {200, "{}"}, false, CheckFinding::Warning, true,
       {open_text + "once your own account exists, " + kCloseSignUpSteps}, {"could not be removed"}, 2},
      {"open, the test account stays", {200, made}, {400, identity_error("TOKEN_EXPIRED")}, true, CheckFinding::Warning,
       true, {open_text, "could not be removed (TOKEN_EXPIRED): delete it under Build → Authentication → Users",
              "setup-signup-check-"}, {}, 2},
      {"closed in the console", {400, identity_error("ADMIN_ONLY_OPERATION")}, {}, true, CheckFinding::Passed, false,
       {"sign-up is closed to strangers"}, {}, 1},
      {"too many attempts", {400, identity_error("TOO_MANY_ATTEMPTS_TRY_LATER")}, {}, true, CheckFinding::Warning,
       false, {"Could not find out whether strangers can create accounts in this project (TOO_MANY_ATTEMPTS_TRY_LATER)"},
       {}, 1},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const ReceivedRequest& r) {
      return r.target.find("accounts:signUp") != std::string::npos ? c.sign_up : c.removal;
    });
    ::setenv("FIREBASE_AUTH_EMULATOR_HOST", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    const auto f = *run_task<CheckFinding>([&] { return check_sign_up("secret-key", c.owner_signed_up); });
    EXPECT_EQ(f.level, c.level) << c.what << ": " << f.text;
    EXPECT_EQ(f.sign_up_open, c.open) << c.what;
    for (const auto& part : c.says) EXPECT_NE(f.text.find(part), std::string::npos) << c.what << ": " << f.text;
    for (const auto& part : c.never_says) EXPECT_EQ(f.text.find(part), std::string::npos) << c.what << ": " << f.text;
    EXPECT_EQ(f.text.find("secret-key"), std::string::npos) << f.text;
    // A sign-up with a throw-away address; when it made an account, that account's deletion.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests) << c.what;
    EXPECT_EQ(requests[0].target, "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=secret-key");
    const auto sent = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(sent["email"].get<std::string>().rfind("setup-signup-check-", 0), 0u) << sent;
    EXPECT_TRUE(sent["email"].get<std::string>().ends_with("@farwick.invalid")) << sent;
    if (c.requests == 2) {
      EXPECT_EQ(requests[1].target, "/identitytoolkit.googleapis.com/v1/accounts:delete?key=secret-key");
      EXPECT_EQ(nlohmann::json::parse(requests[1].body), nlohmann::json({{"idToken", "probe-token-1"}}));
    }
  }
  ::setenv("FIREBASE_AUTH_EMULATOR_HOST", ("127.0.0.1:" + std::to_string(closed_loopback_port())).c_str(), 1);
  const auto off = *run_task<CheckFinding>([&] { return check_sign_up("secret-key", true); });
  EXPECT_EQ(off.level, CheckFinding::Warning) << off.text;
  EXPECT_NE(off.text.find("Could not find out whether strangers can create accounts"), std::string::npos) << off.text;
}

}  // namespace
}  // namespace farwick
