// Prompts in ask mode end to end: run_prompt with the CLI double (which starts `farwick
// approval-server` from --mcp-config and asks it before each tool use), the database stand-in
// holding the requests and the decisions written on them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <future>

#include "crypto/branch_texts.hpp"
#include "daemon/prompts/answer_texts.hpp"
#include "daemon/approvals/broker.hpp"
#include "daemon/prompts/run.hpp"
#include "support/local_services.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;

// A run on a pool of its own, so the test reads and writes the branch while it waits.
class BackgroundRun {
 public:
  BackgroundRun(std::function<Task<PromptAnswer>()> body) : strand_(asio::make_strand(pool_)) {
    asio::co_spawn(strand_, [this, body = std::move(body)]() -> Task<> {
      PromptAnswer answer = co_await body();
      done_.set_value(std::move(answer));
    }, asio::bind_cancellation_slot(stop_.slot(), asio::detached));
  }
  ~BackgroundRun() { pool_.join(); }
  void stop() { asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); }); }
  std::optional<PromptAnswer> answer() {
    auto f = done_.get_future();
    if (f.wait_for(90s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  asio::thread_pool pool_{2};
  asio::strand<asio::thread_pool::executor_type> strand_;
  asio::cancellation_signal stop_;
  std::promise<PromptAnswer> done_;
};

class AskMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = std::make_unique<DbStandin>(); }
  static void TearDownTestSuite() { db.reset(); }

  void SetUp() override {
    db->reset();
    ::setenv("CLAUDE_DOUBLE_LOG", (box.root() / "double.log").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", box.root().c_str(), 1);
    std::filesystem::create_directories(box.root() / "work");
    settings.sessions_folder = box.settings();
    settings.context = false;
    settings.ask_permissions = true;
    settings.approval_server = FARWICK_BINARY;
    settings.decision_check_interval = 300ms;
  }
  void TearDown() override {
    ::unsetenv("CLAUDE_DOUBLE_LOG");
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  std::string url(const std::string& path) { return db->url() + "/sessions/" + uid + "/" + path + ".json?auth=" + token; }
  std::string message_path(const std::string& m, const std::string& rest = "") {
    return "conv/messages/" + m + (rest.empty() ? "" : "/" + rest);
  }
  json get(const std::string& path) {
    auto r = http_request("GET", url(path));
    return json::parse(r.body, nullptr, false);
  }
  void put(const std::string& path, const json& value) {
    ASSERT_EQ(http_request("PUT", url(path), value.dump()).status, 200);
  }

  PendingPrompt prompt(const std::string& text) {
    const std::string m = "m" + std::to_string(++count);
    put(message_path(m), json{{"role", "user"}, {"status", "processing"}, {"text", text}});
    return {"conv", m, text};
  }

  std::unique_ptr<BackgroundRun> start(const PendingPrompt& p) {
    const std::string cli = (source_dir() / "tests/support/claude_double.py").string();
    return std::make_unique<BackgroundRun>([this, p, cli]() -> Task<PromptAnswer> {
      HttpClient client(co_await asio::this_coro::executor);
      AppConfig config{(box.root() / "work").string(), cli, "fake-api-key", db->url()};
      AppState state(config);
      Cycle c{state, config, uid, token, "computer-1", "host"};
      PromptAnswer answer = co_await run_prompt(client, c, ledger, p, settings);
      co_return answer;
    });
  }

  // The requests on the prompt once `n` of them are there, oldest first.
  std::vector<std::pair<std::string, json>> requests(const PendingPrompt& p, std::size_t n) {
    std::vector<std::pair<std::string, json>> out;
    EXPECT_TRUE(wait_until([&] {
      const json all = get(message_path(p.message, "approvals"));
      out.clear();
      if (all.is_object()) {
        for (const auto& [id, r] : all.items()) out.emplace_back(id, r);
      }
      return out.size() >= n;
    }, 60s)) << "waited for " << n << " request(s)";
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.second.value("requested", 0.0) < b.second.value("requested", 0.0);
    });
    return out;
  }
  // The request not yet decided, once it is there.
  std::string open_request(const PendingPrompt& p, std::size_t nth) {
    auto all = requests(p, nth + 1);
    return all.size() > nth ? all[nth].first : std::string();
  }
  void decide(const PendingPrompt& p, const std::string& id, const json& decision) {
    ASSERT_EQ(http_request("PATCH", url(message_path(p.message, "approvals/" + id)), decision.dump()).status, 200);
  }
  std::vector<json> runs() {
    std::vector<json> out;
    std::ifstream in(box.root() / "double.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  static inline std::unique_ptr<DbStandin> db;
  Sandbox box;
  PromptRunSettings settings;
  PromptLedger ledger;
  std::string uid = "user-1";
  std::string token = make_emulator_id_token("user-1");
  int count = 0;
};

const std::string kBash = R"(use-tool Bash {"command": "rm -rf build"})";
const std::string kWrite = R"(use-tool Write {"file_path": "notes.txt", "content": "hello"})";

TEST_F(AskMode, DecisionsReachTheCli) {
  struct Case {
    const char* name;
    std::vector<json> decisions;  // one per tool use, in order
    std::string answer;           // the double's lines about the tools
  };
  const Case cases[] = {
      {"allow", {{{"decision", "allow"}}}, "Bash: ran"},
      {"deny with a message", {{{"decision", "deny"}, {"message", "Not on main"}}}, "Bash: denied: Not on main"},
      {"deny without one", {{{"decision", "deny"}}}, "Bash: denied: " + std::string(kApprovalDenied)},
      {"two requests in one run", {{{"decision", "deny"}}, {{"decision", "allow"}}},
       "Bash: denied: " + std::string(kApprovalDenied) + "\nWrite: ran"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = prompt(c.decisions.size() == 1 ? kBash : kBash + "\n" + kWrite);
    auto run = start(p);
    for (std::size_t i = 0; i < c.decisions.size(); ++i) {
      const std::string id = open_request(p, i);
      ASSERT_FALSE(id.empty());
      if (i == 0) {
        const json r = get(message_path(p.message, "approvals/" + id));
        EXPECT_EQ(r["tool"], "Bash");
        EXPECT_EQ(r["details"], "rm -rf build");
        EXPECT_TRUE(r["requested"].is_number()) << r.dump();
        EXPECT_TRUE(wait_until([&] {
          return get(message_path(p.message, "progress/step")) == json("Waiting for your approval: Bash");
        }, 30s));
      }
      decide(p, id, c.decisions[i]);
    }
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->cancelled || answer->stopped);
    EXPECT_NE(answer->text.find(c.answer), std::string::npos) << answer->text;
  }
  // Every run in ask mode asked; none skipped the permissions.
  for (const auto& r : runs()) {
    EXPECT_EQ(std::find(r["argv"].begin(), r["argv"].end(), "--dangerously-skip-permissions"), r["argv"].end());
  }
}

TEST_F(AskMode, SealedRequestsAndDecisionsOpenOnlyAtTheirOwnPlace) {
  const BranchTexts texts(uid, std::make_shared<const AccountKeys>(make_account_key().value()));
  settings.texts = texts;
  struct Case {
    const char* name;
    // The decisions written on the two requests, given both ids and the prompt's key.
    std::function<std::vector<json>(const std::string& m, const std::string& first, const std::string& second)> decide;
    std::string answer;
  };
  auto seal_word = [&](const std::string& m, const std::string& id, const std::string& word) {
    return texts.seal("conv", m, text_field::approval_decision(id), word).value();
  };
  const Case cases[] = {
      {"each sealed at its own place",
       [&](const std::string& m, const std::string& a, const std::string& b) {
         return std::vector<json>{{{"decision", seal_word(m, a, "allow")}},
                                  {{"decision", seal_word(m, b, "deny")},
                                   {"message", texts.seal("conv", m, text_field::approval_message(b), "Not on main").value()}}};
       },
       "Bash: ran\nWrite: denied: Not on main"},
      {"the second copied from the first",
       [&](const std::string& m, const std::string& a, const std::string&) {
         const json allow{{"decision", seal_word(m, a, "allow")}};
         return std::vector<json>{allow, allow};
       },
       "Bash: ran\nWrite: denied: " + std::string(kApprovalDenied)},
      {"plain words", [](const std::string&, const std::string&, const std::string&) {
         return std::vector<json>{{{"decision", "allow"}}, {{"decision", "allow"}}};
       },
       "Bash: denied: " + std::string(kApprovalDenied) + "\nWrite: denied: " + std::string(kApprovalDenied)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->clear_requests();
    const std::string plain = kBash + "\n" + kWrite;
    const std::string m = "m" + std::to_string(++count);
    put(message_path(m), json{{"role", "user"}, {"status", "processing"}, {"text", texts.seal("conv", m, text_field::kText, plain).value()}});
    const PendingPrompt p{"conv", m, plain};
    auto run = start(p);
    const std::string first = open_request(p, 0);
    ASSERT_FALSE(first.empty());
    const json request = get(message_path(m, "approvals/" + first));
    EXPECT_EQ(texts.open("conv", m, text_field::approval_details(first), request["details"].get<std::string>()).value(),
              "rm -rf build");
    // Decided one after the other: the second request is asked once the first is answered.
    const auto decisions = c.decide(m, first, "");
    decide(p, first, decisions[0]);
    const std::string second = open_request(p, 1);
    ASSERT_FALSE(second.empty());
    decide(p, second, c.decide(m, first, second)[1]);
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->text.find(c.answer), std::string::npos) << answer->text;
    // The waiting step was sealed too, and neither the details nor the step are readable anywhere.
    std::string written = db->get_data().dump();
    for (const auto& r : db->requests()) written += r["body"].dump();
    for (const char* word : {"rm -rf", "notes.txt", "Waiting for your approval"}) {
      EXPECT_EQ(written.find(word), std::string::npos) << word;
    }
  }
}

TEST_F(AskMode, NoDecisionInTimeIsADenialRecordedAsTimeout) {
  settings.approval_timeout = 1s;
  const BranchTexts with_key(uid, std::make_shared<const AccountKeys>(make_account_key().value()));
  for (const BranchTexts& texts : {BranchTexts(), with_key}) {
    SCOPED_TRACE(texts.sealing() ? "with a key: recorded sealed" : "without a key");
    settings.texts = texts;
    const auto p = prompt(kBash);
    auto run = start(p);
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->text.find("Bash: denied: " + std::string(kApprovalTimedOut)), std::string::npos) << answer->text;
    const auto all = requests(p, 1);
    ASSERT_EQ(all.size(), 1u);
    const std::string id = all[0].first;
    EXPECT_TRUE(wait_until([&] {
      const json decision = get(message_path(p.message, "approvals/" + id + "/decision"));
      if (!decision.is_string()) return false;
      auto opened = texts.open("conv", p.message, text_field::approval_decision(id), decision.get<std::string>());
      return opened && *opened == "timeout" && (decision != "timeout") == texts.sealing();
    }, 30s));
  }
}

TEST_F(AskMode, ASecondDecisionIsIgnored) {
  // The first request is allowed, then denied while the second still waits: it ran all the same.
  const auto p = prompt(kBash + "\n" + kWrite);
  auto run = start(p);
  const std::string first = open_request(p, 0);
  decide(p, first, {{"decision", "allow"}});
  const std::string second = open_request(p, 1);
  decide(p, first, {{"decision", "deny"}, {"message", "changed my mind"}});
  decide(p, second, {{"decision", "allow"}});
  const auto answer = run->answer();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->text.find("Bash: ran\nWrite: ran"), std::string::npos) << answer->text;
}

