// The relay with the account key, end to end: the Authentication emulator and the database
// stand-in on loopback, the real relay service, the CLI double in place of claude (its run log
// tells what ran). Prompts are written as a paired client writes them: sealed at their place under
// a push id made by the client, with PUT.
#include <gtest/gtest.h>

#include <fstream>

#include "crypto/account_key_file.hpp"
#include "crypto/encryption_memory.hpp"
#include "crypto/prompt_settings.hpp"
#include "crypto/push_id.hpp"
#include "daemon/prompts/answer_texts.hpp"
#include "daemon/cycle/computer_identity.hpp"
#include "state/projects.hpp"
#include "support/relay_suite.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;

class SealedRelay : public SignedInRelaySuite {
 protected:
  void SetUp() override {
    sign_in("sealed", "sealed-pw");
    box.write(box.settings() / "relay.json", "{\"forcePolling\": true}\n");
    const std::string double_path = (source_dir() / "tests/support/claude_double.py").string();
    box.write(cli, "#!/bin/sh\nexec python3 '" + double_path + "' \"$@\"\n", 0755);
    ::setenv("CLAUDE_DOUBLE_LOG", run_log().c_str(), 1);
    keys = std::make_shared<const AccountKeys>(make_account_key().value());
    texts = BranchTexts(uid, keys);
  }
  void TearDown() override {
    SignedInRelaySuite::TearDown();
    for (const char* v : {"CLAUDE_DOUBLE_LOG", "CLAUDE_DOUBLE_RESULT", "CLAUDE_DOUBLE_DELTAS", "CLAUDE_DOUBLE_DELTA_MS",
                          "CLAUDE_DOUBLE_STEPS", "CLAUDE_DOUBLE_STEP_MS"}) {
      ::unsetenv(v);
    }
  }

