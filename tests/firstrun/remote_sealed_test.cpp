// farwick-remote with end-to-end encryption, as a program against the Authentication emulator and
// the database stand-in: what it writes is sealed at its place, what a computer writes back opens
// (or shows as unreadable), and without a key on an account that encrypts it sends nothing. Then
// `send` asking `Allow? [y/N]` on a terminal, with the real relay and the CLI double in ask mode;
// and the part that opens a record's texts, alone.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

#include "crypto/account_key.hpp"
#include "crypto/account_key_file.hpp"
#include "crypto/branch_texts.hpp"
#include "crypto/prompt_settings.hpp"
#include "crypto/push_id.hpp"
#include "crypto/sealed_text.hpp"
#include "firstrun/remote_fixture.hpp"
#include "remote/branch_records.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kUnreadable(kUnreadableText);

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AccountKeys new_keys() {
  auto k = make_account_key();
  EXPECT_TRUE(k) << k.error();
  return k ? std::move(*k) : AccountKeys{};
}

// How often `part` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class RemoteSealed : public RemoteProgramSuite {
 protected:
  // Texts at their places under `k` (the account's key unless another is named), as the relay
  // and the other clients write them.
  BranchTexts texts_under(const AccountKeys& k) const { return BranchTexts(uid, std::make_shared<const AccountKeys>(k)); }
  std::string seal(const std::string& conversation, const std::string& message, const std::string& field,
                   const std::string& plain, const AccountKeys* under = nullptr) const {
    auto sealed = texts_under(under ? *under : keys).seal(conversation, message, field, plain);
    EXPECT_TRUE(sealed) << sealed.error();
    return sealed ? *sealed : std::string();
  }
  std::string opened(const std::string& conversation, const std::string& message, const std::string& field,
                     const json& value) const {
    if (!value.is_string()) return "(not a text: " + value.dump() + ")";
    auto text = texts_under(keys).open(conversation, message, field, value.get<std::string>());
    return text ? *text : "(does not open: " + text.error() + ")";
  }
  void keep_key(const AccountKeys& k, const std::string& for_uid) {
    auto saved = save_account_key(box.settings(), for_uid, k);
    ASSERT_TRUE(saved) << saved.error();
  }
  void forget_key() { std::filesystem::remove_all(box.settings() / kAccountKeyFileName); }
  void turn_encryption_on() { write("PUT", "_encryption", {{"keyId", keys.key_id}, {"since", now_ms()}}); }

  // A branch where computer "comp1" (host "box") publishes project p1 "Repo A" sealed at its
  // place and p2 sealed under another key, and conversation c1 in p1 has a running prompt with
  // approval requests: a1 sealed at its place, a2 under another key, a3 moved from a1's place.
  void write_sealed_branch() {
    json b;
    b["_computers"]["comp1"] = {
        {"hostname", "box"},
        {"status", "idle"},
        {"lastSeen", now_ms()},
        {"projects",
         {{"p1", {{"name", seal("_computers", "comp1", "projects/p1/name", "Repo A")}}},
          {"p2", {{"name", seal("_computers", "comp1", "projects/p2/name", "Repo B", &other_keys)}}}}}};
    json prompt = {{"role", "user"},
                   {"status", "processing"},
                   {"text", seal("c1", "m1", "text", "deploy the thing")},
                   {"timestamp", 2000},
                   {"claimedBy", {{"computer", "comp1"}, {"host", "box"}}}};
    prompt["approvals"]["a1"] = {{"tool", seal("c1", "m1", "approvals/a1/tool", "Bash")},
                                 {"details", seal("c1", "m1", "approvals/a1/details", "rm -rf build")},
                                 {"requested", 3000}};
    prompt["approvals"]["a2"] = {
        {"tool", seal("c1", "m1", "approvals/a2/tool", "Write")},
        {"details", seal("c1", "m1", "approvals/a2/details", "notes.txt", &other_keys)},
        {"requested", 4000}};
    prompt["approvals"]["a3"] = {{"tool", seal("c1", "m1", "approvals/a3/tool", "Edit")},
                                 {"details", seal("c1", "m1", "approvals/a1/details", "moved")},
                                 {"requested", 5000}};
    // Rewritten by someone who can write the database: a harmless-looking plain request.
    prompt["approvals"]["a4"] = {{"tool", "Read"}, {"details", "README.md"}, {"requested", 6000}};
    // A plan and a question, sealed at their places.
    prompt["approvals"]["a5"] = {{"kind", "plan"},
                                 {"tool", seal("c1", "m1", "approvals/a5/tool", "ExitPlanMode")},
                                 {"details", seal("c1", "m1", "approvals/a5/details", "{}")},
                                 {"plan", seal("c1", "m1", "approvals/a5/plan", "# Deploy\n1. Build")},
                                 {"requested", 7000}};
    const json questions = json::parse(R"([{"question": "Where?", "header": "Target", "multiSelect": false,
        "options": [{"label": "staging", "description": "first"}, {"label": "prod"}]}])");
    prompt["approvals"]["a6"] = {{"kind", "question"},
                                 {"tool", seal("c1", "m1", "approvals/a6/tool", "AskUserQuestion")},
                                 {"details", seal("c1", "m1", "approvals/a6/details", "{}")},
                                 {"questions", seal("c1", "m1", "approvals/a6/questions", questions.dump())},
                                 {"requested", 8000}};
    const PromptSettings own{"conversation", "comp1", "plan", "p1", "sonnet", "", ""};
    b["c1"] = {{"computer", "comp1"}, {"project", "p1"}, {"createdAt", 1000}, {"messages", {{"m1", prompt}}},
               {"settings", seal_conversation_settings(texts_under(keys), "c1", own).value()}};
    write("PUT", "", b);
  }

  AccountKeys keys = new_keys();
  AccountKeys other_keys = new_keys();
};

