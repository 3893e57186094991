// The real program on more than one computer: two `farwick --headless` on one account (each with
// its own settings folder, so its own installation id) share the prompts without running any
// twice, and a program killed mid-run answers that prompt as interrupted once it is back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>

#include "daemon/prompts/interrupted.hpp"
#include "state/session_store.hpp"
#include "support/relay_suite.hpp"
#include "support/sandbox.hpp"
#include "stop_child.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kDouble = FARWICK_SOURCE_DIR "/tests/support/claude_double.py";

class TwoComputers : public LocalServicesSuite {
 protected:

  void SetUp() override {
    auth->clear_accounts();
    db->reset();
    email = unique_email("two");
    uid = auth->create_account(email, "two-pw");
    tokens = auth->sign_in(email, "two-pw");
    runs_log = box.root() / "runs.jsonl";
  }
  void TearDown() override {
    for (auto& p : programs) {
      if (p) stop_child(*p);
    }
  }

  // A computer of its own: a home folder whose settings hold the saved sign-in and the config.
  std::filesystem::path make_home(const std::string& name, const std::string& cli) {
    const auto home = box.root() / name;
    const auto settings = home / ".config" / "farwick";
    box.write(settings / "config.json", json{{"working_dir", box.root().string()}, {"claude_path", cli},
                                             {"firebase_api_key", AuthEmulator::kApiKey},
                                             {"firebase_db_url", db->url()}}
                                            .dump());
    box.write(settings / "session.json", session_file_text({email, uid, tokens.refresh_token}), 0600);
    return home;
  }
  Child& start(const std::filesystem::path& home) {
    ChildOptions o;
    o.argv = {FARWICK_BINARY, "--headless", "--autostart"};
    o.env = {{"HOME", home.string()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"FIREBASE_AUTH_EMULATOR_HOST", auth->host_port()},
             {"FARWICK_HEARTBEAT_INTERVAL_MS", "200"},
             {"CLAUDE_DOUBLE_LOG", runs_log.string()}};
    o.log_file = (home / "program.log").string();
    programs.push_back(std::make_unique<Child>(o));
    return *programs.back();
  }
  static std::string id_of(const std::filesystem::path& home) {
    std::ifstream in(home / ".config" / "farwick" / "installation-id");
    std::string id;
    std::getline(in, id);
    return id;
  }

  json branch() { return db->get_data()["sessions"][uid]; }
  json message(const std::string& conv, const std::string& msg) { return branch()[conv]["messages"][msg]; }
  std::vector<json> answers(const std::string& conv) {
    std::vector<json> out;
    const json messages = branch()[conv]["messages"];
    for (auto& [k, v] : messages.items()) {
      if (v.is_object() && v.value("role", "") == "assistant") out.push_back(v);
    }
    return out;
  }
  std::map<std::string, int> runs_by_prompt() {
    std::map<std::string, int> out;
    std::ifstream in(runs_log);
    for (std::string line; std::getline(in, line);) ++out[json::parse(line, nullptr, false).value("prompt", "?")];
    return out;
  }
  std::string log_of(const std::filesystem::path& home) {
    return box.read(home / "program.log").value_or("");
  }

  Sandbox box;
  std::string email, uid;
  SignIn tokens;
  std::filesystem::path runs_log;
  std::vector<std::unique_ptr<Child>> programs;
};

