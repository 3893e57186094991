// farwick-remote as a program against the Authentication emulator and the database stand-in on
// loopback, with the real farwick relaying (a small script in place of the claude CLI).
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <regex>

#include "firstrun/program_run.hpp"
#include "state/app_config.hpp"
#include "state/session_store.hpp"
#include "support/relay_suite.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kPassword = "remote-pw";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RemoteClient : public LocalServicesSuite {
 protected:
  // An account of its own per test, so an emulator shared with other suites
  // (FARWICK_TEST_AUTH_EMULATOR) needs no clearing.
  void SetUp() override {
    static int serial = 0;
    email = "remote-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "@example.com";
    db->reset();
    uid = auth->create_account(email, kPassword);
  }
  void TearDown() override { relay.reset(); }

  // What a user of the hosted services would set, pointed at the local ones; never the demo's file.
  Env remote_env() const {
    return {{"HOME", box.home().string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"FARWICK_REMOTE_ENV", ""},
            {"FIREBASE_AUTH_EMULATOR_HOST", auth->host_port()},
            {"FARWICK_REMOTE_API_KEY", AuthEmulator::kApiKey},
            {"FARWICK_REMOTE_DB_URL", db->url()},
            {"FARWICK_REMOTE_EMAIL", email},
            {"FARWICK_REMOTE_PASSWORD", kPassword}};
  }
  ProgramRun remote(const std::vector<std::string>& args, const Env& changes = {}) {
    std::vector<std::string> argv = {FARWICK_REMOTE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Env env = remote_env();
    for (const auto& [k, v] : changes) env[k] = v;
    return run_program(argv, env, box.root() / "remote.err");
  }

  void start_relay(const std::string& cli_body) {
    const auto cli = box.root() / "claude";
    box.write(cli, "#!/bin/sh\n" + cli_body + "\n", 0755);
    std::filesystem::create_directories(box.root() / "work");
    box.write(box.settings() / "config.json",
              config_file_text(AppConfig{(box.root() / "work").string(), cli.string(), AuthEmulator::kApiKey, db->url()}));
    auto s = auth->sign_in(email, kPassword);
    EXPECT_TRUE(save_session_to_disk(SavedSession{email, s.local_id, s.refresh_token}));
    ChildOptions o;
    o.argv = {FARWICK_BINARY, "--headless", "--autostart"};
    o.env = {{"HOME", box.home().string()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"FIREBASE_AUTH_EMULATOR_HOST", auth->host_port()},
             {"FARWICK_HEARTBEAT_INTERVAL_MS", "300"}};
    o.log_file = (box.root() / "farwick.log").string();
    relay = std::make_unique<Child>(o);
  }

  json branch() {
    json data = db->get_data();
    if (!data.is_object() || !data.contains("sessions") || !data["sessions"].contains(uid)) return nullptr;
    return data["sessions"][uid];
  }
  void put_heartbeat(std::int64_t at_ms) {
    db->put_data({{"sessions", {{uid, {{"_heartbeat", {{"hostname", "box"}, {"status", "idle"}, {"lastHeartbeat", at_ms}}}}}}}});
  }
  std::filesystem::path kept_session() const { return box.settings() / "remote-session.json"; }

  Sandbox box;
  std::string email, uid;
  std::unique_ptr<Child> relay;
};

std::string conversation_named_in(const std::string& err) {
  std::smatch m;
  return std::regex_search(err, m, std::regex("conversation (\\S+) \\(continue")) ? m[1].str() : std::string();
}