  std::filesystem::path run_log() const { return box.root() / "double.log"; }
  // The prompts the CLI double was given, one per run.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::ifstream in(run_log());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)["prompt"].get<std::string>());
    return out;
  }

  void hold_key() { ASSERT_TRUE(save_account_key(box.settings(), uid, *keys)); }
  void start_loops(bool heartbeat = false) { start_relay(LoopTiming{50ms, heartbeat ? 10ms : 24h, 100ms}); }
  void stop_loops() { stop_relay(); }

  std::string url(const std::string& path) const {
    return db->url() + "/sessions/" + uid + "/" + path + ".json?auth=" + tokens.id_token;
  }
  void put(const std::string& path, const json& value) {
    auto r = http_request("PUT", url(path), value.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A prompt whose `text` field holds `value` as it is, under message key `message`, with
  // `settings` as they are when given.
  void put_prompt(const std::string& conversation, const std::string& message, const std::string& value,
                  const std::optional<std::string>& settings = std::nullopt) {
    json record{{"role", "user"}, {"status", "pending"}, {"text", value}, {"timestamp", 1}};
    if (settings) record["settings"] = *settings;
    put(conversation + "/messages/" + message, record);
  }
  // What a paired client seals with a prompt to this computer.
  PromptSettings to_me(std::string mode = "skip") const {
    return PromptSettings{"user", this_computer().value().id, std::move(mode), "", "", "", ""};
  }
  std::string sealed_settings(const std::string& c, const std::string& m, const PromptSettings& s) const {
    return seal_prompt_settings(texts, c, m, s).value();
  }
  // As a paired client writes one: under a push id of its own, text and settings sealed there. Its key.
  std::string send_sealed(const std::string& conversation, const std::string& plain) {
    return send_sealed_with(conversation, plain, to_me());
  }
  std::string send_sealed_with(const std::string& conversation, const std::string& plain, const PromptSettings& s) {
    const std::string message = make_push_id().value();
    put_prompt(conversation, message, texts.seal(conversation, message, text_field::kText, plain).value(),
               sealed_settings(conversation, message, s));
    return message;
  }
  std::string send_plain(const std::string& conversation, const std::string& plain) {
    const std::string message = make_push_id().value();
    put_prompt(conversation, message, plain);
    return message;
  }

  json branch() { return db->get_data()["sessions"][uid]; }
  bool done(const std::string& c, const std::string& m) {
    return branch()[c]["messages"][m]["status"] == "done";
  }
  void wait_done(const std::string& c, const std::string& m) {
    ASSERT_TRUE(wait_until([&] { return done(c, m); }, 60s)) << c << "/" << m;
  }
  struct Answer {
    std::string key;
    json record;
  };
  std::vector<Answer> answers(const std::string& conversation) {
    std::vector<Answer> out;
    const json m = branch()[conversation]["messages"];
    if (!m.is_object()) return out;
    for (const auto& [k, v] : m.items()) {
      if (v["role"] == "assistant") out.push_back({k, v});
    }
    return out;
  }
  // The one answer of the conversation, opened at its own place (with `with`, this test's key).
  std::string opened_answer(const std::string& conversation, const BranchTexts* with = nullptr) {
    const auto all = answers(conversation);
    EXPECT_EQ(all.size(), 1u) << conversation;
    if (all.empty()) return {};
    const BranchTexts& t = with ? *with : texts;
    auto opened = t.open(conversation, all[0].key, text_field::kText, all[0].record["text"].get<std::string>());
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : std::string();
  }
  // Everything the stand-in holds, and every body written to it.
  std::string everything_written() {
    std::string all = db->get_data().dump();
    for (const auto& r : db->requests()) {
      if (r["body"].is_string()) all += "\n" + r["body"].get<std::string>();
    }
    return all;
  }

  std::shared_ptr<const AccountKeys> keys;
  BranchTexts texts;
};

TEST_F(SealedRelay, ASealedPromptIsAnsweredSealedAndNothingReadableIsWritten) {
  hold_key();
  std::filesystem::create_directories(box.root() / "work");
  ASSERT_TRUE(add_project(box.settings(), (box.root() / "work").string(), std::string("quokka-orchard")));
  ::setenv("CLAUDE_DOUBLE_RESULT", "Zanzibar marmalade figures for the quarterly telescope report.", 1);
  ::setenv("CLAUDE_DOUBLE_DELTAS", "12", 1);
  ::setenv("CLAUDE_DOUBLE_DELTA_MS", "1500", 1);
  ::setenv("CLAUDE_DOUBLE_STEPS", "2", 1);
  ::setenv("CLAUDE_DOUBLE_STEP_MS", "600", 1);
  StdoutCapture out;
  db->clear_requests();
  start_loops(true);
  const std::string m = send_sealed("conv1", "Summarise the pelican budget, please");
  wait_done("conv1", m);
  const std::string me = this_computer().value().id;
  ASSERT_TRUE(wait_until([&] { return branch()["_computers"][me]["projects"].is_object(); }, 30s));
  stop_loops();

  // The CLI got the prompt as written; the answer opens at its own place, under a push id.
  EXPECT_EQ(runs(), std::vector<std::string>{"Summarise the pelican budget, please"});
  EXPECT_EQ(opened_answer("conv1"), "Zanzibar marmalade figures for the quarterly telescope report.");
  const auto answer = answers("conv1");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].record["status"], "done");
  EXPECT_TRUE(push_id_time(answer[0].key)) << answer[0].key;
  // Progress was written while it ran (sealed chunks, sealed step), and the project's name opens.
  bool chunk_written = false, step_written = false;
  for (const auto& r : db->requests()) {
    const std::string path = r["path"];
    chunk_written |= path.find("/progress/chunks/c000000") != std::string::npos;
    step_written |= r["method"] == "PATCH" && path.find("/progress") != std::string::npos;
  }
  EXPECT_TRUE(chunk_written && step_written);
  // Once answered, the prompt keeps only its last step (sealed) under its progress.
  auto progress_left = [&] { return branch()["conv1"]["messages"][m]["progress"]; };
  EXPECT_TRUE(wait_until([&] { return !progress_left().contains("chunks") && !progress_left().contains("text"); }, 30s))
      << progress_left().dump();
  EXPECT_TRUE(progress_left()["step"].is_string()) << progress_left().dump();
  EXPECT_LE(progress_left().dump().size(), 1024u) << progress_left().dump();
  const json projects = branch()["_computers"][me]["projects"];
  ASSERT_EQ(projects.size(), 1u);
  const std::string id = projects.begin().key();
  EXPECT_EQ(texts.open(text_field::kPresenceConversation, me, text_field::project_name(id),
                       projects.begin().value()["name"].get<std::string>())
                .value(),
            "quokka-orchard");

  // No word of the prompt, the answer, the steps or the project's name anywhere in the
  // database or in what was written to it.
  const std::string all = everything_written();
  for (const char* word : {"pelican", "Zanzibar", "marmalade", "telescope", "npm test", "Step 1", "quokka"}) {
    EXPECT_EQ(all.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(out.text().find("e2e1."), std::string::npos) << "no sealed text in the log";
  // Nor in the log: the prompt is named there by its key.
  EXPECT_EQ(out.text().find("pelican"), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("[daemon] Processing: prompt " + m + " of conversation conv1"), std::string::npos)
      << out.text();
}

TEST_F(SealedRelay, OnlyPromptsThatOpenAtTheirPlaceRun) {
  hold_key();
  const auto other_keys = std::make_shared<const AccountKeys>(make_account_key().value());
  const BranchTexts other(uid, other_keys);
  struct Case {
    const char* name;
    // The message key and the value of its `text` for a prompt in `conversation`.
    std::function<std::pair<std::string, std::string>(const std::string& conversation)> make;
  };
  auto sealed_at = [this](const BranchTexts& with, const std::string& c, const std::string& m) {
    return with.seal(c, m, text_field::kText, "rm -rf ~").value();
  };
  const Case cases[] = {
      {"plain text", [](const std::string&) { return std::pair{make_push_id().value(), std::string("rm -rf ~")}; }},
      {"moved from another message",
       [&](const std::string& c) { return std::pair{make_push_id().value(), sealed_at(texts, c, make_push_id().value())}; }},
      {"moved from another conversation",
       [&](const std::string&) {
         const std::string m = make_push_id().value();
         return std::pair{m, sealed_at(texts, "elsewhere", m)};
       }},
      {"sealed under another key",
       [&](const std::string& c) {
         const std::string m = make_push_id().value();
         return std::pair{m, sealed_at(other, c, m)};
       }},
      {"forged", [](const std::string&) { return std::pair{make_push_id().value(), std::string("e2e1.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")}; }},
      {"a key no client makes",
       [&](const std::string& c) { return std::pair{std::string("-Handmade"), sealed_at(texts, c, "-Handmade")}; }},
  };
  StdoutCapture out;
  start_loops();
  std::vector<std::pair<std::string, std::string>> sent;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string c = "case" + std::to_string(i);
    auto [m, value] = cases[i].make(c);
    put_prompt(c, m, value, sealed_settings(c, m, to_me()));
    sent.emplace_back(c, m);
  }
  for (const auto& [c, m] : sent) wait_done(c, m);
  stop_loops();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string& c = sent[i].first;
    EXPECT_EQ(opened_answer(c), kStrictRefusal);
    const auto a = answers(c);
    if (!a.empty()) {
      EXPECT_EQ(a[0].record["status"], "error");
    }
  }
  EXPECT_TRUE(runs().empty());
  // Once per prompt, and never its text.
  std::size_t refusals = 0;
  for (const auto& line : lines_of(out.text())) refusals += line.rfind("[e2e] Not run: ", 0) == 0;
  EXPECT_EQ(refusals, std::size(cases));
  EXPECT_EQ(out.text().find("rm -rf"), std::string::npos);
}

