// `farwick setup`, `farwick phone-link` and the headless start that waits to be set up: the real
// program against the Authentication emulator and the database stand-in, and against a loopback
// server answering as the identity service does when it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "state/session_store.hpp"
#include "support/local_services.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_http_server.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;

// The status stays -1 unless the program ended by its own exit, so death by a signal cannot pass
// for an exit code.
struct Ran {
  int status = -1;
  std::string output;  // stdout and stderr
};

std::string js_snippet(const std::string& key, const std::string& db) {
  return "// Your web app's Firebase configuration\nconst firebaseConfig = {\n  apiKey: \"" + key +
         "\",\n  authDomain: \"demo-farwick.firebaseapp.com\",\n  databaseURL: \"" + db +
         "\",\n  projectId: \"demo-farwick\",\n  appId: \"1:2:web:3\"\n};\n\n// Initialize Firebase\n";
}

// The two services are shared by the suite while each test gets its own Sandbox, so settings and
// sessions start fresh but accounts made in the emulator stay. Tests that need an account
// therefore take a unique_email().
class SetupCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auth = std::make_unique<AuthEmulator>();
    db = std::make_unique<DbStandin>();
  }
  static void TearDownTestSuite() {
    // Releasing the services here ends them with the suite instead of leaving them to static
    // destruction at process exit.
    db.reset();
    auth.reset();
  }
  static inline std::unique_ptr<AuthEmulator> auth;
  static inline std::unique_ptr<DbStandin> db;

  Sandbox box;
  std::filesystem::path config() const { return box.settings() / "config.json"; }

  // Runs the program once from start to end: `input` becomes its standard input, and the exit code
  // and combined output come back together. The call blocks until the program has ended, so it
  // does not suit a start that keeps running.
  Ran run(std::vector<std::string> args, const std::string& input = {}, std::string auth_host = {}) {
    const auto in_file = box.root() / "stdin.txt";
    const auto out_file = box.root() / "out.txt";
    // Standard input is a plain file, so a prompt beyond the last prepared line meets end of file
    // instead of waiting for a typist. With no `input` the very first read ends.
    box.write(in_file, input);
    // A test may call run() several times; without this, text of an earlier run could satisfy a
    // search meant for this one.
    std::filesystem::remove(out_file);
    // O_CLOEXEC keeps this descriptor itself from leaking through exec; the child gets its input
    // by way of `stdin_fd`.
    const int in = ::open(in_file.c_str(), O_RDONLY | O_CLOEXEC);
    ChildOptions o;
    o.argv = {FARWICK_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // HOME leads the program to the sandbox's settings. An empty `auth_host` means the suite's
    // emulator; the refusal cases pass a scripted server or a closed port instead.
    o.env = {{"HOME", box.home().string()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"FIREBASE_AUTH_EMULATOR_HOST", auth_host.empty() ? auth->host_port() : auth_host}};
    o.log_file = out_file.string();
    o.stdin_fd = in;
    Child child(o);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a timeout the
    // code still goes on to stop the child and close the file. `args` must not be empty, as the
    // message reads its first element.
    EXPECT_TRUE(wait_until([&] { return !child.running(); }, 120s)) << "farwick " << args.at(0) << " did not end";
    auto status = child.stop();
    ::close(in);
    Ran r;
    // stop() gives a raw wait status, which has to be unpacked: an exit with 1 is stored as 256 on
    // Linux, and WEXITSTATUS makes it 1 again.
    r.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    r.output = box.read(out_file).value_or("");
    return r;
  }
  unsigned mode(const std::filesystem::path& p) {
    // Zeroed first, so a file that cannot be examined gives mode 0 and fails the comparison with
    // 0600.
    struct stat st{};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 0777;
  }
};