// A socket a relay left behind when it ended without removing it: its pid is gone.
std::filesystem::path leave_stale_socket(const std::filesystem::path& folder) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  const auto path = folder / ("approvals-" + std::to_string(gone) + ".sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  return path;
}

TEST_F(AskMode, CancelAndStopWhileWaiting) {
  const auto stale = leave_stale_socket(box.root() / "farwick");
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    const auto p = prompt(kBash);
    auto run = start(p);
    ASSERT_FALSE(open_request(p, 0).empty());
    if (cancel) {
      ledger.request_cancel(PromptKey{p.conversation, p.message});
    } else {
      run->stop();
    }
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, cancel ? kCancelledAnswer : kStoppedAnswer);
    EXPECT_EQ(answer->cancelled, cancel);
    EXPECT_EQ(answer->stopped, !cancel);
    // The broker of the run is gone with it: no socket is left in the runtime folder.
    std::size_t sockets = 0;
    for (const auto& e : std::filesystem::directory_iterator(box.root() / "farwick")) sockets += e.is_socket();
    EXPECT_EQ(sockets, 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST_F(AskMode, TheConversationCanAskOnASkipComputerNeverTheOtherWay) {
  settings.ask_permissions = false;
  struct Case {
    const char* name;
    std::optional<json> conversation;  // its `permissions`
    bool asks;
  };
  const Case cases[] = {
      {"conversation says ask", json("ask"), true},
      {"conversation says skip", json("skip"), false},
      {"another word", json("never"), false},
      {"not a string", json(true), false},
      {"nothing said", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->reset();
    if (c.conversation) put("conv/permissions", *c.conversation);
    const auto p = prompt(kBash);
    auto run = start(p);
    if (c.asks) decide(p, open_request(p, 0), {{"decision", "allow"}});
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->text.find("Bash: ran"), std::string::npos) << answer->text;
    const json argv = runs().back()["argv"];
    const bool skipped = std::find(argv.begin(), argv.end(), "--dangerously-skip-permissions") != argv.end();
    EXPECT_EQ(skipped, !c.asks);
    EXPECT_EQ(get(message_path(p.message, "approvals")).is_object(), c.asks);
  }
}

TEST_F(AskMode, WithoutABrokerNothingRuns) {
  // The runtime folder cannot be made: a file stands in its place.
  box.write(box.root() / "farwick", "not a folder");
  const auto p = prompt(kBash);
  auto run = start(p);
  const auto answer = run->answer();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->error);
  EXPECT_NE(answer->text.find("approvals could not be set up"), std::string::npos) << answer->text;
  EXPECT_NE(answer->text.find("Nothing was run."), std::string::npos) << answer->text;
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace farwick
