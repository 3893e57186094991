// The dispatcher: names, argument checks, and the settings commands behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "account/account_commands.hpp"
#include "lib/command_table.hpp"
#include "state/config_store.hpp"
#include "state/relay_options.hpp"
#include "state/session_store.hpp"
#include "support/local_services.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_http_server.hpp"

namespace farwick {
namespace {

// Runs commands by name through a CommandTable over a fresh AppState and sandbox for each test,
// then checks the JSON answer, the state and the files in the settings folder. Tests mostly go
// through call(), which waits for the command to finish, so each step sees what the one before it
// left behind. Some tests also set or read the shared state directly, as the table works on that
// same object. Others put a plain file or a filled folder where a settings file belongs, to make a
// write or removal fail.
class Dispatch : public ::testing::Test {
 protected:
  // The order of these members matters: the table's initializer uses state, the pool's executor
  // and quit_status, so all three must be declared before it. Destruction runs the other way, so
  // the table goes first and the sandbox last.
  testing::Sandbox box;
  asio::thread_pool pool{2};
  SharedState state = std::make_shared<AppState>(AppConfig{"/w", "/c", "key", "http://db"});
  // Starts at a value no test expects, so a quit callback that never ran cannot pass for one that
  // ran with 0.
  int quit_status = -1;
  CommandTable table{CommandContext{state, pool.get_executor(), [this](int s) { quit_status = s; }, {}}};

  // Blocks until the command's coroutine has ended. A run that gives no value becomes an ordinary
  // failed outcome with the text "timeout", so a test that expects a failure should check the
  // message or kind too: ok() alone is false in both cases.
  CommandOutcome call(std::string name, Json args = Json::object()) {
    return testing::run_task<CommandOutcome>([&] { return table.invoke(name, args); }).value_or(Error{"timeout"});
  }
  // This body runs before any member is destroyed. Without the stop and join, a pool thread could
  // still be inside a command while the table, which is destroyed first, is already gone.
  ~Dispatch() override {
    pool.stop();
    pool.join();
  }
};

TEST_F(Dispatch, HasExactlyItsCommands) {
  std::vector<std::string> names = table.names();
  // The order of names() is left open, so both sides are compared sorted. A new command has to go
  // into the list below at its alphabetical place ("get_service_setup" before "get_status"), and a
  // missing, extra or doubled name fails the test.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"add_project", "cancel_pairing", "check_for_updates", "choose_folder",
                                             "detect_claude", "get_config", "get_encryption", "get_pairing",
                                             "get_phone_link", "get_progress", "get_relay_options",
                                             "get_service_setup", "get_status", "join_with_code", "list_projects",
                                             "login", "logout",
                                             "parse_service_config", "quit_app", "register", "remove_project",
                                             "restore_session", "save_config", "set_context", "set_permissions",
                                             "set_up_service", "start_daemon", "start_pairing", "stop_daemon",
                                             "turn_encryption_on"}));
}

// The control page's project list: what the page adds is what it lists, a folder that is not there
// is refused as an error, and a removed one is gone.
TEST_F(Dispatch, ProjectsAreAddedListedAndRemoved) {
  EXPECT_EQ(call("list_projects").value(), Json::array());
  const auto repo = box.home() / "repo-a";
  std::filesystem::create_directories(repo);
  // An empty name means the folder's own last part is taken, here "repo-a". The answer is the
  // whole list after the change, which is why it can be compared with list_projects below.
  auto added = call("add_project", Json{{"path", repo.string()}, {"name", ""}});
  ASSERT_TRUE(added.ok()) << added.error();
  ASSERT_EQ(added.value().size(), 1u);
  EXPECT_EQ(added.value()[0]["name"], "repo-a");
  EXPECT_EQ(added.value()[0]["path"], repo.string());
  EXPECT_EQ(call("list_projects").value(), added.value());
  EXPECT_FALSE(call("add_project", Json{{"path", (box.home() / "missing").string()}, {"name", ""}}).ok());
  EXPECT_EQ(call("remove_project", Json{{"name", "repo-a"}}).value(), Json::array());
  // The name is already gone, so removing it again must be an error and not an empty success.
  EXPECT_FALSE(call("remove_project", Json{{"name", "repo-a"}}).ok());
}