TEST_F(RemoteClient, SendsPromptsAndPrintsTheRelaysAnswers) {
  start_relay(R"(for last; do :; done; case "$last" in *fail*) echo "boom: $last" >&2; exit 3;; *) printf 'answer to: %s' "$last";; esac)");
  struct Step {
    std::string prompt;
    int exit_code;
    std::string out;
    std::string err;
  };
  // One conversation: the second answer is an error, the third must still pair with its own prompt.
  const std::vector<Step> steps = {
      {"hello there", 0, "answer to: hello there\n", ""},
      {"please fail", 1, "", "the answer is an error: boom: please fail"},
      {"and again", 0, "answer to: and again\n", ""},
  };
  std::string conversation;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.prompt);
    std::vector<std::string> args = {"send", "--timeout", "120"};
    if (!conversation.empty()) args.insert(args.end(), {"--conversation", conversation});
    args.push_back(s.prompt);
    auto run = remote(args);
    EXPECT_EQ(run.exit_code, s.exit_code) << run.err;
    EXPECT_EQ(run.out, s.out);
    EXPECT_TRUE(contains(run.err, s.err)) << run.err;
    if (conversation.empty()) conversation = conversation_named_in(run.err);
    ASSERT_FALSE(conversation.empty()) << run.err;
  }

  // Each answer came over an event stream of the conversation: no read of its messages at all.
  int streams = 0, reads = 0;
  for (auto& r : db->requests()) {
    if (r["path"] != "/sessions/" + uid + "/" + conversation + "/messages.json") continue;
    streams += r["kind"] == "stream";
    reads += r["kind"] == "get" && !r["query"].contains("shallow");
  }
  EXPECT_EQ(streams, static_cast<int>(steps.size()));
  EXPECT_EQ(reads, 0);

  // What went into the database: the remote client's side of the records.
  json conv = branch()[conversation];
  EXPECT_TRUE(conv["createdAt"].is_number()) << conv.dump();
  std::vector<json> prompts;
  for (auto& [key, m] : conv["messages"].items()) {
    if (m["role"] == "user") prompts.push_back(m);
  }
  ASSERT_EQ(prompts.size(), steps.size()) << conv.dump();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(prompts[i]["text"], steps[i].prompt);
    EXPECT_EQ(prompts[i]["status"], "done");
    EXPECT_TRUE(prompts[i]["timestamp"].is_number()) << "the server's time, not the client's";
  }

  auto list = remote({"conversations"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_TRUE(std::regex_search(list.out, std::regex(std::regex_replace(conversation, std::regex("[-_]"), "\\$&") +
                                                     " +6 +\\d{4}-\\d\\d-\\d\\d ")))
      << list.out;

  ASSERT_TRUE(wait_until([&] { return branch()["_heartbeat"]["status"] == "idle"; }, 60s));
  auto beat = remote({"heartbeat"});
  EXPECT_EQ(beat.exit_code, 0) << beat.err;
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_TRUE(contains(beat.out, "status: idle\nhostname: " + std::string(host) + "\nlast heartbeat: ")) << beat.out;

  // The kept session: owner-only, never the password.
  auto text = box.read(kept_session());
  ASSERT_TRUE(text);
  EXPECT_TRUE(contains(*text, email));
  EXPECT_FALSE(contains(*text, kPassword));
  EXPECT_EQ(std::filesystem::status(kept_session()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto out = remote({"logout"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(kept_session()));
}

TEST_F(RemoteClient, BadInputsGiveAClearMessageAndTheirOwnExitCode) {
  const std::string heartbeat_path = "/sessions/" + uid + "/_heartbeat";
  const json refused = {{"path", heartbeat_path}, {"method", "GET"}, {"status", 401},
                        {"body", R"({"error":"Permission denied"})"}};
  auto heartbeat_gets = [&] {
    int n = 0;
    for (auto& r : db->requests()) n += r["method"] == "GET" && r["path"] == heartbeat_path + ".json";
    return n;
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    Env env;
    int exit_code;
    std::string err;  // part of stderr
    std::string out;  // part of stdout
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"unknown conversation", {}, {"send", "--conversation", "no-such-conversation", "hi"}, {}, 4,
       "unknown conversation no-such-conversation", "", [&] { EXPECT_EQ(branch(), nullptr) << "nothing written"; }},
      {"not a key", {}, {"send", "--conversation", "a.b", "hi"}, {}, 2, "\"a.b\" cannot be a conversation key", "", {}},
      {"token refused every time", [&] { json f = refused; f["count"] = -1; db->add_fault(f); }, {"heartbeat"}, {}, 3,
       "the database refused the token of " + email + ": Permission denied", "",
       [&] { EXPECT_EQ(heartbeat_gets(), 2) << "one renewal, one retry, no more"; }},
      {"token refused once, renewed", [&] { put_heartbeat(now_ms()); json f = refused; f["count"] = 1; db->add_fault(f); },
       {"heartbeat"}, {}, 0, "", "hostname: box\n", [&] { EXPECT_EQ(heartbeat_gets(), 2); }},
      {"no daemon answering", {}, {"send", "--timeout", "2", "anyone there?"}, {}, 5,
       "no answer within 2 s: no farwick picked the prompt up (no heartbeat)", "",
       [&] {
         json b = branch();
         ASSERT_TRUE(b.is_object());
         for (auto& [key, conv] : b.items()) {
           for (auto& [k, m] : conv["messages"].items()) EXPECT_EQ(m["status"], "pending") << "left queued";
         }
       }},
      {"no heartbeat", {}, {"heartbeat"}, {}, 5, "no heartbeat: farwick has not run for " + email + " yet", "", {}},
      {"stale heartbeat", [&] { put_heartbeat(now_ms() - 600'000); }, {"heartbeat"}, {}, 5,
       "older than 90 s: farwick is probably not running", "last heartbeat: 600 s ago", {}},
      {"wrong password", {}, {"heartbeat"}, {{"FARWICK_REMOTE_PASSWORD", "wrong-password"}}, 3,
       "sign-in as " + email + " failed: ", "", {}},
      {"not signed in, no terminal", {}, {"conversations"},
       {{"FARWICK_REMOTE_EMAIL", std::nullopt}, {"FARWICK_REMOTE_PASSWORD", std::nullopt}}, 3,
       "not signed in: run `farwick-remote login`", "", {}},
      {"kept session refused",
       [&] { box.write(kept_session(), session_file_text({email, uid, "not-a-refresh-token"}), 0600); },
       {"conversations"}, {{"FARWICK_REMOTE_EMAIL", std::nullopt}, {"FARWICK_REMOTE_PASSWORD", std::nullopt}}, 3,
       "the kept session for " + email + " was refused", "", {}},
      {"database out of reach", {}, {"conversations"},
       {{"FARWICK_REMOTE_DB_URL", "http://127.0.0.1:" + std::to_string(free_loopback_port())}}, 6,
       "listing conversations: no answer from the database at http://127.0.0.1:", "", {}},
      {"no prompt", {}, {"send"}, {}, 2, "send needs a prompt", "", {}},
      {"blank prompt", {}, {"send", "  "}, {}, 2, "the prompt is empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->reset();
    std::filesystem::remove(kept_session());
    if (c.arrange) c.arrange();
    auto run = remote(c.args, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_TRUE(contains(run.err, c.err)) << run.err;
    EXPECT_TRUE(contains(run.out, c.out)) << run.out;
    if (c.check) c.check();
  }
}

}  // namespace
}  // namespace farwick