TEST_F(SetupCommand, SavesAGoodSetOwnerOnlyKeepingTheOtherSettings) {
  // The two empty Firebase values have to be replaced in place, while the two paths have to
  // survive unchanged.
  box.write(config(),
            R"({"working_dir": "/my/work", "claude_path": "/my/claude", "firebase_api_key": "", "firebase_db_url": ""})");
  // The address is given with a trailing slash; the saved one is expected without it.
  box.write(box.root() / "firebase.js", js_snippet(AuthEmulator::kApiKey, db->url() + "/"));
  auto r = run({"setup", "--from", (box.root() / "firebase.js").string()});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("ok: Firebase Authentication accepts the Web API key"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Next: `farwick login`"), std::string::npos) << r.output;
  // Comparing the whole text pins the key order, the indentation and the missing final newline,
  // and would also show a setting added or lost.
  EXPECT_EQ(box.read(config()), "{\n  \"working_dir\": \"/my/work\",\n  \"claude_path\": \"/my/claude\",\n"
                                "  \"firebase_api_key\": \"fake-api-key\",\n  \"firebase_db_url\": \"" +
                                    db->url() + "\",\n  \"webapp_url\": \"https://demo-farwick.web.app/\"\n}");
  EXPECT_EQ(mode(config()), 0600u);

  // JSON on standard input; the saved settings then pass --check.
  r = run({"setup", "--from", "-"},
          R"({"apiKey": "other-key", "databaseURL": ")" + db->url() + R"(", "projectId": "p2"})");
  // The emulator takes any key, so `other-key` passes here; a refused key needs the scripted
  // server of the next test.
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(box.read(config()).value_or("").find("\"firebase_api_key\": \"other-key\""), std::string::npos);
  // Checked again because this save replaced an existing file, where the first one also had to
  // tighten whatever mode the test's own write had left.
  EXPECT_EQ(mode(config()), 0600u);
  // Takes no snippet: what is tested is what the run before saved.
  r = run({"setup", "--check"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("ok: The Realtime Database answers"), std::string::npos) << r.output;
}

TEST_F(SetupCommand, RefusalsSayWhatToDoAndWriteNothing) {
  // Written on one line, unlike the program's own indented form, so even a rewrite with the same
  // values would show up in the comparison.
  const std::string before =
      R"({"working_dir": "/w", "claude_path": "/c", "firebase_api_key": "old", "firebase_db_url": "https://old.example"})";
  // Answers every request alike, whatever its path. Both scripted refusals use status 400, so the
  // program has to tell them apart by the message in the body.
  ScriptedHttpServer bad_key([](const ReceivedRequest&) {
    return ScriptedReply{400, R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","errors":[{"message":"API key not valid. Please pass a valid API key.","domain":"global","reason":"badRequest"}],"status":"INVALID_ARGUMENT"}})"};
  });
  ScriptedHttpServer sign_in_off([](const ReceivedRequest&) {
    return ScriptedReply{400, R"({"error":{"code":400,"message":"PASSWORD_LOGIN_DISABLED","errors":[{"message":"PASSWORD_LOGIN_DISABLED","domain":"global","reason":"invalid"}]}})"};
  });
  // A server that does answer, but with a web page: this must be reported differently from a
  // server that cannot be reached.
  ScriptedHttpServer web_site([](const ReceivedRequest&) { return ScriptedReply{404, "<h1>Not Found</h1>", "text/html"}; });
  // Nothing listens on this port, so the connection is refused at once and the case does not have
  // to sit out a timeout.
  const std::string nothing_there = "127.0.0.1:" + std::to_string(closed_loopback_port());
  struct Case {
    const char* what;
    std::string db_url;
    std::string auth_host;  // "" : the emulator
    std::string says;
  };
  const std::vector<Case> cases = {
      {"bad key", db->url(), "127.0.0.1:" + std::to_string(bad_key.port()),
       "problem: Firebase Authentication does not accept this Web API key (API key not valid): copy it again from "
       "the Firebase console, Project settings → General → Web API key"},
      {"sign-in off", db->url(), "127.0.0.1:" + std::to_string(sign_in_off.port()),
       "problem: Email/Password sign-in is not enabled for this project: in the Firebase console open Build → "
       "Authentication → Sign-in method, choose Email/Password, switch it on and save"},
      {"not a database", web_site.url(), "",
       "problem: " + web_site.url() + " does not answer as a Firebase Realtime Database (404 Not Found)"},
      {"no network", "http://" + nothing_there, nothing_there,
       "problem: Firebase Authentication cannot be reached (error sending request for url (http://" + nothing_there +
           "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword)): check this computer's network "
           "connection and try again"},
      {"not https", "http://db.example.com", "", "problem: The database address must start with https://"},
  };
  for (const auto& c : cases) {
    // Put back before every case, so that a case which wrongly saves something does not make the
    // following ones fail too.
    box.write(config(), before);
    // The key is a made-up text that no expected message contains, which lets the search for it
    // below show whether the program prints keys.
    auto r = run({"setup", "--from", "-"}, js_snippet("a-key", c.db_url), c.auth_host);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.what << "\n" << r.output;
    EXPECT_NE(r.output.find("Nothing was saved"), std::string::npos) << c.what << "\n" << r.output;
    // read() gives an optional, so a deleted file fails here as well as a changed one.
    EXPECT_EQ(box.read(config()), before) << c.what;
    EXPECT_EQ(r.output.find("a-key"), std::string::npos) << c.what << ": the key shown\n" << r.output;
  }
  // A snippet without the configuration.
  box.write(config(), before);
  // Real Firebase code, but with no configuration object in it.
  auto r = run({"setup", "--from", "-"}, "import { initializeApp } from \"firebase/app\";\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("No Firebase web configuration found"), std::string::npos) << r.output;
  EXPECT_EQ(box.read(config()), before);
  // --check names the fault in the saved settings.
  box.write(config(), R"({"working_dir": "/w", "claude_path": "/c", "firebase_api_key": "k", "firebase_db_url": ")" +
                          web_site.url() + "\"}");
  // The same finding as in the table above, reached this time from config.json and not from a
  // snippet.
  r = run({"setup", "--check"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("does not answer as a Firebase Realtime Database"), std::string::npos) << r.output;
}

TEST_F(SetupCommand, OpenRulesAreAWarningAndTheSettingsAreSaved) {
  DbStandin open_db({.open = true});
  auto r = run({"setup", "--from", "-"}, js_snippet(AuthEmulator::kApiKey, open_db.url()));
  // A warning leaves the exit status at 0, unlike the problems above, which give 1.
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("warning: Your database rules let anyone read and write: deploy database.rules.json"),
            std::string::npos)
      << r.output;
  EXPECT_NE(box.read(config()).value_or("").find(open_db.url()), std::string::npos);
}

// The emulator, as a new project, lets anyone create an account.
TEST_F(SetupCommand, OpenSignUpIsReportedAndItsTestAccountsAreGone) {
  // The advice comes in two forms built from these parts: `open` + "once your own account exists,
  // " + `steps` with no session, and `open` + `steps` with one. The two searches below tell them
  // apart.
  const std::string open = "warning: Anyone can create an account in this project (Email/Password sign-up is open) "
                           "and use its free quota: ";
  const std::string steps = "in the Firebase console open Build → Authentication → Settings → User actions, untick "
                            "Enable create (sign-up) and press Save";
  // Before the owner's account exists: close it once that is made. Saved all the same.
  auto r = run({"setup", "--from", "-"}, js_snippet(AuthEmulator::kApiKey, db->url()));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(open + "once your own account exists, " + steps + "\n"), std::string::npos) << r.output;
  // Signed in here: how to close it, now.
  const std::string email = unique_email("signup-owner");
  auth->create_account(email, "owner-pw");
  // Runs in the test process but lands in the sandbox, because the sandbox's HOME holds for this
  // process too. The saved session is what makes the next check count as signed in.
  ASSERT_TRUE(save_session_to_disk({email, "u", auth->sign_in(email, "owner-pw").refresh_token}));
  r = run({"setup", "--check"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(open + steps + "\n"), std::string::npos) << r.output;

  // Every throw-away account was deleted again (other tests' checks may be under way on a shared
  // emulator: theirs go within moments too). The owner's is listed, so the listing works.
  const std::string list = auth->url() + "/identitytoolkit.googleapis.com/v1/projects/" + AuthEmulator::kProjectId +
                           "/accounts:batchGet?maxResults=10000";
  // Keeps the last reply, so that a failed wait can show what the emulator listed.
  std::string seen;
  auto probes_left = [&] {
    // `owner` is the emulator's built-in administrator token; listing accounts needs those rights.
    auto reply = http_request("GET", list, {}, {"Authorization: Bearer owner"});
    seen = reply.body;
    // -1 means the listing cannot be relied on, either because it failed or because it lacks the
    // owner's account. It differs from 0, so the wait goes on instead of taking an empty reply for
    // success.
    if (reply.status != 200 || seen.find(email) == std::string::npos) return -1;
    int left = 0;
    for (const auto& user : reply.json().value("users", nlohmann::json::array())) {
      // rfind with position 0 matches at the start only, and the comparison adds 1 or 0: the
      // owner's `signup-owner` address adds 0.
      left += user.value("email", "").rfind("setup-signup-check-", 0) == 0;
    }
    return left;
  };
  EXPECT_TRUE(wait_until([&] { return probes_left() == 0; }, 30s)) << seen;
}

TEST_F(SetupCommand, TheDialogueTakesAPastedSnippetAndSignsIn) {
  const std::string email = unique_email("setup");
  // A pasted snippet (blank lines in it, up to its closing brace: on a pipe nothing is dropped
  // after it), Enter for the web app's default, a new account.
  std::string snippet = js_snippet(AuthEmulator::kApiKey, db->url());
  // find() gives the position of the closing brace; 3 more characters take in the brace, the
  // semicolon and the line end, and leave out the comment after them.
  snippet = snippet.substr(0, snippet.find("};") + 3);
  // The snippet already ends its last line, so the next line end is an empty answer: the Enter for
  // the web app address. Then come `y`, the email and the password twice. The order must match the
  // order of the prompts.
  const std::string input = "\n\n" + snippet + "\ny\n" + email + "\nsecret-pw\nsecret-pw\n";
  auto r = run({"setup"}, input);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Web app address [https://demo-farwick.web.app/]"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Created and signed in as " + email), std::string::npos) << r.output;
  // The password was typed twice and must not be echoed either time.
  EXPECT_EQ(r.output.find("secret-pw"), std::string::npos);
  // Reads the session the program wrote, from within the test process.
  auto session = load_session_from_disk();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->email, email);
  // The emulator lets anyone sign up: once the account is made, how to close that.
  EXPECT_NE(r.output.find("Your account exists now: close the project to strangers, who could create accounts too: "
                          "in the Firebase console open Build → Authentication → Settings → User actions, untick "
                          "Enable create (sign-up) and press Save."),
            std::string::npos)
      << r.output;

  // The phone's link, as text and as a QR code.
  r = run({"phone-link"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("https://demo-farwick.web.app/#/connect?apiKey=fake-api-key&databaseURL=http%3A%2F%2F127.0.0.1%3A" +
                          std::to_string(db->port()) + "&authEmulatorHost=127.0.0.1%3A" + std::to_string(auth->port())),
            std::string::npos)
      << r.output;
  // The block character occurs in the drawn code and not in the link, so finding it proves the
  // drawing.
  EXPECT_NE(r.output.find("█"), std::string::npos) << r.output;
}

TEST_F(SetupCommand, PhoneLinkBeforeSetupSaysSo) {
  // The sandbox is new and has no config.json; both commands must then fail and name the command
  // to run.
  auto r = run({"phone-link"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("run `farwick setup` first"), std::string::npos) << r.output;
  r = run({"setup", "--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("Run `farwick setup`"), std::string::npos) << r.output;
}

// The service's start on a fresh install: it waits for `farwick setup`, then for `farwick login`.
TEST_F(SetupCommand, HeadlessStartWaitsToBeSetUp) {
  // run() waits for the program's end, so this test drives a Child itself and changes the files
  // while the program waits.
  ChildOptions o;
  o.argv = {FARWICK_BINARY, "--headless", "--autostart"};
  o.env = {{"HOME", box.home().string()},     {"XDG_CONFIG_HOME", std::nullopt},
           {"DISPLAY", std::nullopt},         {"WAYLAND_DISPLAY", std::nullopt},
           {"FIREBASE_AUTH_EMULATOR_HOST", auth->host_port()}};
  // The progress lines are read from standard output, while the log file collects standard error
  // and is searched separately.
  o.capture_stdout = true;
  o.log_file = (box.root() / "stderr.log").string();
  Child child(o);
  // Skips lines with other prefixes and gives the next one that matches, so asking for "[setup]" a
  // second time waits for a new line. With no such line in 60 seconds the result is empty and the
  // comparison fails.
  const auto line = [&](const std::string& prefix) {
    return child.read_line_until([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, 60s);
  };
  auto waiting = line("[setup]");
  ASSERT_TRUE(waiting);
  EXPECT_NE(waiting->find("The Firebase project is not set up: The Web API key is missing"), std::string::npos);
  EXPECT_NE(waiting->find("Run `farwick setup`; waiting for it"), std::string::npos) << *waiting;
  EXPECT_TRUE(child.running());

  // Writing the file is the only signal the waiting program gets; it has to notice the change
  // without a restart.
  box.write(config(), "{\"working_dir\":\"" + box.root().string() + "\",\"claude_path\":\"/bin/echo\",\"firebase_api_key\":\"" +
                          AuthEmulator::kApiKey + "\",\"firebase_db_url\":\"" + db->url() + "\"}");
  EXPECT_EQ(line("[setup]"), "[setup] Settings found in config.json");
  EXPECT_EQ(line("[autostart]"), "[autostart] No saved session found. Run `farwick login`; waiting for it");
  const std::string email = unique_email("wait");
  auth->create_account(email, "wait-pw");
  // Saving the session is the second trigger. The email must be the one used to sign in, because
  // the restored line repeats it.
  ASSERT_TRUE(save_session_to_disk({email, "u", auth->sign_in(email, "wait-pw").refresh_token}));
  EXPECT_EQ(line("[autostart]"), "[autostart] Session restored for " + email + ", daemon started");
  // The signal waits for this log text, so the exit status 0 belongs to a daemon that had really
  // started.
  ASSERT_TRUE(wait_until([&] { return box.read(box.root() / "stderr.log").value_or("").find("running headless") !=
                                      std::string::npos; }, 60s));
  ::kill(child.pid(), SIGTERM);
  auto status = child.stop(30s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  // Stopped while it waits: exit status 0.
  std::filesystem::remove(config());
  // The same options serve again; with config.json gone the program is back at its first wait,
  // although the session file is still there.
  Child again(o);
  // The line comes once the stop signals are taken.
  ASSERT_TRUE(again.read_line_until([](const std::string& l) { return l.rfind("[setup]", 0) == 0; }, 60s));
  ::kill(again.pid(), SIGTERM);
  status = again.stop(30s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace farwick