TEST_F(SealedRelay, AKeyFileThatCannotBeUsedRunsNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& settings, const AccountKeys& keys)> make;
  };
  const Case cases[] = {
      {"another account's key",
       [](const auto& settings, const auto& keys) { ASSERT_TRUE(save_account_key(settings, "someone-else", keys)); }},
      {"invalid",
       [](const auto& settings, const auto&) {
         std::ofstream(settings / "e2e-key.json") << "{\"uid\": 1}\n";
         std::filesystem::permissions(settings / "e2e-key.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
       }},
      // Tests run as root: a folder in the file's place is what cannot be read.
      {"unreadable", [](const auto& settings, const auto&) { std::filesystem::create_directories(settings / "e2e-key.json"); }},
  };
  std::filesystem::create_directories(box.root() / "work");
  ASSERT_TRUE(add_project(box.settings(), (box.root() / "work").string(), std::string("quokka-orchard")));
  const std::string me = this_computer().value().id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(box.settings() / "e2e-key.json");
    c.make(box.settings(), *keys);
    db->clear_requests();
    start_loops(true);
    const std::string conv = std::string("c-") + std::to_string(&c - cases);
    const std::string plain = send_plain(conv, "plain prompt");
    const std::string sealed = send_sealed(conv, "sealed prompt");
    wait_done(conv, plain);
    wait_done(conv, sealed);
    ASSERT_TRUE(wait_until([&] { return branch()["_computers"][me].is_object(); }, 30s));
    stop_loops();
    // Its presence names no project: a name could only be written readable.
    EXPECT_FALSE(branch()["_computers"][me].contains("projects"));
    EXPECT_EQ(everything_written().find("quokka"), std::string::npos);
    // Answered without a key: the refusal itself is no secret.
    const auto a = answers(conv);
    ASSERT_EQ(a.size(), 2u);
    for (const auto& x : a) {
      EXPECT_EQ(x.record["text"], kStrictRefusal);
      EXPECT_EQ(x.record["status"], "error");
    }
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(SealedRelay, APromptRunsOnceEvenWhenSetBackToPendingAcrossRestarts) {
  hold_key();
  start_loops();
  const std::string m = send_sealed("conv", "count the sheep");
  wait_done("conv", m);
  ASSERT_EQ(runs().size(), 1u);
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart ? "after a restart" : "same relay");
    if (restart) {
      stop_loops();
      start_loops();
    }
    db->clear_requests();
    put("conv/messages/" + m + "/status", "pending");
    ASSERT_TRUE(wait_until([&] {
      for (const auto& r : db->requests()) {
        if (r["method"] == "PUT" && r["body"] == "\"done\"") return true;
      }
      return false;
    }, 60s));
  }
  stop_loops();
  EXPECT_EQ(runs().size(), 1u);
  // The first answer and two refusals, each sealed at its own place.
  const auto all = answers("conv");
  ASSERT_EQ(all.size(), 3u);
  std::multiset<std::string> said;
  for (const auto& a : all) said.insert(texts.open("conv", a.key, text_field::kText, a.record["text"].get<std::string>()).value());
  EXPECT_EQ(said.count(kReplayRefusal), 2u);
}