// The prompt goes in sealed at its place under a key made on the device; the progress and answer a
// computer writes back show opened, and a text that does not open here shows as unreadable, never
// in its sealed form. Without a key a plain prompt is written as before.
TEST_F(RemoteSealed, SendSealsThePromptAndOpensWhatComesBack) {
  struct Case {
    const char* name;
    bool key;  // this device holds the account's key
    // The answer's text as the computer writes it, given its conversation and message key.
    std::function<std::string(const std::string&, const std::string&)> answer;
    bool error;
    int exit_code;
    std::string out;
    std::vector<std::string> err;  // parts of stderr
  };
  const std::vector<Case> cases = {
      {"sealed at its place", true,
       [this](const std::string& c, const std::string& m) { return seal(c, m, "text", "The answer."); },
       false, 0, "The answer.\n", {"First words. ", "\n[Running: npm test]\n", kUnreadable}},
      {"moved from another message", true,
       [this](const std::string& c, const std::string&) { return seal(c, "-Nother", "text", "Moved."); },
       false, 0, kUnreadable + "\n", {"First words. "}},
      {"sealed under another key", true,
       [this](const std::string& c, const std::string& m) {
         return seal(c, m, "text", "Other key.", &other_keys);
       },
       false, 0, kUnreadable + "\n", {"First words. "}},
      {"an error, sealed", true,
       [this](const std::string& c, const std::string& m) { return seal(c, m, "text", "It failed."); },
       true, 1, "", {"the answer is an error: It failed."}},
      {"not a sealed text at all, though it looks like one", true,
       [](const std::string&, const std::string&) { return std::string("e2e1.not-base64url!"); }, false, 0,
       kUnreadable + "\n", {}},
      {"plain, from a computer without the key", true,
       [](const std::string&, const std::string&) { return std::string("Plain answer."); }, false, 0,
       "Plain answer.\n", {}},
      {"sealed, and this device has no key", false,
       [this](const std::string& c, const std::string& m) { return seal(c, m, "text", "Sealed."); },
       false, 0, kUnreadable + "\n", {"[" + kUnreadable + "]\n"}},
  };
  const std::string prompt_text = "the secret plan, step 42";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->reset();
    forget_key();
    if (c.key) keep_key(keys, uid);
    // The one computer that reports: a sealed prompt is addressed to it.
    write("PUT", "_computers/comp1", {{"hostname", "box"}, {"status", "idle"}, {"lastSeen", now_ms()}});
    const auto err_file = box.root() / "send.err";
    auto send = start_remote({"send", "--timeout", "60", prompt_text}, err_file);
    ASSERT_TRUE(err_says(err_file, "(continue it with --conversation")) << err_of(err_file);
    const std::string conv = conversation_named_in(err_of(err_file));
    const json messages = branch()[conv]["messages"];
    ASSERT_EQ(messages.size(), 1u) << messages.dump();
    const std::string key = messages.begin().key();
    const json stored = messages.begin().value();
    EXPECT_EQ(stored["role"], "user");
    EXPECT_EQ(stored["status"], "pending");
    if (c.key) {
      ASSERT_TRUE(stored["text"].is_string());
      EXPECT_TRUE(is_sealed_text(stored["text"].get<std::string>())) << stored.dump();
      EXPECT_EQ(opened(conv, key, "text", stored["text"]), prompt_text);
      const auto made = push_id_time(key);
      ASSERT_TRUE(made) << key << " is a push id";
      EXPECT_LT(std::abs(*made - now_ms()), 60'000) << "made on the device, now";
      // What decides the run is sealed with it: a person's prompt for comp1, in the default mode.
      auto settings = open_prompt_settings(texts_under(keys), conv, key, stored["settings"].get<std::string>());
      ASSERT_TRUE(settings) << settings.error();
      EXPECT_EQ(*settings, (PromptSettings{"user", "comp1", "skip", "", "", "", ""}));
      auto own = open_conversation_settings(texts_under(keys), conv, branch()[conv]["settings"].get<std::string>());
      ASSERT_TRUE(own) << own.error();
      EXPECT_EQ(own->role, "conversation");
      EXPECT_EQ(own->computer, "comp1");
    } else {
      EXPECT_EQ(stored["text"], prompt_text) << "as today";
    }

    // The computer's side: the claim, the progress (one chunk moved from the first one's place),
    // then the answer under a push id of its own and the prompt marked done.
    json claim = {{"status", "processing"}, {"claimedBy", {{"computer", "comp1"}, {"host", "box"}}}};
    claim["progress"] = {{"step", seal(conv, key, "progress/step", "Running: npm test")},
                         {"text", seal(conv, key, "progress/text", "First words. ")},
                         {"chunks",
                          {{"c000000", seal(conv, key, "progress/chunks/c000000", "First words. ")},
                           {"c000001", seal(conv, key, "progress/chunks/c000000", "Moved words. ")}}}};
    write("PATCH", conv + "/messages/" + key, claim);
    const std::string step_shown = c.key ? "[Running: npm test]\n" : "[" + kUnreadable + "]\n";
    ASSERT_TRUE(err_says(err_file, step_shown)) << err_of(err_file);
    auto answer_key = make_push_id();
    ASSERT_TRUE(answer_key);
    write("PUT", conv + "/messages/" + *answer_key,
          {{"role", "assistant"}, {"text", c.answer(conv, *answer_key)}, {"status", c.error ? "error" : "done"},
           {"timestamp", now_ms()}});
    write("PATCH", conv + "/messages/" + key, {{"status", "done"}, {"progress", nullptr}});
    auto run = finish_program(*send, err_file);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, c.out) << run.err;
    for (const auto& part : c.err) EXPECT_TRUE(contains(run.err, part)) << part << " missing from:\n" << run.err;
    EXPECT_FALSE(contains(run.out + run.err, std::string(kSealedTextPrefix))) << "never the sealed form";
    EXPECT_FALSE(contains(run.err, "Moved words.")) << run.err;
  }
}