// Each conversation stays on one computer (its CLI session lives there): c0 and c1 are chosen by the
// remote client, the three others go to whichever computer names itself on them first.
TEST_F(TwoComputers, EveryPromptRunsExactlyOnceAndEachConversationOnOneComputer) {
  const auto a = make_home("computer-a", kDouble);
  const auto b = make_home("computer-b", kDouble);
  start(a);
  start(b);
  // Both present, each under its own id.
  ASSERT_TRUE(wait_until([&] { return branch()["_computers"].size() == 2; }, 120s)) << log_of(a) << log_of(b);
  const std::string id_a = id_of(a), id_b = id_of(b);
  ASSERT_NE(id_a, id_b);
  for (const auto& id : {id_a, id_b}) {
    json p = branch()["_computers"][id];
    EXPECT_FALSE(p.value("hostname", "").empty()) << p.dump();
    EXPECT_FALSE(p.value("version", "").empty()) << p.dump();
    EXPECT_TRUE(p["lastSeen"].is_number_integer()) << p.dump();
  }

  // 200 prompts over 5 conversations, all written at once, so both see them together.
  constexpr int kConversations = 5, kPerConversation = 40;
  json prompts = json::object();
  std::set<std::string> texts;
  for (int c = 0; c < kConversations; ++c) {
    for (int m = 0; m < kPerConversation; ++m) {
      char key[8];
      std::snprintf(key, sizeof key, "m%03d", m);
      const std::string text = "prompt c" + std::to_string(c) + " " + key;
      prompts["c" + std::to_string(c)]["messages"][key] = {
          {"role", "user"}, {"status", "pending"}, {"text", text}, {"timestamp", 1}};
      texts.insert(text);
    }
  }
  prompts["c0"]["computer"] = id_a;
  prompts["c1"]["computer"] = id_b;
  auto r = http_request("PATCH", db->url() + "/sessions/" + uid + ".json?auth=" + tokens.id_token, prompts.dump());
  ASSERT_EQ(r.status, 200) << r.body;

  auto all_done = [&] {
    json now = branch();
    for (int c = 0; c < kConversations; ++c) {
      for (auto& [k, v] : now["c" + std::to_string(c)]["messages"].items()) {
        if (v.value("role", "") == "user" && v.value("status", "") != "done") return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(wait_until(all_done, 300s)) << log_of(a) << log_of(b);
  for (auto& p : programs) {
    ::kill(p->pid(), SIGTERM);
    auto status = stop_child(*p, 30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }

  // Each prompt ran once: counted by the CLI double's runs, by prompt text.
  const auto runs = runs_by_prompt();
  std::size_t total = 0;
  for (auto& [text, n] : runs) {
    EXPECT_EQ(n, 1) << text;
    EXPECT_TRUE(texts.contains(text)) << text;
    total += n;
  }
  EXPECT_EQ(total, texts.size());
  // Each has its one answer, and its claim names the computer that ran it: the one the
  // conversation names. Both ran some.
  std::map<std::string, int> by_computer;
  json now = branch();
  EXPECT_EQ(now["c0"]["computer"], id_a);
  EXPECT_EQ(now["c1"]["computer"], id_b);
  for (int c = 0; c < kConversations; ++c) {
    const std::string conv = "c" + std::to_string(c);
    EXPECT_EQ(answers(conv).size(), static_cast<std::size_t>(kPerConversation)) << conv;
    for (auto& a_ : answers(conv)) EXPECT_NE(a_.value("text", ""), kInterruptedAnswer);
    const std::string owner = now[conv].value("computer", "");
    EXPECT_TRUE(owner == id_a || owner == id_b) << conv << ": " << owner;
    for (auto& [k, v] : now[conv]["messages"].items()) {
      if (v.value("role", "") != "user") continue;
      EXPECT_EQ(v["claimedBy"].value("computer", ""), owner) << conv << "/" << k;
      ++by_computer[v["claimedBy"].value("computer", "")];
    }
  }
  EXPECT_EQ(by_computer.size(), 2u);
  EXPECT_GT(by_computer[id_a], 0);
  EXPECT_GT(by_computer[id_b], 0);
  EXPECT_EQ(by_computer[id_a] + by_computer[id_b], kConversations * kPerConversation);
}

TEST_F(TwoComputers, ARunKilledWithTheProgramIsAnsweredAsInterruptedAfterARestart) {
  // Each start of a run is counted; the run then waits (at most 60 s) for a file that never comes.
  const auto starts = box.root() / "starts";
  const auto cli = box.root() / "claude";
  box.write(cli,
            "#!/bin/sh\necho run >> '" + starts.string() + "'\ni=0\nwhile [ $i -lt 1200 ]; do sleep 0.05; "
            "i=$((i+1)); done\nexec '" + kDouble + "' \"$@\"\n",
            0755);
  const auto home = make_home("computer", cli.string());
  Child* program = &start(home);
  ASSERT_TRUE(wait_until([&] { return branch()["_computers"].size() == 1; }, 120s)) << log_of(home);
  auto r = http_request("PUT", db->url() + "/sessions/" + uid + "/c/messages/m.json?auth=" + tokens.id_token,
                        json{{"role", "user"}, {"status", "pending"}, {"text", "long job"}, {"timestamp", 1}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(starts); }, 60s)) << log_of(home);
  ::kill(-program->pid(), SIGKILL);
  stop_child(*program);
  EXPECT_EQ(message("c", "m")["status"], "processing");
  EXPECT_EQ(message("c", "m")["claimedBy"]["computer"], id_of(home));
  EXPECT_TRUE(answers("c").empty());

  program = &start(home);
  ASSERT_TRUE(wait_until([&] { return message("c", "m")["status"] == "done"; }, 60s)) << log_of(home);
  auto a = answers("c");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["text"], kInterruptedAnswer);
  EXPECT_EQ(a[0]["status"], "error");
  ::kill(program->pid(), SIGTERM);
  auto status = stop_child(*program, 30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(box.read(starts), "run\n");  // never run again
  EXPECT_NE(log_of(home).find("[daemon] Answering a prompt whose run was interrupted\n"), std::string::npos);
}

}  // namespace
}  // namespace farwick
