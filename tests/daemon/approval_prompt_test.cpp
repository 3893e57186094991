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
#include "daemon/approvals/decision_shape.hpp"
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
  // Starts `body` at once on the strand and hands its answer over through the promise. The
  // cancellation slot is bound to the whole coroutine, which is how stop() reaches whatever it is
  // waiting on. An exception from `body` is dropped by `detached` and leaves the promise unset, so
  // answer() then gives nullopt.
  BackgroundRun(std::function<Task<PromptAnswer>()> body) : strand_(asio::make_strand(pool_)) {
    asio::co_spawn(strand_, [this, body = std::move(body)]() -> Task<> {
      PromptAnswer answer = co_await body();
      done_.set_value(std::move(answer));
    }, asio::bind_cancellation_slot(stop_.slot(), asio::detached));
  }
  // Waits for the coroutine to end, because it uses `this` and whatever `body` refers to. Nothing
  // is cancelled here: when a test leaves early on a failed ASSERT, the destructor blocks until
  // the run finishes by itself.
  ~BackgroundRun() { pool_.join(); }
  // The signal is emitted on the coroutine's own strand, since an asio cancellation signal must
  // not be emitted while the coroutine runs on another thread.
  void stop() { asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); }); }
  // Call it once per run: a promise gives out its future a single time and throws on a second
  // request. A run that has not finished within 90 seconds yields nullopt, which the tests catch
  // with ASSERT_TRUE.
  std::optional<PromptAnswer> answer() {
    auto f = done_.get_future();
    if (f.wait_for(90s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  // Declared before the strand, which is built from this pool's executor and so needs it
  // constructed first.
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
    // When the conversation says nothing, a run takes the computer's limit as its mode, so Ask
    // here makes the tests ask without writing any mode. Tests that need a looser run raise the
    // limit first.
    settings.mode_limit = RunMode::Ask;
    settings.approval_server = FARWICK_BINARY;
    settings.decision_check_interval = 300ms;
  }
  // Environment variables belong to the whole process, so both are cleared before another test can
  // pick up this sandbox's paths.
  void TearDown() override {
    ::unsetenv("CLAUDE_DOUBLE_LOG");
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  std::string url(const std::string& path) { return db->url() + "/sessions/" + uid + "/" + path + ".json?auth=" + token; }
  // Built from the current `conv`, so a test that changes `conv` also moves where later reads and
  // decisions go. With the default, ("m1", "approvals/x") gives conv/messages/m1/approvals/x.
  std::string message_path(const std::string& m, const std::string& rest = "") {
    return conv + "/messages/" + m + (rest.empty() ? "" : "/" + rest);
  }
  // Parsing does not throw: an unreadable body becomes a discarded value for which is_object() and
  // is_string() are false, so polling loops just try again. A place with nothing in it reads as
  // null.
  json get(const std::string& path) {
    auto r = http_request("GET", url(path));
    return json::parse(r.body, nullptr, false);
  }
  void put(const std::string& path, const json& value) {
    // A failed ASSERT leaves only this helper. The test itself goes on, with the failure recorded.
    ASSERT_EQ(http_request("PUT", url(path), value.dump()).status, 200);
  }

  // Writes the message as already being processed and returns the matching PendingPrompt. The
  // counter goes up first, so the first message is m1, and it is not set back when a test empties
  // the database between cases.
  PendingPrompt prompt(const std::string& text) {
    const std::string m = "m" + std::to_string(++count);
    put(message_path(m), json{{"role", "user"}, {"status", "processing"}, {"text", text}});
    return {conv, m, text};
  }

  std::unique_ptr<BackgroundRun> start(const PendingPrompt& p) {
    const std::string cli = (source_dir() / "tests/support/claude_double.py").string();
    // The prompt and the CLI path are captured by value because the coroutine outlives this call.
    // `settings` and `ledger` are the fixture's own members, used from the run's thread: set the
    // settings before starting, while the ledger is shared on purpose so a test can cancel through
    // it.
    return std::make_unique<BackgroundRun>([this, p, cli]() -> Task<PromptAnswer> {
      HttpClient client(co_await asio::this_coro::executor);
      // Config, state and cycle live in the coroutine's frame and so last as long as the
      // run_prompt call that uses them.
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
    // On a timeout this records a failure but still returns what is there, so callers check the
    // size or the id before using it. With n = 0 the condition holds at the first read, which
    // tests use after a run has ended to count all its requests.
    EXPECT_TRUE(wait_until([&] {
      const json all = get(message_path(p.message, "approvals"));
      // Emptied on each poll, otherwise a request seen twice would count as two.
      out.clear();
      if (all.is_object()) {
        for (const auto& [id, r] : all.items()) out.emplace_back(id, r);
      }
      return out.size() >= n;
    }, 60s)) << "waited for " << n << " request(s)";
    // The JSON object lists requests by id, which says nothing about when they were asked. The
    // `requested` value gives the order that open_request relies on.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.second.value("requested", 0.0) < b.second.value("requested", 0.0);
    });
    return out;
  }
  // The request not yet decided, once it is there.
  std::string open_request(const PendingPrompt& p, std::size_t nth) {
    // Goes by position, whether or not the request has been decided: nth 0 waits for one request
    // and takes the oldest, nth 1 waits for two and takes the second. The id is empty when it did
    // not come in time.
    auto all = requests(p, nth + 1);
    return all.size() > nth ? all[nth].first : std::string();
  }
  // PATCH adds the decision's fields beside those already on the request, so its tool and details
  // stay. A second call replaces the fields it names.
  void decide(const PendingPrompt& p, const std::string& id, const json& decision) {
    ASSERT_EQ(http_request("PATCH", url(message_path(p.message, "approvals/" + id)), decision.dump()).status, 200);
  }
  // The double's log holds one JSON object per line for each time the CLI was run, the newest
  // last. No log file gives an empty list, which is how tests show that nothing was started. The
  // log grows through a test unless the test removes it.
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
  // Made for the same user as `uid`, whose branch url() addresses.
  std::string token = make_emulator_id_token("user-1");
  int count = 0;
  std::string conv = "conv";  // the conversation of the next prompts
};

// The prompt text is also the script for the double: each `use-tool` line names a tool and the
// JSON input to use it with.
const std::string kBash = R"(use-tool Bash {"command": "rm -rf build"})";
const std::string kWrite = R"(use-tool Write {"file_path": "notes.txt", "content": "hello"})";

TEST_F(AskMode, DecisionsReachTheCli) {
  struct Case {
    const char* name;
    std::vector<json> decisions;  // one per tool use, in order
    std::string answer;           // the double's lines about the tools
  };
  // The answer text is looked for as a part of the whole, since the double may say more around it.
  // A denial without a message of its own must still give the CLI a reason, the fixed text
  // kApprovalDenied.
  const Case cases[] = {
      {"allow", {{{"decision", "allow"}}}, "Bash: ran"},
      {"deny with a message", {{{"decision", "deny"}, {"message", "Not on main"}}}, "Bash: denied: Not on main"},
      {"deny without one", {{{"decision", "deny"}}}, "Bash: denied: " + std::string(kApprovalDenied)},
      {"two requests in one run", {{{"decision", "deny"}}, {{"decision", "allow"}}},
       "Bash: denied: " + std::string(kApprovalDenied) + "\nWrite: ran"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with one decision sends only the Bash line, one with two sends both tools, so each
    // tool use has exactly one decision.
    const auto p = prompt(c.decisions.size() == 1 ? kBash : kBash + "\n" + kWrite);
    auto run = start(p);
    for (std::size_t i = 0; i < c.decisions.size(); ++i) {
      // The i-th decision goes to the i-th request in time. The double asks for the second tool
      // only after the first is answered, so deciding inside the loop is what lets the run go on.
      const std::string id = open_request(p, i);
      ASSERT_FALSE(id.empty());
      if (i == 0) {
        const json r = get(message_path(p.message, "approvals/" + id));
        EXPECT_EQ(r["tool"], "Bash");
        EXPECT_EQ(r["details"], "rm -rf build");
        EXPECT_TRUE(r["requested"].is_number()) << r.dump();
        // The step is looked for while the request is still undecided, because it describes the
        // waiting. It is polled, as it need not be there at the moment the request appears.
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
  // A fresh account key turns sealing on for the run through `settings.texts`. The test keeps the
  // same key so it can seal decisions as a client would and open what the run wrote.
  const BranchTexts texts(uid, std::make_shared<const AccountKeys>(make_account_key().value()));
  settings.texts = texts;
  struct Case {
    const char* name;
    // The decisions written on the two requests, given both ids and the prompt's key.
    std::function<std::vector<json>(const std::string& m, const std::string& first, const std::string& second)> decide;
    std::string answer;
  };
  // The sealed word is tied to the conversation, the message and the decision field of one request
  // id. The same word sealed for another request is a different text that does not open here.
  auto seal_word = [&](const std::string& m, const std::string& id, const std::string& word) {
    return texts.seal("conv", m, text_field::approval_decision(id), word).value();
  };
  // The last two cases must end in a denial: an "allow" copied from the first request does not
  // open at the second, and a plain word does not count at all once there is a key. In the copied
  // case the first tool still runs, which shows that the word itself was good at its own place.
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
    // Forgets the bodies recorded for the previous case, so the search at the end covers what this
    // run sent.
    db->clear_requests();
    const std::string plain = kBash + "\n" + kWrite;
    // The id is chosen here and not by prompt(), because the text must be sealed for this very
    // message before it is written.
    const std::string m = "m" + std::to_string(++count);
    put(message_path(m), json{{"role", "user"}, {"status", "processing"}, {"text", texts.seal("conv", m, text_field::kText, plain).value()}});
    const PendingPrompt p{"conv", m, plain};
    auto run = start(p);
    const std::string first = open_request(p, 0);
    ASSERT_FALSE(first.empty());
    const json request = get(message_path(m, "approvals/" + first));
    // Opens the details with the request's own field, which proves they were written sealed for
    // this request and still hold the real command.
    EXPECT_EQ(texts.open("conv", m, text_field::approval_details(first), request["details"].get<std::string>()).value(),
              "rm -rf build");
    // Decided one after the other: the second request is asked once the first is answered.
    const auto decisions = c.decide(m, first, "");
    // Only the first entry is used. The second request does not exist yet, so its id was passed as
    // "" and whatever was made for it is thrown away.
    decide(p, first, decisions[0]);
    const std::string second = open_request(p, 1);
    ASSERT_FALSE(second.empty());
    // The decisions are built again now that the second id is known, and this time only the second
    // entry is used.
    decide(p, second, c.decide(m, first, second)[1]);
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->text.find(c.answer), std::string::npos) << answer->text;
    // The waiting step was sealed too, and neither the details nor the step are readable anywhere.
    std::string written = db->get_data().dump();
    // The final data alone would miss a value that was written and later replaced or removed, such
    // as the waiting step, so the recorded request bodies are searched too.
    for (const auto& r : db->requests()) written += r["body"].dump();
    for (const char* word : {"rm -rf", "notes.txt", "Waiting for your approval"}) {
      EXPECT_EQ(written.find(word), std::string::npos) << word;
    }
  }
}

TEST_F(AskMode, NoDecisionInTimeIsADenialRecordedAsTimeout) {
  // Short enough to pass while the test just waits for the answer, with no decision written at
  // all.
  settings.approval_timeout = 1s;
  const BranchTexts with_key(uid, std::make_shared<const AccountKeys>(make_account_key().value()));
  // A default BranchTexts has no key and leaves texts plain. Both variants go through the same
  // checks, with sealing() telling them apart.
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
    // The answer may arrive before the record does, so the decision is polled. It must open to
    // "timeout" in both variants, and the stored text must differ from that plain word exactly
    // when there is a key.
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
  // The second request appears only once the first tool use has been settled, so waiting for it
  // guarantees that the denial below comes after the allow has taken effect.
  const std::string second = open_request(p, 1);
  decide(p, first, {{"decision", "deny"}, {"message", "changed my mind"}});
  decide(p, second, {{"decision", "allow"}});
  const auto answer = run->answer();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->text.find("Bash: ran\nWrite: ran"), std::string::npos) << answer->text;
}

// A socket a relay left behind when it ended without removing it: its pid is gone.
std::filesystem::path leave_stale_socket(const std::filesystem::path& folder) {
  // The child ends at once and is reaped by waitpid, which leaves a pid that no longer belongs to
  // a process. Without the reaping it would linger as a zombie and still look alive to a check by
  // pid. _exit keeps the child from running the test program's own exit handlers.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  const auto path = folder / ("approvals-" + std::to_string(gone) + ".sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and one byte less than its size is copied, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Binding creates the socket file, and closing the descriptor does not remove it. That leaves a
  // file with no one listening.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  return path;
}

TEST_F(AskMode, CancelAndStopWhileWaiting) {
  // XDG_RUNTIME_DIR points at the sandbox, so `farwick` below it is the folder in which the runs
  // make their own sockets.
  const auto stale = leave_stale_socket(box.root() / "farwick");
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    const auto p = prompt(kBash);
    auto run = start(p);
    // Waits until the request is there, so that the cancel or stop hits a run that is really
    // waiting for a person.
    ASSERT_FALSE(open_request(p, 0).empty());
    if (cancel) {
      // A cancel goes through the ledger under the prompt's key, while a stop cancels the
      // coroutine from outside. The two must stay distinct in the answer's text and in its flags.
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
    // Adds one for each entry that is a socket. Expecting zero in the first round covers the stale
    // socket as well as the run's own.
    for (const auto& e : std::filesystem::directory_iterator(box.root() / "farwick")) sockets += e.is_socket();
    EXPECT_EQ(sockets, 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST_F(AskMode, TheConversationCanAskOnASkipComputerNeverTheOtherWay) {
  // With the limit raised to Skip, only the conversation's own choice can make a run ask.
  settings.mode_limit = RunMode::Skip;
  struct Case {
    const char* name;
    std::optional<json> conversation;  // its `permissions`
    bool asks;
  };
  const Case cases[] = {
      {"conversation says ask", json("ask"), true},
      {"conversation says skip", json("skip"), false},
      // A choice that cannot be read is never looser than asking.
      {"another word", json("never"), true},
      {"not a string", json(true), true},
      {"nothing said", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the `permissions` value of the case before, which would otherwise still apply in the
    // "nothing said" case.
    db->reset();
    if (c.conversation) put("conv/permissions", *c.conversation);
    const auto p = prompt(kBash);
    auto run = start(p);
    // Only an asking run is given a decision. In the others no request is expected, and waiting
    // for one would take the full minute and fail.
    if (c.asks) decide(p, open_request(p, 0), {{"decision", "allow"}});
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->text.find("Bash: ran"), std::string::npos) << answer->text;
    const json argv = runs().back()["argv"];
    const bool skipped = std::find(argv.begin(), argv.end(), "--dangerously-skip-permissions") != argv.end();
    EXPECT_EQ(skipped, !c.asks);
    // Reads as null when no request was ever written, so a run that skips must leave nothing under
    // the message.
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
  // An error in the answer is not enough: the empty log shows that the CLI was not even started,
  // so it could not run without anyone to ask.
  EXPECT_TRUE(runs().empty());
}

// The argument after `name` in a run's command line; "" when it is not there.
std::string option_of(const json& argv, const std::string& name) {
  // The bound i + 1 stops before the last argument, which has nothing after it, and stays correct
  // for an empty list, where size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == name) return argv[i + 1].get<std::string>();
  }
  return {};
}
bool has_flag(const json& argv, const std::string& name) { return std::find(argv.begin(), argv.end(), name) != argv.end(); }

// Each computer limit with each mode a conversation asks for: what the CLI is given, how the
// answer says it ran, and the note when the limit made it stricter.
TEST_F(AskMode, TheComputersLimitAndTheConversationsMode) {
  struct Case {
    RunMode limit;
    json mode;         // the conversation's `mode`
    const char* runs;  // the mode it ran in
    bool noted;
  };
  const json unreadable = 42;
  // The mode that runs is the stricter of the limit and the choice, and plan passes under all
  // three limits. A note is due only where the limit changed the choice: AcceptEdits with "skip",
  // and Ask with "skip" or "accept-edits". An unreadable mode becomes ask without a note, as the
  // limit was not the reason. Words are matched exactly, so "Skip" with a capital is unreadable.
  const Case cases[] = {
      {RunMode::Skip, "skip", "skip", false},         {RunMode::Skip, "accept-edits", "accept-edits", false},
      {RunMode::Skip, "ask", "ask", false},           {RunMode::Skip, "plan", "plan", false},
      {RunMode::AcceptEdits, "skip", "accept-edits", true},
      {RunMode::AcceptEdits, "accept-edits", "accept-edits", false},
      {RunMode::AcceptEdits, "ask", "ask", false},    {RunMode::AcceptEdits, "plan", "plan", false},
      {RunMode::Ask, "skip", "ask", true},            {RunMode::Ask, "accept-edits", "ask", true},
      {RunMode::Ask, "ask", "ask", false},            {RunMode::Ask, "plan", "plan", false},
      // A mode that cannot be read is Ask, never looser.
      {RunMode::Skip, "Skip", "ask", false},          {RunMode::Skip, unreadable, "ask", false},
  };
  // There is no entry for skip: that mode is passed as a flag of its own, and the lookup below is
  // reached only for the other three.
  const std::map<std::string, std::string> cli_mode = {
      {"plan", "plan"}, {"ask", "default"}, {"accept-edits", "acceptEdits"}};
  int n = 0;
  // From the conversation's field (an older client's prompt), and from the prompt's own settings,
  // whatever the conversation's field says then.
  for (const bool own : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(own ? "own settings, " : "conversation's field, ") + mode_word(c.limit) + " x " + c.mode.dump());
    settings.mode_limit = c.limit;
    // A new conversation for each case, limit1 to limit28 for 14 cases in two variants. The note
    // appears once per conversation, so sharing one would hide it in later cases.
    conv = "limit" + std::to_string(++n);
    if (own) {
      // The conversation's field says the loosest mode here, so a run that wrongly followed it
      // would show up as skip in the stricter cases.
      put(conv + "/mode", "skip");
      // The prompt's own settings hold texts, so the number 42 is passed as the text "42", which
      // is no mode either.
      const std::string word = c.mode.is_string() ? c.mode.get<std::string>() : c.mode.dump();
      settings.bound = PromptSettings{"user", "computer-1", word, "", "", "", ""};
    } else {
      put(conv + "/mode", c.mode);
      settings.bound.reset();
    }
    for (int round = 0; round < 2; ++round) {  // the note comes with the first answer only
      const auto p = prompt("Say hello");
      auto run = start(p);
      // In plan mode the double asks for its plan to be approved even for this simple prompt, so
      // the run would wait without a decision.
      if (std::string(c.runs) == "plan") {
        const std::string id = open_request(p, 0);
        decide(p, id, {{"decision", "allow"}, {"then", "ask"}});
      }
      const auto answer = run->answer();
      ASSERT_TRUE(answer);
      EXPECT_FALSE(answer->error) << answer->text;
      // The mode reported is the one the run began in: a plan run says "plan" although it went on
      // in ask.
      EXPECT_EQ(answer->mode, c.runs);
      const std::string note = limit_note(c.limit);
      // rfind with position 0 only tests whether the answer begins with the note. That must hold
      // in the first round of a noted case and fail everywhere else, the second round included.
      EXPECT_EQ(answer->text.rfind(note, 0) == 0, c.noted && round == 0) << answer->text;
      const json argv = runs().back()["argv"];
      if (std::string(c.runs) == "skip") {
        EXPECT_TRUE(has_flag(argv, "--dangerously-skip-permissions"));
        EXPECT_EQ(option_of(argv, "--permission-mode"), "");
      } else {
        EXPECT_FALSE(has_flag(argv, "--dangerously-skip-permissions"));
        EXPECT_EQ(option_of(argv, "--permission-mode"), cli_mode.at(c.runs));
        EXPECT_EQ(option_of(argv, "--permission-prompt-tool"), "mcp__farwick__approve");
      }
      // Neither was chosen, so the CLI is left to its own defaults and gets no option with an
      // empty value.
      EXPECT_FALSE(has_flag(argv, "--model"));
      EXPECT_FALSE(has_flag(argv, "--effort"));
    }
  }
  EXPECT_EQ(limit_note(RunMode::Ask), "This computer allows at most Ask; this prompt ran in Ask mode.");
}

TEST_F(AskMode, ModelAndEffortOnlyFromTheComputersLists) {
  settings.mode_limit = RunMode::Skip;
  settings.models = {"opus", "sonnet"};
  struct Case {
    const char* name;
    json model, effort;
    std::string refusal;  // "" when it runs
  };
  // A null field is not written at all and stands for the default. The refusals are looked for as
  // part of the answer, so some cases give the full sentence and others only its start. A model
  // that looks like an option must be refused by the list and never reach the command line.
  const Case cases[] = {
      {"the CLI's defaults", nullptr, nullptr, ""},
      {"a listed model and an effort", "sonnet", "high", ""},
      {"a model outside the list", "gpt-9", nullptr, "This computer does not offer the model \"gpt-9\" (it offers opus, sonnet); nothing was run."},
      {"an option for a model", "--dangerously-skip-permissions", nullptr, "does not offer the model"},
      {"a model that is not text", 7, nullptr, "does not offer the model"},
      {"an unknown effort", "opus", "extreme", "\"extreme\" is not an effort level (low, medium, high, xhigh, max); nothing was run."},
  };
  // From the conversation's fields, and from the prompt's own settings (the conversation's fields
  // then name others, never used).
  for (const bool own : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(own ? "own settings, " : "conversation's fields, ") + c.name);
    if (own && !c.model.is_null() && !c.model.is_string()) continue;  // settings hold only texts
    db->reset();
    // The log would otherwise keep the runs of earlier cases, and the checks below for no run or
    // exactly one would not hold.
    std::filesystem::remove(box.root() / "double.log");
    if (own) {
      // Values that the prompt's own settings do not name in the cases that run: if the
      // conversation's fields were used, "opus" or "low" would appear where "sonnet", "high" or
      // nothing is expected.
      put("conv/model", "opus");
      put("conv/effort", "low");
      settings.bound = PromptSettings{"user", "computer-1", "skip", "", c.model.is_null() ? "" : c.model.get<std::string>(),
                                      c.effort.is_null() ? "" : c.effort.get<std::string>(), ""};
    } else {
      settings.bound.reset();
      if (!c.model.is_null()) put("conv/model", c.model);
      if (!c.effort.is_null()) put("conv/effort", c.effort);
    }
    const auto p = prompt("Say hello");
    auto run = start(p);
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    if (!c.refusal.empty()) {
      EXPECT_TRUE(answer->error);
      EXPECT_NE(answer->text.find(c.refusal), std::string::npos) << answer->text;
      EXPECT_TRUE(runs().empty()) << "nothing ran";
      continue;
    }
    EXPECT_FALSE(answer->error) << answer->text;
    ASSERT_EQ(runs().size(), 1u);
    const json argv = runs().back()["argv"];
    // option_of gives "" for an option that is not there, so a null model checks that no --model
    // was passed.
    EXPECT_EQ(option_of(argv, "--model"), c.model.is_null() ? "" : c.model.get<std::string>());
    EXPECT_EQ(option_of(argv, "--effort"), c.effort.is_null() ? "" : c.effort.get<std::string>());
    EXPECT_EQ(answer->model, c.model.is_null() ? "" : c.model.get<std::string>());
    EXPECT_EQ(answer->mode, "skip");
  }
}

const std::string kEdit = R"(use-tool Edit {"file_path": "src/app.ts", "old_string": "a", "new_string": "b"})";

TEST_F(AskMode, APlanIsReviewedThenCarriedOutInTheChosenMode) {
  struct Case {
    const char* name;
    RunMode limit;
    json then;                 // the plan's allow
    std::string leaves_to;     // the CLI's mode after the plan
    bool edit_asked;
  };
  // The edit is asked about except where accept-edits was chosen and the limit allows it. The
  // limit still holds after the plan: accept-edits on an Ask computer comes out as "default".
  // Leaving out `then` gives ask too, so a looser mode needs an explicit choice.
  const Case cases[] = {
      {"then accept edits: the edit runs unasked, the command is asked", RunMode::Skip, "accept-edits", "acceptEdits", false},
      {"then ask: both are asked", RunMode::Skip, "ask", "default", true},
      {"accept edits beyond an ask computer's limit: ask", RunMode::Ask, "accept-edits", "default", true},
      {"no choice: ask", RunMode::Skip, nullptr, "default", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.mode_limit = c.limit;
    put("conv/mode", "plan");
    // The `plan:` lines give the double its plan. They come back joined by a newline without the
    // prefix, and the Markdown in them must reach the request unchanged. The two tool lines are
    // what it carries out after approval.
    const auto p = prompt("Tidy up\nplan: # Tidy up\nplan: 1. Rename **a** to b\n" + kEdit + "\n" + kBash);
    auto run = start(p);
    const auto plan = requests(p, 1);
    ASSERT_EQ(plan.size(), 1u);
    const json& r = plan[0].second;
    EXPECT_EQ(r["kind"], "plan");
    EXPECT_EQ(r["tool"], "ExitPlanMode");
    EXPECT_EQ(r["plan"], "# Tidy up\n1. Rename **a** to b");
    EXPECT_TRUE(wait_until([&] {
      return get(message_path(p.message, "progress/step")) == json("Waiting for you to review the plan");
    }, 30s));
    json allow{{"decision", "allow"}};
    if (!c.then.is_null()) allow["then"] = c.then;
    decide(p, plan[0].first, allow);
    // The command is asked about in every case and the edit only in some, so one or two requests
    // follow the plan.
    const std::size_t asked = c.edit_asked ? 2 : 1;
    // Starts at 1 because position 0 is the plan itself, already decided.
    for (std::size_t i = 1; i <= asked; ++i) {
      const std::string id = open_request(p, i);
      ASSERT_FALSE(id.empty());
      EXPECT_EQ(get(message_path(p.message, "approvals/" + id + "/kind")), json(nullptr)) << "a tool use";
      decide(p, id, {{"decision", "allow"}});
    }
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->text.find("ExitPlanMode: approved, then " + c.leaves_to + "\nEdit: ran\nBash: ran"),
              std::string::npos) << answer->text;
    // The run is over, so the count is final: the plan plus the tool uses, 2 or 3 in all. One more
    // would mean that something was asked twice.
    EXPECT_EQ(requests(p, 0).size(), 1 + asked);
    EXPECT_EQ(answer->mode, "plan");
  }
}

TEST_F(AskMode, APlanSentBackIsRevisedAndAskedAgain) {
  settings.mode_limit = RunMode::Skip;
  put("conv/mode", "plan");
  const auto p = prompt("Tidy up\n" + kEdit);
  auto run = start(p);
  const std::string first = open_request(p, 0);
  // The denial's message goes back to the CLI as what to change, and the run stays in planning
  // instead of ending.
  decide(p, first, {{"decision", "deny"}, {"message", "Add a test first"}});
  // The revised plan is a new request with its own id, so the denial of the first cannot decide
  // it.
  const std::string second = open_request(p, 1);
  ASSERT_FALSE(second.empty());
  const json revised = get(message_path(p.message, "approvals/" + second));
  EXPECT_EQ(revised["kind"], "plan");
  EXPECT_NE(revised["plan"].get<std::string>().find("Revised: Add a test first"), std::string::npos) << revised.dump();
  decide(p, second, {{"decision", "allow"}, {"then", "accept-edits"}});
  const auto answer = run->answer();
  ASSERT_TRUE(answer);
  // The edit runs without a third request because accept-edits was chosen on a computer whose
  // limit allows it.
  EXPECT_NE(answer->text.find("ExitPlanMode: sent back: Add a test first\nExitPlanMode: approved, then acceptEdits\nEdit: ran"),
            std::string::npos) << answer->text;
}

TEST_F(AskMode, QuestionsAreAnsweredWithTheChosenLabels) {
  // The second question carries a field named "future" and an option without a description, to
  // show that the questions are passed on whole, with nothing dropped or filled in.
  const json questions = json::parse(R"([
    {"question": "Which colour?", "header": "Colour", "multiSelect": false,
     "options": [{"label": "Red", "description": "warm"}, {"label": "Blue", "description": "cool"}]},
    {"question": "Which sizes?", "header": "Sizes", "multiSelect": true, "future": 1,
     "options": [{"label": "S", "description": ""}, {"label": "M", "description": ""}, {"label": "L"}]}])");
  const std::string ask = "use-tool AskUserQuestion " + json{{"questions", questions}}.dump();
  struct Case {
    const char* name;
    json answers;       // as the phone writes them (a JSON text)
    std::string shown;  // the double's line about the tool
  };
  // Several choices for one question come as one text joined with ", ". Words that match no label
  // are accepted as they are, while an answer to a question that was not asked is dropped. Answers
  // that cannot be parsed turn even an "allow" into a denial with a reason.
  const Case cases[] = {
      {"one choice each", json{{"Which colour?", "Red"}, {"Which sizes?", "M"}}.dump(),
       R"("answers": {"Which colour?": "Red", "Which sizes?": "M"})"},
      {"several choices", json{{"Which colour?", "Blue"}, {"Which sizes?", "S, L"}}.dump(),
       R"("answers": {"Which colour?": "Blue", "Which sizes?": "S, L"})"},
      {"the person's own words, and an answer to no question left out",
       json{{"Which colour?", "Green, like moss"}, {"Which sizes?", "S"}, {"Which price?", "free"}}.dump(),
       R"("answers": {"Which colour?": "Green, like moss", "Which sizes?": "S"})"},
      {"answers that cannot be read", "not json", "AskUserQuestion: denied: " + std::string(kUnreadableAnswers)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = prompt(ask);
    auto run = start(p);
    const auto all = requests(p, 1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].second["kind"], "question");
    // The questions are stored as a JSON text. Parsing before the comparison makes key order and
    // spacing irrelevant.
    EXPECT_EQ(json::parse(all[0].second["questions"].get<std::string>()), questions);
    decide(p, all[0].first, {{"decision", "allow"}, {"answers", c.answers}});
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->text.find(c.shown), std::string::npos) << answer->text;
    EXPECT_EQ(requests(p, 0).size(), 1u) << "a question is never asked as a tool approval as well";
  }
}

TEST_F(AskMode, PlansAndQuestionsTimeOutAndAreCancelled) {
  // For the first two parts the run itself must give up waiting, so no decision is written in
  // them.
  settings.approval_timeout = 1s;
  const std::string question = R"(use-tool AskUserQuestion {"questions": [{"question": "Go?", "header": "Go", "options": [{"label": "Yes"}, {"label": "No"}], "multiSelect": false}]})";
  put("conv/mode", "plan");
  {
    SCOPED_TRACE("a plan with no answer: sent back, then given up, nothing changed");
    const auto p = prompt("Tidy\n" + kEdit);
    auto run = start(p);
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    // The text appears twice because the double offers its plan again after the first timeout.
    // Each one counts as sent back, never as approved, so the edit must not run.
    const std::string late = "ExitPlanMode: sent back: " + std::string(kApprovalTimedOut);
    EXPECT_NE(answer->text.find(late + "\n" + late + "\nStayed in plan mode; nothing was changed."), std::string::npos)
        << answer->text;
    EXPECT_EQ(answer->text.find("Edit: ran"), std::string::npos);
  }
  put("conv/mode", "ask");
  {
    SCOPED_TRACE("a question with no answer");
    const auto p = prompt(question);
    auto run = start(p);
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->text.find("AskUserQuestion: denied: " + std::string(kApprovalTimedOut)), std::string::npos)
        << answer->text;
  }
  // Far longer than the 90 seconds that answer() waits, so these runs can only end through the
  // cancel.
  settings.approval_timeout = 600s;
  for (const char* mode : {"plan", "ask"}) {
    SCOPED_TRACE(std::string("cancelled while waiting: ") + mode);
    put("conv/mode", mode);
    const auto p = prompt(std::string(mode) == "plan" ? "Tidy\n" + kEdit : question);
    auto run = start(p);
    ASSERT_FALSE(open_request(p, 0).empty());
    // The same ledger call as for a tool approval must also end the wait for a plan or a question,
    // with the same cancelled answer.
    ledger.request_cancel(PromptKey{p.conversation, p.message});
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->cancelled);
    EXPECT_EQ(answer->text, kCancelledAnswer);
  }
}