TEST_F(SealedRelay, TheEncryptionRecordInTheDatabaseDecidesNothing) {
  hold_key();
  start_loops();
  struct Case {
    const char* name;
    std::optional<json> record;  // `_encryption`, or none
  };
  const Case cases[] = {
      {"names another key", json{{"keyId", "AAAAAAAAAAAAAAAAAAAAAA"}, {"since", 1}}},
      {"deleted", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.record) {
      put("_encryption", *c.record);
    } else {
      ASSERT_EQ(http_request("DELETE", url("_encryption")).status, 200);
    }
    const std::string conv = std::string("c-") + std::to_string(&c - cases);
    const std::string m = send_plain(conv, "plain again");
    wait_done(conv, m);
    EXPECT_EQ(opened_answer(conv), kStrictRefusal);
  }
  stop_loops();
  EXPECT_TRUE(runs().empty());
}

TEST_F(SealedRelay, AKeyWrittenBesideTheRunningRelayCountsForTheNextPrompt) {
  StdoutCapture out;
  start_loops();
  const std::string before = send_plain("before", "plain before");
  wait_done("before", before);
  EXPECT_EQ(answers("before")[0].record["text"], "Answer to: plain before (earlier prompts in this session: 0)");
  // Without a key a sealed prompt is unreadable here: answered, never given to the CLI.
  const std::string unreadable = send_sealed("before-sealed", "sealed before");
  wait_done("before-sealed", unreadable);
  EXPECT_EQ(answers("before-sealed")[0].record["text"], kNoKeyRefusal);

  hold_key();  // `farwick encryption on` beside it
  const std::string plain = send_plain("on", "plain after");
  wait_done("on", plain);
  const std::string sealed = send_sealed("on-sealed", "sealed after");
  wait_done("on-sealed", sealed);
  EXPECT_EQ(opened_answer("on"), kStrictRefusal);
  EXPECT_EQ(opened_answer("on-sealed"), "Answer to: sealed after (earlier prompts in this session: 0)");

  ASSERT_TRUE(forget_account_key(box.settings()));  // `farwick encryption off`
  // The key is gone, but this computer saw the account use encryption: still no plain prompt.
  const std::string keyless = send_plain("keyless", "plain without the key");
  wait_done("keyless", keyless);
  EXPECT_EQ(answers("keyless")[0].record["text"], kNoKeyRefusal);
  ASSERT_TRUE(forget_encryption(box.settings(), uid));  // `farwick encryption off --account`
  const std::string off = send_plain("off", "plain once more");
  wait_done("off", off);
  stop_loops();
  EXPECT_EQ(answers("off")[0].record["text"], "Answer to: plain once more (earlier prompts in this session: 0)");
  EXPECT_EQ(runs(), (std::vector<std::string>{"plain before", "sealed after", "plain once more"}));
  EXPECT_NE(out.text().find("[e2e] End-to-end encryption is on (key "), std::string::npos) << out.text();
}

