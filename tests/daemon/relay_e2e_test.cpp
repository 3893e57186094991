// The relay with the account key, end to end: the Authentication emulator and the database
// stand-in on loopback, the real relay service, the CLI double in place of claude (its run log
// tells what ran). Prompts are written as a paired client writes them: sealed at their place under
// a push id made by the client, with PUT.
#include <gtest/gtest.h>

#include <fstream>

#include "crypto/account_key_file.hpp"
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
  // A prompt whose `text` field holds `value` as it is, under message key `message`.
  void put_prompt(const std::string& conversation, const std::string& message, const std::string& value) {
    put(conversation + "/messages/" + message,
        json{{"role", "user"}, {"status", "pending"}, {"text", value}, {"timestamp", 1}});
  }
  // As a paired client writes one: under a push id of its own, sealed there. Its key.
  std::string send_sealed(const std::string& conversation, const std::string& plain) {
    const std::string message = make_push_id().value();
    put_prompt(conversation, message, texts.seal(conversation, message, text_field::kText, plain).value());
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
    put_prompt(c, m, value);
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
  put_prompt("ahead", message, texts.seal("ahead", message, text_field::kText, "from the future").value());
  wait_done("ahead", message);
  stop_loops();
  const auto all = answers("ahead");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_GT(all[0].key, message);
  EXPECT_EQ(opened_answer("ahead"), "Answer to: from the future (earlier prompts in this session: 0)");
}

}  // namespace
}  // namespace farwick