// The control page's context checkbox: relay.json's other switches are kept, and only "true" or
// "false" is taken.
TEST_F(Dispatch, ContextSwitchWritesRelayJsonAndKeepsTheRest) {
  // There is no relay.json yet, so these are the defaults.
  EXPECT_EQ(call("get_relay_options").value(), (Json{{"context", true}, {"forcePolling", false}, {"permissions", "skip"}}));
  const auto relay_file = box.settings() / "relay.json";
  std::filesystem::create_directories(box.settings());
  { std::ofstream(relay_file) << R"({"forcePolling": true, "autoUpdate": false})"; }
  for (const char* bad : {"yes", "", "TRUE", "1"}) {
    auto r = call("set_context", Json{{"enabled", bad}});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("set_context"), std::string::npos) << r.error();
  }
  // The switch travels as text, not as a JSON boolean. The next check shows forcePolling still
  // true, so neither the refused values nor this write lost it.
  ASSERT_TRUE(call("set_context", Json{{"enabled", "false"}}).ok());
  EXPECT_EQ(call("get_relay_options").value(), (Json{{"context", false}, {"forcePolling", true}, {"permissions", "skip"}}));
  // The file was first made by a plain ofstream with whatever mode the umask gave. After the
  // command it must be 0600, so a rewrite has to set the mode and not keep the old one.
  EXPECT_EQ(std::filesystem::status(relay_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(call("set_context", Json{{"enabled", "true"}}).ok());
  EXPECT_EQ(call("get_relay_options").value(), (Json{{"context", true}, {"forcePolling", true}, {"permissions", "skip"}}));
  // autoUpdate is not part of what get_relay_options answers, so it is read from the file through
  // the loader.
  EXPECT_FALSE(load_relay_options(box.settings()).auto_update) << "a hand-set autoUpdate was lost";

  // A folder where the file goes: the failure is an error, not a quiet success.
  std::filesystem::remove(relay_file);
  // The inner folder makes relay.json a non-empty directory, which a plain remove cannot clear
  // away and a file cannot be renamed over.
  std::filesystem::create_directories(relay_file / "inside");
  auto r = call("set_context", Json{{"enabled", "false"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("relay.json"), std::string::npos) << r.error();
}

// The control page's approval mode: relay.json's "permissions" and nothing else changes, and it
// goes back to skip as well as to ask.
TEST_F(Dispatch, PermissionsChoiceWritesRelayJsonAndKeepsTheRest) {
  const auto relay_file = box.settings() / "relay.json";
  std::filesystem::create_directories(box.settings());
  const Json others = {{"projects", {{{"id", "p1"}, {"name", "repo"}, {"path", "/srv/repo"}}}}, {"newerKey", "kept"}};
  Json start = others;
  // The opposite of the default, so a writer that rebuilt the file from defaults would be caught
  // by the context check in the loop. The timeout below serves the same purpose.
  start["context"] = false;
  start["approvalTimeout"] = 30;
  { std::ofstream(relay_file) << start.dump(); }
  for (const char* bad : {"Ask", "", "allow", "ask ", "plan"}) {
    auto r = call("set_permissions", Json{{"mode", bad}});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("set_permissions"), std::string::npos) << r.error();
  }
  // Each mode follows a different one, and "ask" comes up twice, so every step is a real change
  // and the last one returns to a mode used before.
  for (const char* mode : {"ask", "skip", "accept-edits", "ask"}) {
    SCOPED_TRACE(mode);
    auto r = call("set_permissions", Json{{"mode", mode}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), mode);
    EXPECT_EQ(call("get_relay_options").value()["permissions"], mode);
    const RelayOptions options = load_relay_options(box.settings());
    EXPECT_EQ(options.mode_limit, parse_mode_word(mode));
    EXPECT_FALSE(options.context);
    EXPECT_EQ(options.approval_timeout, std::chrono::seconds(30));
    std::ifstream in(relay_file);
    const Json written = Json::parse(in);
    // A missing "permissions" key counts as "skip", so the writer may either store the default or
    // leave the key out.
    EXPECT_EQ(written.value("permissions", "skip"), mode);
    // Compared in the raw JSON, since the typed options would not show a lost or altered key that
    // they do not carry.
    for (const auto& [key, value] : others.items()) EXPECT_EQ(written[key], value) << key;
  }
  std::filesystem::remove(relay_file);
  std::filesystem::create_directories(relay_file / "inside");
  auto r = call("set_permissions", Json{{"mode", "skip"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not save " + relay_file.string() + ": Is a directory");
}

// "Add folder…": the front end's chooser is asked on the runtime and answers later from a thread of
// its own (here, this one); without a chooser, a clear error.
TEST_F(Dispatch, ChooseFolderAsksTheFrontEndsChooser) {
  // The fixture builds the context with an empty chooser, so this has to run before one is
  // installed below.
  auto none = call("choose_folder");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "There is no folder chooser without the desktop: add a folder with `farwick projects add PATH`.");

  using Answer = std::function<void(std::optional<std::string>)>;
  // The chooser runs on a pool thread while the test thread polls the list, so both sides take
  // this lock.
  std::mutex asked_mutex;
  std::vector<std::pair<std::string, Answer>> asked;  // title, answer: one per question
  // Only stores the question and returns. The command stays suspended until the test calls the
  // stored function, as with a real dialog.
  table.context().choose_folder = [&](const std::string& title, Answer done) {
    std::lock_guard lock(asked_mutex);
    asked.emplace_back(title, std::move(done));
  };
  // Starts the command; returns its outcome's future and the chooser's answer function.
  std::deque<asio::cancellation_signal> cancels;  // one per command, kept while it may run
  // The argument is the index the new command's question will have in asked: for question 0 it
  // waits until the list holds one entry, for question 1 until it holds two. Callers must
  // therefore count up by one per call. The signals sit in a deque because adding to its end
  // leaves references to earlier elements valid, and running commands still hold slots of theirs.
  auto ask = [&](std::size_t question) {
    // Shared between this function and the coroutine, so the promise lives until the later of the
    // two is done with it.
    auto got = std::make_shared<std::promise<CommandOutcome>>();
    auto& cancel = cancels.emplace_back();
    asio::co_spawn(pool, [&, got]() -> Task<> { got->set_value(co_await table.invoke("choose_folder", Json::object())); },
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    Answer answer;
    EXPECT_TRUE(testing::wait_for([&] {
      std::lock_guard lock(asked_mutex);
      if (asked.size() <= question) return false;
      EXPECT_EQ(asked[question].first, "Add a project folder");
      answer = asked[question].second;
      return true;
    }));
    return std::make_pair(got->get_future(), answer);
  };

  std::size_t question = 0;
  // First a chosen path, which comes back as a string, then no choice, which comes back as null
  // and still counts as success.
  for (const std::optional<std::string>& chosen : {std::optional<std::string>("/srv/repo"), std::optional<std::string>()}) {
    auto [outcome, answer] = ask(question++);
    // Empty if the question never arrived in time; calling it then would throw.
    ASSERT_TRUE(answer);
    answer(chosen);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = outcome.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), chosen ? Json(*chosen) : Json(nullptr));
  }

  // A wait that is cancelled ends with nothing; the chooser's late answer is dropped.
  auto [outcome, late] = ask(question++);
  ASSERT_TRUE(late);
  // back() is the signal of the third command, as ask() adds one per call. The type is terminal
  // because that is the one a spawned asio coroutine reacts to by default.
  asio::post(pool, [&] { cancels.back().emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(outcome.get().value(), nullptr);
  // The command has already ended, so this call must do nothing; the test passes if it returns
  // normally.
  late("/too/late");
}

TEST_F(Dispatch, ProgressIsNullBetweenRuns) {
  EXPECT_TRUE(call("get_progress").value().is_null());
  // Written straight into the state the table reads, in place of a running task. The answer then
  // shows the field names the page gets: "step" and "lastLine".
  testing::run_void_task([&]() -> Task<> {
    RunProgress now{"Running: npm test", "12 passed"};
    co_await state->progress.set(std::move(now));
  });
  EXPECT_EQ(call("get_progress").value(), (Json{{"step", "Running: npm test"}, {"lastLine", "12 passed"}}));
}

TEST_F(Dispatch, RejectsUnknownNamesByteForByte) {
  for (const char* name : {"Login", "LOGIN", "login ", "", "get-config", "nope"}) {
    // The arguments would suit a login, so only the name can be the reason for the refusal.
    auto r = call(name, Json{{"email", "a"}, {"password", "b"}});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_NE(r.error().find("not found"), std::string::npos) << r.error();
  }
  // Nothing changed.
  EXPECT_EQ(call("get_status").value(), "disconnected");
}

TEST_F(Dispatch, ArgumentChecksNameArgumentAndCommand) {
  struct Case {
    Json args;
    std::string needle;
  };
  // Each needle is the argument that must be named. A number or null counts as wrong just like a
  // missing key. With both keys misspelt, workingDir is the one expected in the message. An array
  // has no keys at all, so there only the command's name is looked for.
  const Case cases[] = {
      {Json{{"workingDir", "/new"}}, "claudePath"},
      {Json{{"claudePath", "/new"}}, "workingDir"},
      {Json{{"workingDir", "/new"}, {"claudePath", 5}}, "claudePath"},
      {Json{{"workingDir", nullptr}, {"claudePath", "/x"}}, "workingDir"},
      {Json{{"working_dir", "/new"}, {"claude_path", "/x"}}, "workingDir"},  // keys are case-exact
      {Json::array({"/new", "/x"}), "save_config"},
  };
  for (const auto& c : cases) {
    auto r = call("save_config", c.args);
    ASSERT_FALSE(r.ok()) << c.args.dump();
    EXPECT_NE(r.error().find(c.needle), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("save_config"), std::string::npos) << r.error();
  }
  // The settings stayed as they were, in memory and on disk.
  EXPECT_EQ(call("get_config").value().dump(),
            R"({"working_dir":"/w","claude_path":"/c","firebase_api_key":"key","firebase_db_url":"http://db",)"
            R"("claude_path_exists":false})");
  EXPECT_FALSE(std::filesystem::exists(box.settings() / "config.json"));
}

// The page's set-up form: not set up, a pasted snippet taken apart, a refusal, then a good set
// that is in force at once and gives the phone's link.
TEST_F(Dispatch, ServiceSetupFromThePage) {
  auto setup = call("get_service_setup");
  ASSERT_TRUE(setup.ok());
  EXPECT_EQ(setup.value()["ready"], false);
  EXPECT_NE(setup.value()["problem"].get<std::string>().find("must start with https://"), std::string::npos);
  EXPECT_FALSE(call("get_phone_link").ok());

  testing::DbStandin db;
  auto parsed = call("parse_service_config",
                     Json{{"text", "const firebaseConfig = {\n  apiKey: \"k-1\",\n  databaseURL: \"" + db.url() +
                                       "\",\n  projectId: \"proj\"\n};"}});
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value(), (Json{{"apiKey", "k-1"}, {"databaseUrl", db.url()}, {"webappUrl", "https://proj.web.app/"}}));
  EXPECT_FALSE(call("parse_service_config", Json{{"text", "nothing here"}}).ok());

  std::string answer = R"({"error":{"code":400,"message":"PASSWORD_LOGIN_DISABLED","errors":[]}})";
  // Sign-up closed in the console, until the test opens it.
  std::atomic<bool> sign_up_open{false};
  // Replies by the called method: sign-up depends on sign_up_open, delete succeeds, and anything
  // else gets the current text of answer. Both are captured by reference, so the test changes the
  // service's behaviour between two commands without a new server.
  testing::ScriptedHttpServer identity([&](const testing::ReceivedRequest& r) {
    if (r.target.find("accounts:signUp") != std::string::npos) {
      return sign_up_open ? testing::ScriptedReply{200, R"({"idToken":"t","email":"e","refreshToken":"r","localId":"l"})"}
                          : testing::ScriptedReply{400, R"({"error":{"code":400,"message":"ADMIN_ONLY_OPERATION"}})"};
    }
    if (r.target.find("accounts:delete") != std::string::npos) return testing::ScriptedReply{200, "{}"};
    return testing::ScriptedReply{400, answer};
  });
  ::setenv("FIREBASE_AUTH_EMULATOR_HOST", ("127.0.0.1:" + std::to_string(identity.port())).c_str(), 1);
  // The parser's answer is passed on unchanged, so its keys must stay the ones set_up_service
  // takes.
  Json form = parsed.value();
  auto refused = call("set_up_service", form);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.kind(), ErrorKind::Refused);
  EXPECT_NE(refused.error().find("Email/Password sign-in is not enabled"), std::string::npos) << refused.error();
  // A refused set leaves no trace: no file is written and the old settings stay in force.
  EXPECT_FALSE(std::filesystem::exists(box.settings() / "config.json"));
  EXPECT_EQ(call("get_service_setup").value()["ready"], false);

  // An unknown account is a good sign here: the service looked the address up, so password sign-in
  // is on and the set is accepted.
  answer = R"({"error":{"code":400,"message":"EMAIL_NOT_FOUND","errors":[]}})";
  auto saved = call("set_up_service", form);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value()["warnings"], Json::array());
  EXPECT_EQ(saved.value()["signUpOpen"], false);
  // Open sign-up: saved, with the finding the page shows.
  sign_up_open = true;
  // The same form again, with only the sign-up reply changed. An open sign-up is a warning and
  // must not stop the save.
  auto open = call("set_up_service", form);
  ::unsetenv("FIREBASE_AUTH_EMULATOR_HOST");
  ASSERT_TRUE(open.ok()) << open.error();
  EXPECT_EQ(open.value()["signUpOpen"], true);
  ASSERT_EQ(open.value()["warnings"].size(), 1u) << open.value();
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The same form is used for the link and the SVG below.
  EXPECT_EQ(open.value()["warnings"][0].get<std::string>().rfind("Anyone can create an account in this project", 0), 0u)
      << open.value();
  // The working folder and CLI path are still those the fixture started with; only the service's
  // fields were replaced.
  EXPECT_EQ(box.read(box.settings() / "config.json"), config_file_text({"/w", "/c", "k-1", db.url(), "https://proj.web.app/"}));
  EXPECT_EQ(call("get_service_setup").value()["ready"], true);
  EXPECT_EQ(call("get_config").value()["firebase_api_key"], "k-1");
  auto link = call("get_phone_link");
  ASSERT_TRUE(link.ok()) << link.error();
  EXPECT_EQ(link.value()["link"].get<std::string>().rfind("https://proj.web.app/#/connect?apiKey=k-1&databaseURL=", 0), 0u);
  EXPECT_EQ(link.value()["qrSvg"].get<std::string>().rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
}

TEST_F(Dispatch, SaveConfigStoresExactlyAndWrites) {
  // Spaces are kept, an empty path is a value and not a missing argument, and an unknown key is
  // ignored.
  auto r = call("save_config", Json{{"workingDir", " /a b "}, {"claudePath", ""}, {"extra", 1}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(call("get_config").value().dump(),
            R"({"working_dir":" /a b ","claude_path":"","firebase_api_key":"key","firebase_db_url":"http://db",)"
            R"("claude_path_exists":false})");
  EXPECT_EQ(box.read(box.settings() / "config.json"), config_file_text({" /a b ", "", "key", "http://db"}));
}

TEST_F(Dispatch, SaveConfigAnswersTheFileAndReasonWhenItCannotBeWritten) {
  // A plain file where the parent of the settings folder belongs, so the folder cannot be made and
  // the system's reason is "Not a directory".
  box.write(box.home() / ".config", "not a folder");
  auto r = call("save_config", Json{{"workingDir", "/n"}, {"claudePath", "/p"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.kind(), ErrorKind::Io);
  EXPECT_EQ(r.error(), "Could not save " + (box.settings() / "config.json").string() + ": Not a directory");
  // In force for this run all the same: the page shows what the relay uses.
  EXPECT_EQ(call("get_config").value()["working_dir"], "/n");
}

TEST_F(Dispatch, LogoutAnswersTheFileAndReasonButStillSignsOut) {
  testing::run_void_task([&]() -> Task<> {
    co_await state->id_token.set("t");
    co_await state->uid.set("u");
    co_await state->email.set("e@x");
    co_await state->refresh_token.set("r");
    co_await state->daemon_running.set(true);
  });
  const auto session = box.settings() / "session.json";
  std::filesystem::create_directories(session / "inside");  // cannot be removed as a file
  auto r = call("logout");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.kind(), ErrorKind::Io);
  EXPECT_EQ(r.error(), "Could not remove " + session.string() + ": Is a directory");
  // The status alone would not show a half-done logout, since without an ID token it is
  // "disconnected" anyway. The refresh token and the switch are therefore checked on their own.
  EXPECT_EQ(call("get_status").value(), "disconnected");
  testing::run_void_task([&]() -> Task<> {
    EXPECT_FALSE(co_await state->id_token.get());
    EXPECT_FALSE(co_await state->refresh_token.get());
    EXPECT_FALSE(co_await state->daemon_running.get());
  });
  // Once the way is clear it succeeds, and a second time too (nothing left to remove).
  std::filesystem::remove_all(session);
  ASSERT_TRUE(save_session_to_disk({"e@x", "u", "r"}));
  EXPECT_EQ(call("logout").value(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(session));
  EXPECT_EQ(call("logout").value(), nullptr);
}

TEST_F(Dispatch, FailedSessionWriteAtSignInIsLoggedOnce) {
  box.write(box.home() / ".config", "not a folder");
  testing::StdoutCapture out;
  testing::run_void_task([&]() -> Task<> { co_await save_auth_state(*state, "id", "u", "e@x", "r"); });
  const std::string log = out.text();
  // The whole captured output is compared, so a second line or a repeated message fails the test.
  EXPECT_EQ(log, "[auth] Could not save " + (box.settings() / "session.json").string() +
                     ": Not a directory; the sign-in holds for this run only\n");
  // The sign-in is complete in memory; it is not "connected" because nothing here turned the
  // daemon switch on.
  EXPECT_EQ(call("get_status").value(), "authenticated");  // signed in for this run
}

// Whether the saved CLI path names a file: the page detects at load only when it does not.
TEST_F(Dispatch, GetConfigSaysWhetherTheCliPathExists) {
  const auto file = box.root() / "my-claude";
  box.write(file, "#!/bin/sh\n", 0755);
  std::filesystem::create_symlink(file, box.root() / "link-to-claude");
  std::filesystem::create_directories(box.root() / "a-folder");
  // A link counts as the file it leads to, while a folder does not count. The last path goes
  // through a regular file, which the system reports as an error other than "not found"; the
  // answer must still be a plain false.
  const std::pair<std::string, bool> cases[] = {
      {file.string(), true},
      {(box.root() / "link-to-claude").string(), true},
      {"", false},
      {(box.root() / "gone").string(), false},
      {(box.root() / "a-folder").string(), false},
      {file.string() + "/below-a-file", false},
  };
  for (const auto& [path, exists] : cases) {
    ASSERT_TRUE(call("save_config", Json{{"workingDir", "/w"}, {"claudePath", path}}).ok()) << path;
    auto config = call("get_config").value();
    EXPECT_EQ(config["claude_path"], path);
    EXPECT_EQ(config["claude_path_exists"], exists) << path;
  }
}

TEST_F(Dispatch, CommandsWithoutArgumentsAcceptNullOrEmpty) {
  // nullptr becomes a JSON null, which must be taken like an empty object when a command needs no
  // arguments.
  EXPECT_TRUE(call("get_status", nullptr).ok());
  EXPECT_TRUE(call("get_status", Json::object()).ok());
  EXPECT_TRUE(call("start_daemon", Json{{"ignored", 1}}).ok());
}

TEST_F(Dispatch, StatusFollowsSwitchAndSignIn) {
  EXPECT_EQ(call("start_daemon").value(), nullptr);
  EXPECT_EQ(call("get_status").value(), "disconnected");  // signed out, whatever the switch says
  testing::run_void_task([&]() -> Task<> { co_await state->id_token.set("t"); });
  // Both conditions now hold. With the token but the switch off it is "authenticated", and without
  // the token it is "disconnected" in either position.
  EXPECT_EQ(call("get_status").value(), "connected");
  EXPECT_EQ(call("stop_daemon").value(), nullptr);
  // Stopping what is already stopped succeeds, so the page may send it twice.
  EXPECT_EQ(call("stop_daemon").value(), nullptr);
  EXPECT_EQ(call("get_status").value(), "authenticated");
}

TEST_F(Dispatch, QuitAppAsksForStatusZero) {
  EXPECT_TRUE(call("quit_app").ok());
  // Read as soon as the command has answered, so the callback has to run before that and not some
  // time later.
  EXPECT_EQ(quit_status, 0);
}

TEST_F(Dispatch, CallReturnsAtOnceAndDeliversLater) {
  std::promise<CommandOutcome> got;
  table.call("get_config", Json::object(), [&](CommandOutcome o) { got.set_value(std::move(o)); });
  // The future may be taken after the call: a promise keeps a value set earlier, so an answer that
  // arrives first is not lost. The wait has a limit, so a lost callback fails the test and does
  // not hang it.
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get().value()["claude_path"], "/c");
}

}  // namespace
}  // namespace farwick