// With a key, everything a person reads before deciding is sealed at its place, and the choices
// that come back count only when they open there: a plain "then" is no Accept edits.
TEST_F(AskMode, SealedPlansOpenOnlyAtTheirPlace) {
  // Raised so that accept-edits is within the limit: if the plain `then` ends in ask, that comes
  // from the missing seal and not from the limit.
  settings.mode_limit = RunMode::Skip;
  const BranchTexts texts(uid, std::make_shared<const AccountKeys>(make_account_key().value()));
  settings.texts = texts;
  put("conv/mode", "plan");
  for (bool sealed_then : {true, false}) {
    SCOPED_TRACE(sealed_then ? "a sealed then" : "a plain then");
    const std::string plain = "Tidy\nplan: # Secret plan\n" + kEdit;
    const std::string m = "m" + std::to_string(++count);
    put(message_path(m), json{{"role", "user"}, {"status", "processing"}, {"text", texts.seal(conv, m, text_field::kText, plain).value()}});
    const PendingPrompt p{conv, m, plain};
    auto run = start(p);
    const std::string id = open_request(p, 0);
    ASSERT_FALSE(id.empty());
    const json r = get(message_path(m, "approvals/" + id));
    EXPECT_EQ(texts.open(conv, m, text_field::approval_tool(id), r["tool"].get<std::string>()).value(), "ExitPlanMode");
    EXPECT_EQ(texts.open(conv, m, text_field::approval_plan(id), r["plan"].get<std::string>()).value(), "# Secret plan");
    // Tries the plan's text in the details field of the same request, with the same key and
    // message. Only the field differs, and that alone must keep it from opening.
    EXPECT_FALSE(texts.open(conv, m, text_field::approval_details(id), r["plan"].get<std::string>()))
        << "opens at its own place only";
    const json then = sealed_then ? json(texts.seal(conv, m, text_field::approval_then(id), "accept-edits").value())
                                  : json("accept-edits");
    // The decision is properly sealed both times, so the plan is approved in both rounds and only
    // the form of `then` makes the difference.
    decide(p, id, {{"decision", texts.seal(conv, m, text_field::approval_decision(id), "allow").value()}, {"then", then}});
    // The unsealed choice is ignored without refusing the plan, so the edit becomes a request that
    // needs a sealed decision of its own. Had the plain word counted, no second request would come
    // and this wait would fail.
    if (!sealed_then) {
      const std::string edit = open_request(p, 1);  // asked: the run went on in Ask
      decide(p, edit, {{"decision", texts.seal(conv, m, text_field::approval_decision(edit), "allow").value()}});
    }
    const auto answer = run->answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->text.find(sealed_then ? "approved, then acceptEdits" : "approved, then default"), std::string::npos)
        << answer->text;
    // Looks through all that is stored after the run: neither the plan's words nor the tool's name
    // may be readable there.
    const std::string written = db->get_data().dump();
    for (const char* word : {"Secret plan", "ExitPlanMode"}) EXPECT_EQ(written.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace farwick