// Where the account encrypts, a device without a usable key writes nothing a computer would have
// to refuse: send, approve and deny stop first and say how to pair.
TEST_F(RemoteSealed, WithoutAUsableKeyNothingIsWrittenForAnAccountThatEncrypts) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no key", [this]() { turn_encryption_on(); }, {"send", "hello"},
       "this account uses end-to-end encryption and this device has no key"},
      {"another account's key",
       [this]() {
         turn_encryption_on();
         keep_key(keys, "someone-else");
       },
       {"send", "hello"}, "(the kept key is another account's)"},
      {"a key the account no longer uses",
       [this]() {
         turn_encryption_on();
         keep_key(other_keys, uid);
       },
       {"send", "hello"}, "is not the one the account uses now"},
      {"a key file that cannot be used", [this]() {
         std::filesystem::create_directories(box.settings() / kAccountKeyFileName / "x");
       },
       {"send", "hello"}, "this device's end-to-end key cannot be used"},
      {"approve without a key", [this]() { turn_encryption_on(); }, {"approve", "a1"},
       "this device has no key"},
      {"deny without a key", [this]() { turn_encryption_on(); }, {"deny", "a1"},
       "this device has no key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->reset();
    forget_key();
    c.arrange();
    const json before = branch();
    auto run = remote(c.args);
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_TRUE(contains(run.err, c.err)) << run.err;
    EXPECT_TRUE(contains(run.err, "farwick-remote pair")) << run.err;
    EXPECT_EQ(branch(), before) << "nothing written";
  }
}