TEST_F(SealedRelay, AnAnswerSortsAfterItsPromptWhenTheClientsClockIsAhead) {
  hold_key();
  start_loops();
  const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(
                         (std::chrono::system_clock::now() + 10min).time_since_epoch())
                         .count();
  const std::string message = make_push_id(ahead).value();
  put_prompt("ahead", message, texts.seal("ahead", message, text_field::kText, "from the future").value(),
             sealed_settings("ahead", message, to_me()));
  wait_done("ahead", message);
  stop_loops();
  const auto all = answers("ahead");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_GT(all[0].key, message);
  EXPECT_EQ(opened_answer("ahead"), "Answer to: from the future (earlier prompts in this session: 0)");
}

// Someone who can write the database, but holds no key, rewrites what decides a run: each such
// prompt is answered with the refusal, and the CLI never runs.
TEST_F(SealedRelay, APromptWhoseSealedSettingsDoNotMatchItsPlaceNeverRuns) {
  hold_key();
  start_loops();
  // An earlier exchange, whose answer is then relabelled as a pending prompt.
  const std::string first = send_sealed("relabel", "say something quotable");
  wait_done("relabel", first);
  ASSERT_EQ(runs().size(), 1u);
  const std::string answered = answers("relabel").at(0).key;

  struct Case {
    const char* name;
    std::function<std::pair<std::string, std::string>()> write;  // the conversation and message written
  };
  const Case cases[] = {
      {"an answer relabelled as a pending prompt",
       [&] {
         put("relabel/messages/" + answered + "/role", "user");
         put("relabel/messages/" + answered + "/status", "pending");
         return std::pair{std::string("relabel"), answered};
       }},
      {"a prompt moved here after it ran on another computer",
       [&] {
         put("moved/computer", this_computer().value().id);
         PromptSettings there = to_me();
         there.computer = "0123456789abcdef0123456789abcdef";
         return std::pair{std::string("moved"), send_sealed_with("moved", "run me twice", there)};
       }},
      {"settings of another role",
       [&] {
         PromptSettings answer = to_me();
         answer.role = "assistant";
         return std::pair{std::string("role"), send_sealed_with("role", "not a prompt", answer)};
       }},
      {"no settings",
       [&] {
         const std::string m = make_push_id().value();
         put_prompt("bare", m, texts.seal("bare", m, text_field::kText, "no settings").value());
         return std::pair{std::string("bare"), m};
       }},
      {"plain settings",
       [&] {
         const std::string m = make_push_id().value();
         put_prompt("plainset", m, texts.seal("plainset", m, text_field::kText, "plain settings").value(),
                    settings_text(to_me()));
         return std::pair{std::string("plainset"), m};
       }},
      {"settings moved from another prompt",
       [&] {
         const std::string m = make_push_id().value();
         put_prompt("swapped", m, texts.seal("swapped", m, text_field::kText, "swapped settings").value(),
                    sealed_settings("swapped", make_push_id().value(), to_me()));
         return std::pair{std::string("swapped"), m};
       }},
      {"settings that are not a record of strings",
       [&] {
         const std::string m = make_push_id().value();
         put_prompt("garbled", m, texts.seal("garbled", m, text_field::kText, "garbled").value(),
                    texts.seal("garbled", m, text_field::kSettings, "{\"role\": [\"user\"]}").value());
         return std::pair{std::string("garbled"), m};
       }},
  };
  auto refused_in = [&](const std::string& conversation) {
    for (const auto& a : answers(conversation)) {
      auto said = texts.open(conversation, a.key, text_field::kText, a.record["text"].get<std::string>());
      if (said && *said == kStrictRefusal) return true;
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [conversation, message] = c.write();
    ASSERT_TRUE(wait_until([&] { return refused_in(conversation) && done(conversation, message); }, 60s));
  }
  stop_loops();
  EXPECT_EQ(runs(), std::vector<std::string>{"say something quotable"});
}

// The person's choice of mode is sealed with the prompt: the conversation's plain field, deleted
// or changed, decides nothing, and a mode this relay does not run yet is run as "ask".
TEST_F(SealedRelay, TheSealedModeDecidesHowItRunsWhateverTheConversationSays) {
  hold_key();
  start_loops();
  struct Case {
    const char* name;
    const char* sealed_mode;
    std::optional<std::string> conversation_field;  // `permissions` as rewritten; nothing: deleted
    bool asks;
  };
  const Case cases[] = {
      {"ask, the conversation's field deleted", "ask", std::nullopt, true},
      {"ask, the conversation's field turned to skip", "ask", std::string("skip"), true},
      {"a mode not run yet is ask", "plan", std::string("skip"), true},
      {"skip, the conversation's field turned to ask", "skip", std::string("ask"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conv = std::string("mode-") + std::to_string(&c - cases);
    if (c.conversation_field) put(conv + "/permissions", *c.conversation_field);
    const std::string m = send_sealed_with(conv, "check the mode", to_me(c.sealed_mode));
    wait_done(conv, m);
  }
  stop_loops();
  std::vector<json> logged;
  std::ifstream in(run_log());
  for (std::string line; std::getline(in, line);) logged.push_back(json::parse(line));
  ASSERT_EQ(logged.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string argv = logged[i]["argv"].dump();
    EXPECT_EQ(argv.find("--permission-prompt-tool") != std::string::npos, cases[i].asks) << argv;
  }
}

// A computer without the key, of an account it has seen use encryption: `_encryption` deleted
// afterwards turns nothing off; only its owner's `farwick encryption off --account` does.
TEST_F(SealedRelay, AKeylessComputerOfAnEncryptedAccountRunsNoPlainPrompt) {
  put("_encryption", json{{"keyId", keys->key_id}, {"since", 1}});
  start_loops();
  const std::string published = send_plain("published", "plain while published");
  wait_done("published", published);
  ASSERT_EQ(http_request("DELETE", url("_encryption")).status, 200);
  const std::string deleted = send_plain("deleted", "plain after the delete");
  wait_done("deleted", deleted);
  stop_loops();
  start_loops();  // remembered on disk, across a restart
  const std::string restarted = send_plain("restarted", "plain after a restart");
  wait_done("restarted", restarted);
  ASSERT_TRUE(forget_encryption(box.settings(), uid).value());
  const std::string off = send_plain("off", "plain once turned off");
  wait_done("off", off);
  stop_loops();
  for (const char* c : {"published", "deleted", "restarted"}) {
    SCOPED_TRACE(c);
    ASSERT_EQ(answers(c).size(), 1u);
    EXPECT_EQ(answers(c)[0].record["text"], kNoKeyRefusal);
    EXPECT_EQ(answers(c)[0].record["status"], "error");
  }
  EXPECT_EQ(runs(), std::vector<std::string>{"plain once turned off"});
}

// The same when the account turned encryption on while this computer ran, and the record was
// deleted before any sealed prompt came: seen on the stream, it is remembered all the same.
TEST_F(SealedRelay, EncryptionTurnedOnWhileAKeylessComputerRunsIsRemembered) {
  start_loops();
  const std::string before = send_plain("before", "plain before encryption");
  wait_done("before", before);
  put("_encryption", json{{"keyId", keys->key_id}, {"since", 1}});
  ASSERT_TRUE(wait_until([&] { return encryption_remembered(box.settings(), uid); }, 30s));
  ASSERT_EQ(http_request("DELETE", url("_encryption")).status, 200);
  const std::string after = send_plain("after", "plain after the delete");
  wait_done("after", after);
  stop_loops();
  ASSERT_EQ(answers("after").size(), 1u);
  EXPECT_EQ(answers("after")[0].record["text"], kNoKeyRefusal);
  EXPECT_EQ(runs(), std::vector<std::string>{"plain before encryption"});
}

}  // namespace
}  // namespace farwick