// conversations, approvals and cancel show the texts opened (or unreadable); approve and deny
// write their decision, and a denial's message, sealed at their places.
TEST_F(RemoteSealed, ListsOpenTextsAndDecisionsAreSealed) {
  keep_key(keys, uid);
  write_sealed_branch();

  auto list = remote({"conversations"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  const auto rows = lines_of(list.out);
  ASSERT_EQ(rows.size(), 2u) << list.out;
  EXPECT_TRUE(std::regex_match(rows[1], std::regex("c1 +1  \\S+ \\S+  box +Repo_A"))) << rows[1];

  auto open = remote({"approvals"});
  EXPECT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(lines_of(open.out), (std::vector<std::string>{"ID  CONVERSATION  COMPUTER  TOOL  DETAILS",
                                                          "a1  c1  comp1  Bash  rm -rf build",
                                                          "a2  c1  comp1  Write  " + kUnreadable,
                                                          "a3  c1  comp1  Edit  " + kUnreadable,
                                                          "a4  c1  comp1  " + kUnreadable + "  " + kUnreadable,
                                                          "a5  c1  comp1  plan  # Deploy…",
                                                          "    # Deploy",
                                                          "    1. Build",
                                                          "a6  c1  comp1  question  1 question",
                                                          "    Where?",
                                                          "      staging  first",
                                                          "      prod"}))
      << open.out;

  // What does not read here is only ever denied; a question is answered, a plan approved with what follows.
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  const Refused refused[] = {
      {{"approve", "a4"}, "request a4 cannot be approved: " + kUnreadable},
      {{"approve", "a2"}, "request a2 cannot be approved: " + kUnreadable},
      {{"approve", "a6"}, "is a question"},
      {{"approve", "a1", "--then", "accept-edits"}, "--then applies to a plan"},
      {{"answer", "a6", "nowhere"}, "\"nowhere\" is no option of this question"},
      {{"answer", "a5", "staging"}, "is not a question"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    const json before = branch();
    auto run = remote(r.args);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_TRUE(contains(run.err, r.err)) << run.err;
    EXPECT_EQ(branch(), before) << "nothing decided";
  }
  auto plan = remote({"approve", "a5", "--then", "accept-edits"});
  EXPECT_EQ(plan.exit_code, 0) << plan.err;
  EXPECT_EQ(plan.out, "approved a5 (plan), then accept-edits\n");
  auto question = remote({"answer", "a6", "--other", "my laptop"});
  EXPECT_EQ(question.exit_code, 0) << question.err;
  {
    const json a = branch()["c1"]["messages"]["m1"]["approvals"];
    EXPECT_EQ(opened("c1", "m1", "approvals/a5/then", a["a5"]["then"]), "accept-edits");
    EXPECT_EQ(opened("c1", "m1", "approvals/a5/decision", a["a5"]["decision"]), "allow");
    EXPECT_EQ(branch()["c1"]["mode"], "accept-edits") << "the conversation goes on in that mode";
    // Its own settings too, the rest of them as they were: what its next prompts are sent with.
    auto own = open_conversation_settings(texts_under(keys), "c1", branch()["c1"]["settings"].get<std::string>());
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(*own, (PromptSettings{"conversation", "comp1", "accept-edits", "p1", "sonnet", "", ""}));
    EXPECT_EQ(json::parse(opened("c1", "m1", "approvals/a6/answers", a["a6"]["answers"])), (json{{"Where?", "my laptop"}}));
  }
  auto deny_plain = remote({"deny", "a4"});
  EXPECT_EQ(deny_plain.exit_code, 0) << deny_plain.err;

  struct Decision {
    std::vector<std::string> args;
    std::string id, decision, message;
  };
  const Decision decisions[] = {{{"approve", "a1"}, "a1", "allow", ""},
                                {{"deny", "a2", "--message", "not on a Friday"}, "a2", "deny", "not on a Friday"}};
  for (const auto& d : decisions) {
    SCOPED_TRACE(d.args[0]);
    auto run = remote(d.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const json request = branch()["c1"]["messages"]["m1"]["approvals"][d.id];
    EXPECT_EQ(opened("c1", "m1", "approvals/" + d.id + "/decision", request["decision"]), d.decision) << request.dump();
    if (!d.message.empty()) {
      EXPECT_EQ(opened("c1", "m1", "approvals/" + d.id + "/message", request["message"]), d.message) << request.dump();
    }
  }
  const std::string tree = branch().dump();
  for (const char* plain : {"\"allow\"", "\"deny\"", "not on a Friday"}) EXPECT_FALSE(contains(tree, plain)) << plain;
  EXPECT_EQ(lines_of(remote({"approvals"}).out).size(), 2u) << "a3 alone is open";

  auto cancel = remote({"cancel", "--conversation", "c1"});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_EQ(cancel.out, "cancelled m1 (running): \"deploy the thing\"\n");
}

// A conversation's settings are sealed with it: a send into one whose settings are gone or were
// rewritten in the database writes nothing and asks for them again; given again (--mode) they are
// sealed anew and the prompt carries them. The plain `permissions` never loosens a prompt.
TEST_F(RemoteSealed, SendIntoAConversationTakesOnlyItsSealedSettings) {
  const BranchTexts t = texts_under(keys);
  const PromptSettings ask{"conversation", "comp1", "ask", "", "", "", ""};
  struct Case {
    const char* name;
    std::function<json(const std::string& conversation)> settings;  // the conversation's `settings`
    std::vector<std::string> extra;                                   // arguments before the prompt
    int exit_code;           // 5: sent, and nobody answers within the second
    const char* sent_mode;   // the mode the prompt carries when sent
    const char* model = "";  // and its model and effort
    const char* effort = "";
  };
  const std::vector<Case> cases = {
      {"sealed at its place", [&](const std::string& c) { return json(seal_conversation_settings(t, c, ask).value()); },
       {}, 5, "ask"},
      {"deleted", [](const std::string&) { return json(); }, {}, 2, nullptr},
      {"rewritten as plain", [](const std::string&) { return json(settings_text({"conversation", "comp1", "skip", "", "", "", ""})); },
       {}, 2, nullptr},
      {"moved from another conversation",
       [&](const std::string&) { return json(seal_conversation_settings(t, "-Other", ask).value()); }, {}, 2, nullptr},
      {"a prompt's settings in its place",
       [&](const std::string& c) {
         return json(seal_conversation_settings(t, c, {"user", "comp1", "skip", "", "", "", ""}).value());
       },
       {}, 2, nullptr},
      {"deleted, then chosen again", [](const std::string&) { return json(); }, {"--mode", "plan"}, 5, "plan"},
      {"sealed, then changed", [&](const std::string& c) { return json(seal_conversation_settings(t, c, ask).value()); },
       {"--mode", "accept-edits", "--model", "sonnet", "--effort", "high"}, 5, "accept-edits", "sonnet", "high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->reset();
    forget_key();
    keep_key(keys, uid);
    write("PUT", "_computers/comp1", {{"hostname", "box"}, {"status", "idle"}, {"lastSeen", now_ms()}});
    const std::string conv = make_push_id().value();
    const std::string earlier = make_push_id().value();
    json record = {{"computer", "comp1"}, {"permissions", "skip"}, {"createdAt", 1000},
                   {"messages", {{earlier, {{"role", "assistant"}, {"status", "done"}, {"text", seal(conv, earlier, "text", "hi")}}}}}};
    if (const json s = c.settings(conv); !s.is_null()) record["settings"] = s;
    write("PUT", conv, record);
    std::vector<std::string> args{"send", "--timeout", "1", "--conversation", conv};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("go on");
    auto run = remote(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    const json messages = branch()[conv]["messages"];
    if (!c.sent_mode) {
      EXPECT_EQ(messages.size(), 1u) << "nothing sent: " << messages.dump();
      EXPECT_TRUE(contains(run.err, "has no end-to-end encrypted settings that open on this device")) << run.err;
      EXPECT_TRUE(contains(run.err, "--mode ask|accept-edits|plan|skip")) << run.err;
      continue;
    }
    ASSERT_EQ(messages.size(), 2u) << messages.dump();
    for (const auto& [key, m] : messages.items()) {
      if (key == earlier) continue;
      auto sent = open_prompt_settings(t, conv, key, m["settings"].get<std::string>());
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_EQ(*sent, (PromptSettings{"user", "comp1", c.sent_mode, "", c.model, c.effort, ""}));
    }
    auto own = open_conversation_settings(t, conv, branch()[conv]["settings"].get<std::string>());
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(*own, (PromptSettings{"conversation", "comp1", c.sent_mode, "", c.model, c.effort, ""}));
    // Beside them, the plain fields an older peer reads, as chosen.
    if (!c.extra.empty()) {
      EXPECT_EQ(branch()[conv]["mode"], c.sent_mode);
    }
  }
}

// --project finds a computer's project by the name it publishes sealed, or by its id; an unknown
// name lists the names as this device reads them.
TEST_F(RemoteSealed, SendFindsAProjectByItsSealedName) {
  struct Case {
    const char* name;
    bool key;
    std::string project;
    int exit_code;  // 5: started, and nobody answers within the second
    std::string err;
  };
  const std::vector<Case> cases = {
      {"by its name", true, "Repo A", 5, ""},
      {"by its id", true, "p1", 5, ""},
      {"a name sealed under another key is not known", true, "Repo B", 2,
       "no computer offers a project \"Repo B\"; the projects: Repo A (id p1, on box), " + kUnreadable +
           " (id p2, on box)"},
      {"no key", false, "Repo A", 2, "the projects: " + kUnreadable + " (id p1, on box), " + kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->reset();
    forget_key();
    if (c.key) keep_key(keys, uid);
    write_sealed_branch();
    auto run = remote({"send", "--timeout", "1", "--project", c.project, "where am I?"});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_TRUE(contains(run.err, c.err)) << run.err;
    const std::string conv = conversation_named_in(run.err);
    if (c.exit_code == 5) {
      ASSERT_FALSE(conv.empty()) << run.err;
      const json started = branch()[conv];
      EXPECT_EQ(started["computer"], "comp1") << started.dump();
      EXPECT_EQ(started["project"], "p1") << started.dump();
    } else {
      EXPECT_TRUE(conv.empty()) << "nothing sent";
    }
  }
}

// `send` on a terminal asks `Allow? [y/N]` for each tool use of its prompt and writes the answer
// as the decision; a request decided elsewhere stops being asked; without a terminal the request
// is shown and left to another client. The relay runs the CLI double in ask mode.
TEST_F(RemoteSealed, SendAsksAllowOnATerminal) {
  box.write(box.settings() / "relay.json", "{\"permissions\": \"ask\"}");
  start_relay_with_double({});
  int master = -1, terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  auto type = [&](const std::string& line) {
    ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  const std::string bash = R"(use-tool Bash {"command": "rm -rf build"})";
  const std::string write_tool = R"(use-tool Write {"file_path": "notes.txt", "content": "hello"})";
  struct Case {
    const char* name;
    bool on_terminal;
    std::string prompt;
    std::vector<std::string> typed;  // one line per `Allow? [y/N]`, in order; "\x04" ends the input
    std::string elsewhere;           // a verb another client decides the first request with
    std::string said;                // the CLI's lines about its tools
    std::vector<std::string> err;
    std::vector<std::string> decisions;  // recorded, in order of the requests
    bool interrupt = false;              // Ctrl-C at the first question, answered "n", before the typed lines
  };
  const std::vector<Case> cases = {
      {"y", true, bash, {"y"}, "", "Bash: ran", {"[allowed]"}, {"allow"}},
      {"yes", true, bash, {" YES "}, "", "Bash: ran", {"[allowed]"}, {"allow"}},
      {"n", true, bash, {"n"}, "", "Bash: denied", {"[denied]"}, {"deny"}},
      {"just Enter", true, bash, {""}, "", "Bash: denied", {"[denied]"}, {"deny"}},
      {"two requests, one after the other", true, bash + "\n" + write_tool, {"n", "y"}, "", "\nWrite: ran",
       {"[denied]", "[Write asks for approval: request ", "notes.txt", "[allowed]"}, {"deny", "allow"}},
      {"decided elsewhere while asked", true, bash, {}, "approve", "Bash: ran",
       {"[no longer asked: decided elsewhere (allow)]"}, {"allow"}},
      {"no terminal", false, bash, {}, "deny", "Bash: denied",
       {"[waiting for a decision from another client: farwick-remote approve "}, {"deny"}},
      {"end of input at the question", true, bash, {"\x04"}, "deny", "Bash: denied",
       {"[no answer typed: request "}, {"deny"}},
      {"Ctrl-C at the question, not cancelled", true, bash, {"y"}, "", "Bash: ran",
       {"Cancel the running prompt? [y/N]", "[Bash still waits for a decision]\nAllow? [y/N] ", "[allowed]"},
       {"allow"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto err_file = box.root() / "send.err";
    auto send = start_remote({"send", "--timeout", "200", c.prompt}, err_file, c.on_terminal ? terminal : -1);
    ASSERT_TRUE(err_says(err_file, "[Bash asks for approval: request ")) << err_of(err_file);
    ASSERT_TRUE(err_says(err_file, "rm -rf build\n")) << err_of(err_file);
    // The i-th request is asked, and its question is the last thing shown.
    auto asked = [&](std::size_t i) {
      return wait_until([&] {
        const std::string err = err_of(err_file);
        return count_of(err, "asks for approval: request ") == i + 1 && err.ends_with("Allow? [y/N] ");
      }, 60s);
    };
    if (c.interrupt) {
      ASSERT_TRUE(asked(0)) << err_of(err_file);
      ::kill(send->pid(), SIGINT);
      ASSERT_TRUE(err_says(err_file, "Cancel the running prompt? [y/N]")) << err_of(err_file);
      type("n\n");
      ASSERT_TRUE(err_says(err_file, "still waits for a decision")) << err_of(err_file);
    }
    for (std::size_t i = 0; i < c.typed.size(); ++i) {
      ASSERT_TRUE(asked(i)) << err_of(err_file);
      type(c.typed[i] == "\x04" ? c.typed[i] : c.typed[i] + "\n");
    }
    if (!c.elsewhere.empty()) {
      if (!c.typed.empty()) {
        ASSERT_TRUE(err_says(err_file, "[no answer typed: request ")) << err_of(err_file);
      } else if (c.on_terminal) {
        ASSERT_TRUE(asked(0)) << err_of(err_file);
      } else {
        EXPECT_FALSE(contains(err_of(err_file), "Allow?")) << err_of(err_file);
      }
      std::smatch m;
      const std::string err = err_of(err_file);
      ASSERT_TRUE(std::regex_search(err, m, std::regex("request ([0-9a-f]{32})\\]"))) << err;
      auto decided = remote({c.elsewhere, m[1].str()});
      EXPECT_EQ(decided.exit_code, 0) << decided.err;
    }
    auto run = finish_program(*send, err_file);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(contains(run.out, c.said)) << run.out;
    for (const auto& part : c.err) EXPECT_TRUE(contains(run.err, part)) << part << " missing from:\n" << run.err;
    if (c.typed.empty()) {
      EXPECT_FALSE(contains(run.err, "[allowed]") || contains(run.err, "[denied]")) << run.err;
    }

    const std::string conv = conversation_named_in(run.err);
    const json messages = branch()[conv]["messages"];
    std::vector<json> requests;
    for (const auto& [key, m] : messages.items()) {
      if (m.value("role", "") != "user" || !m.contains("approvals")) continue;
      for (const auto& [id, r] : m.at("approvals").items()) requests.push_back(r);
    }
    std::sort(requests.begin(), requests.end(),
              [](const json& a, const json& b) { return a["requested"].get<std::int64_t>() < b["requested"].get<std::int64_t>(); });
    ASSERT_EQ(requests.size(), c.decisions.size()) << messages.dump();
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i]["decision"], c.decisions[i]);
  }
  ::close(terminal);
  ::close(master);
}

// On a terminal `send` asks a plan (approve and what follows, or keep planning with what is
// typed) and questions (one by one, by the options' numbers or in the person's own words) in place.
TEST_F(RemoteSealed, SendAsksPlansAndQuestionsOnATerminal) {
  start_relay_with_double({});
  int master = -1, terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  const std::string question = R"(use-tool AskUserQuestion {"questions": [)"
                               R"({"question": "Which colour?", "header": "Colour", "multiSelect": false, "options": [{"label": "Red", "description": "warm"}, {"label": "Blue", "description": "cool"}]},)"
                               R"({"question": "Which sizes?", "header": "Sizes", "multiSelect": true, "options": [{"label": "S"}, {"label": "M"}, {"label": "L"}]}]})";
  struct Case {
    const char* name;
    std::string mode;
    std::string prompt;
    std::vector<std::pair<std::string, std::string>> asked_typed;  // what the terminal shows last, then the line typed
    std::vector<std::string> said;                                // in the answer
    std::string err;
  };
  const Case cases[] = {
      {"a plan approved, then Accept edits", "plan", "Tidy\nplan: # Tidy the module",
       {{"else keep planning, told what you type] ", "a"}}, {"ExitPlanMode: approved, then acceptEdits"},
       "[a plan to review: request "},
      {"a plan sent back, then approved in Ask", "plan", "Tidy",
       {{"else keep planning, told what you type] ", "rename it first"}, {"else keep planning, told what you type] ", "y"}},
       {"ExitPlanMode: sent back: rename it first\nExitPlanMode: approved, then default"}, "[sent back to planning]"},
      {"questions by number, several numbers, and own words", "ask", question + "\n" + question,
       {{"Answer (a number, several with commas, or your own words): ", "2"},
        {"Answer (a number, several with commas, or your own words): ", "1, 3"},
        {"Answer (a number, several with commas, or your own words): ", "green like moss"},
        {"Answer (a number, several with commas, or your own words): ", "2"}},
       {R"(AskUserQuestion: ran with {"answers": {"Which colour?": "Blue", "Which sizes?": "S, L"})",
        R"(AskUserQuestion: ran with {"answers": {"Which colour?": "green like moss", "Which sizes?": "M"})"},
       "  2. Blue (cool)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto err_file = box.root() / "send.err";
    auto send = start_remote({"send", "--timeout", "200", "--mode", c.mode, c.prompt}, err_file, terminal);
    std::size_t shown = 0;
    for (const auto& [asked, typed] : c.asked_typed) {
      ASSERT_TRUE(wait_until([&] {
        const std::string err = err_of(err_file);
        return err.size() > shown && err.ends_with(asked);
      }, 60s)) << err_of(err_file);
      shown = err_of(err_file).size();
      const std::string line = typed + "\n";
      ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    auto run = finish_program(*send, err_file);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    for (const auto& said : c.said) EXPECT_TRUE(contains(run.out, said)) << said << " missing from:\n" << run.out;
    EXPECT_TRUE(contains(run.err, c.err)) << run.err;
  }
  ::close(terminal);
  ::close(master);
}

// Every text of a message opens at its own place; a text rewritten at a place (the progress text,
// once a second) opens anew, and values that are not texts are left alone.
TEST(RemoteRecordOpener, OpensEachTextAtItsPlaceAndAgainWhenRewritten) {
  const AccountKeys keys = new_keys();
  const BranchTexts texts("u1", std::make_shared<const AccountKeys>(keys));
  auto seal = [&](const std::string& field, const std::string& plain) {
    auto sealed = texts.seal("c1", "m1", field, plain);
    EXPECT_TRUE(sealed) << sealed.error();
    return sealed ? *sealed : std::string();
  };
  struct Field {
    json::json_pointer at;
    std::string place;
  };
  const std::vector<Field> fields = {
      {json::json_pointer("/text"), "text"},
      {json::json_pointer("/progress/text"), "progress/text"},
      {json::json_pointer("/progress/step"), "progress/step"},
      {json::json_pointer("/progress/chunks/c000000"), "progress/chunks/c000000"},
      {json::json_pointer("/progress/chunks/c000001"), "progress/chunks/c000001"},
      {json::json_pointer("/approvals/a1/details"), "approvals/a1/details"},
      {json::json_pointer("/approvals/a1/decision"), "approvals/a1/decision"},
      {json::json_pointer("/approvals/a1/message"), "approvals/a1/message"},
  };
  json stored = {{"role", "user"}, {"status", "processing"}, {"timestamp", 5}};
  for (const auto& f : fields) stored[f.at] = seal(f.place, "plain " + f.place);
  stored["approvals"]["a2"] = {{"details", 7}, {"decision", "allow"}};  // not a text; a plain text

  remote::RecordOpener opener(texts);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) stored["/progress/text"_json_pointer] = seal("progress/text", "rewritten");
    json shown = stored;
    opener.open_message("c1", "m1", shown);
    for (const auto& f : fields) {
      const std::string want = round == 1 && f.place == "progress/text" ? "rewritten" : "plain " + f.place;
      EXPECT_EQ(shown[f.at], want) << f.place;
    }
    // What a person reads before deciding is never shown plain, missing or of another kind: it is
    // unreadable; the rest passes as it is.
    EXPECT_EQ(shown["approvals"]["a2"], (json{{"tool", kUnreadable}, {"details", kUnreadable}, {"decision", "allow"}}));
    EXPECT_EQ(shown["timestamp"], 5);
  }
  // The same record read as another message's: nothing opens there.
  json elsewhere = stored;
  opener.open_message("c1", "m2", elsewhere);
  for (const auto& f : fields) EXPECT_EQ(elsewhere[f.at], kUnreadable) << f.place;
}

}  // namespace
}  // namespace farwick
