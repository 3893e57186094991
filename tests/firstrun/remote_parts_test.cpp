// farwick-remote's parts that decide things without a network: its arguments, the demo's
// remote.env, pairing prompts with answers, the conversation list and the heartbeat view.
#include <gtest/gtest.h>

#include <map>

#include "remote/answer_match.hpp"
#include "remote/conversation_list.hpp"
#include "remote/demo_env_file.hpp"
#include "remote/heartbeat_view.hpp"
#include "remote/progress_echo.hpp"
#include "remote/remote_args.hpp"
#include "support/sandbox.hpp"

namespace farwick::remote {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Every row is checked field by field, including the fields it leaves at their defaults, so an
// option that leaks into an unrelated field fails too. The FILE argument of `changes` has no
// column in the table and is checked after the loop.
TEST(RemoteArgs, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Verb verb;
    std::string prompt;
    std::optional<std::string> conversation;
    std::chrono::seconds timeout;
    std::string api_key, db_url;
  };
  // Options may stand before or after the verb, in a long or short form, with the value as the
  // next argument or behind '='. "--" ends the options, so {"send", "--", "--not-an-option", "-x"}
  // gives the prompt "--not-an-option -x", its words joined by single spaces. A lone "-" arrives
  // in `prompt` unchanged. The timeouts 1 and 86400 are both ends of the accepted range.
  const std::vector<Case> cases = {
      {{"heartbeat"}, Verb::Heartbeat, "", {}, kDefaultSendTimeout, "", ""},
      {{"conversations"}, Verb::Conversations, "", {}, kDefaultSendTimeout, "", ""},
      {{"login"}, Verb::Login, "", {}, kDefaultSendTimeout, "", ""},
      {{"logout"}, Verb::Logout, "", {}, kDefaultSendTimeout, "", ""},
      {{"send", "hello", "there"}, Verb::Send, "hello there", {}, kDefaultSendTimeout, "", ""},
      {{"send", "-"}, Verb::Send, "-", {}, kDefaultSendTimeout, "", ""},
      // Push keys start with '-': an option's value is taken as it is.
      {{"send", "--conversation", "-Nabc", "--timeout", "7", "hi"}, Verb::Send, "hi", "-Nabc", 7s, "", ""},
      {{"send", "-c", "k1", "-t", "1", "hi"}, Verb::Send, "hi", "k1", 1s, "", ""},
      {{"--timeout=86400", "send", "--conversation=k2", "x"}, Verb::Send, "x", "k2", 86400s, "", ""},
      {{"--api-key", "K", "--db-url=http://h:1", "heartbeat"}, Verb::Heartbeat, "", {}, kDefaultSendTimeout, "K", "http://h:1"},
      {{"send", "--", "--not-an-option", "-x"}, Verb::Send, "--not-an-option -x", {}, kDefaultSendTimeout, "", ""},
      {{"--help"}, Verb::Help, "", {}, kDefaultSendTimeout, "", ""},
      {{"send", "-h"}, Verb::Help, "", {}, kDefaultSendTimeout, "", ""},
      {{"cancel", "--conversation", "-Nabc"}, Verb::Cancel, "", "-Nabc", kDefaultSendTimeout, "", ""},
      {{"-c", "k3", "cancel"}, Verb::Cancel, "", "k3", kDefaultSendTimeout, "", ""},
      // A conversation key after `changes` is its KEY, though it starts with '-'.
      {{"changes", "-Nabc"}, Verb::Changes, "", "-Nabc", kDefaultSendTimeout, "", ""},
      {{"changes", "-Nabc", "src/app.ts"}, Verb::Changes, "", "-Nabc", kDefaultSendTimeout, "", ""},
      {{"changes", "--conversation", "k4", "-odd-name"}, Verb::Changes, "", "k4", kDefaultSendTimeout, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parse_remote_args(c.args);
    // ASSERT rather than EXPECT, because the lines below dereference the result, which holds no
    // value when the command line is refused.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->verb, c.verb);
    EXPECT_EQ(parsed->prompt, c.prompt);
    EXPECT_EQ(parsed->conversation, c.conversation);
    EXPECT_EQ(parsed->timeout, c.timeout);
    EXPECT_EQ(parsed->api_key, c.api_key);
    EXPECT_EQ(parsed->db_url, c.db_url);
  }
  // The place of FILE depends on how the conversation is given. Without an option the first word
  // is the key and the second the file; with -c the key is already known, so the first word is the
  // file, even when it starts with '-'.
  EXPECT_EQ(parse_remote_args({"changes", "-Nabc", "src/app.ts"})->file, "src/app.ts");
  EXPECT_EQ(parse_remote_args({"changes", "-c", "k4", "-odd-name"})->file, "-odd-name");
}

TEST(RemoteArgs, RefusedCommandLinesNameTheProblem) {
  // The refusals sit next to accepted forms: 86401 is one second past the limit, and "5s" must not
  // be read as 5. "-3" is taken as the option's value and then refused as a number, not as an
  // unknown option. A missing value ("--timeout" at the end) and an empty one ("--conversation=")
  // have messages of their own. `pair` refuses a code in one word, in two words and after "-".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "no command"},
      {{"sned", "hi"}, "unknown command \"sned\""},
      {{"send"}, "send needs a prompt"},
      {{"heartbeat", "extra"}, "unexpected argument \"extra\""},
      {{"send", "--timeout", "0", "hi"}, "--timeout takes whole seconds"},
      {{"send", "--timeout", "-3", "hi"}, "--timeout takes whole seconds"},
      {{"send", "--timeout", "5s", "hi"}, "--timeout takes whole seconds"},
      {{"send", "--timeout", "86401", "hi"}, "--timeout takes whole seconds"},
      {{"send", "--timeout"}, "--timeout needs a value"},
      {{"send", "--conversation=", "hi"}, "--conversation needs a key"},
      {{"heartbeat", "--timeout", "5"}, "--timeout only applies to send"},
      {{"cancel", "-c", "k", "--timeout", "5"}, "--timeout only applies to send"},
      {{"conversations", "-c", "k"}, "--conversation only applies to send, cancel and changes"},
      {{"cancel"}, "cancel needs --conversation KEY"},
      {{"cancel", "-c", "k", "extra"}, "unexpected argument \"extra\""},
      {{"send", "--verbose", "hi"}, "unknown option --verbose"},
      {{"pair", "ABCD-EFGH"}, "a pairing code is not taken on the command line"},
      {{"pair", "ABCD", "EFGH"}, "a pairing code is not taken on the command line"},
      {{"pair", "-", "ABCD"}, "a pairing code is not taken on the command line"},
      {{"changes"}, "changes needs a conversation KEY and at most one FILE"},
      {{"changes", "-Nabc", "a", "b"}, "changes needs a conversation KEY and at most one FILE"},
      {{"changes", "-Nabc", "--timeout", "5"}, "--timeout only applies to send"},
  };
  for (const auto& [args, message] : cases) {
    auto parsed = parse_remote_args(args);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(args);
    // A substring match, so the parser may put more text around the message without breaking the
    // test, while the part that names the problem stays fixed.
    EXPECT_NE(parsed.error().find(message), std::string::npos) << parsed.error();
  }
}

TEST(RemoteDemoEnv, KeepsOnlyTheKeysItReadsAndUnquotes) {
  // The sample mixes what a hand-edited file may hold: a comment, a blank line, both kinds of
  // quotes, a CRLF ending, blanks around the name and the value, a line without '=', and a last
  // line with no newline. LD_PRELOAD and PATH are well formed, yet must not come through, since
  // the reader keeps a fixed set of names.
  const std::string text =
      "# written by run-local.sh\n"
      "\n"
      "FIREBASE_AUTH_EMULATOR_HOST='127.0.0.1:9099'\n"
      "XDG_CONFIG_HOME=\"/tmp/demo dir/config\"\r\n"
      "  FARWICK_REMOTE_EMAIL = demo@farwick.local  \n"
      "FARWICK_REMOTE_PASSWORD='it''s'\n"
      "LD_PRELOAD=/tmp/evil.so\n"
      "PATH=/nowhere\n"
      "no equals sign here\n"
      "FARWICK_REMOTE_DB_URL='unbalanced\n"
      "FARWICK_REMOTE_API_KEY=";
  // A vector of pairs, so the order of the file is part of the expectation. A quote without its
  // partner stays in the value, and a name with nothing after '=' is kept with an empty value
  // instead of being dropped.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9099"},
      {"XDG_CONFIG_HOME", "/tmp/demo dir/config"},
      {"FARWICK_REMOTE_EMAIL", "demo@farwick.local"},
      {"FARWICK_REMOTE_PASSWORD", "it''s"},  // one pair of quotes goes, nothing else is interpreted
      {"FARWICK_REMOTE_DB_URL", "'unbalanced"},
      {"FARWICK_REMOTE_API_KEY", ""},
  };
  EXPECT_EQ(parse_demo_env(text), expected);
}

TEST(RemoteDemoEnv, WhereTheFileIsLookedFor) {
  testing::Sandbox box;
  // The three inputs are the values of FARWICK_REMOTE_ENV, FARWICK_DEMO_DIR and XDG_STATE_HOME in
  // that order; nullopt means the variable is unset, which is a different case from set but empty.
  struct Case {
    std::optional<std::string> remote_env, demo_dir, state_home;
    std::optional<std::string> expected;
  };
  const std::string home = box.home().string();
  // The order of precedence is the file named outright, then the demo directory, then the state
  // directory, then the default below the home directory. A relative XDG_STATE_HOME counts as
  // unset: "relative" yields the same path as the first row. An empty FARWICK_REMOTE_ENV ends the
  // search at once, even though FARWICK_DEMO_DIR is set in that row.
  const std::vector<Case> cases = {
      {{}, {}, {}, home + "/.local/state/farwick-demo/remote.env"},
      {{}, {}, std::string("/srv/state"), "/srv/state/farwick-demo/remote.env"},
      {{}, {}, std::string("relative"), home + "/.local/state/farwick-demo/remote.env"},
      {{}, std::string("/opt/demo"), std::string("/srv/state"), "/opt/demo/remote.env"},
      {std::string("/etc/x.env"), std::string("/opt/demo"), {}, "/etc/x.env"},
      {std::string(""), std::string("/opt/demo"), {}, std::nullopt},  // empty: no file at all
  };
  // The environment belongs to the whole process, so nullopt has to remove the variable; skipping
  // it would let a row see the value the row before it had set.
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  };
  for (const auto& c : cases) {
    set("FARWICK_REMOTE_ENV", c.remote_env);
    set("FARWICK_DEMO_DIR", c.demo_dir);
    set("XDG_STATE_HOME", c.state_home);
    auto found = demo_env_path();
    // The path is turned into an optional string so that both sides have one type and "no file"
    // compares as nullopt.
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.expected);
  }
  // Leaves the three variables unset for tests that run later in this process. The loop above uses
  // EXPECT, so a failing row does not skip this step.
  for (const char* name : {"FARWICK_REMOTE_ENV", "FARWICK_DEMO_DIR", "XDG_STATE_HOME"}) ::unsetenv(name);
}

// The timestamp is the same in all messages built here, and likewise in those from assistant().
// Pairing therefore has to come from the keys, the statuses and the `prompt` field, as the times
// can't tell two prompts apart.
json user(const std::string& status, const std::string& text = "q") {
  return {{"role", "user"}, {"status", status}, {"text", text}, {"timestamp", 1}};
}
json assistant(const std::string& text, const std::string& status = "done") {
  return {{"role", "assistant"}, {"status", status}, {"text", text}, {"timestamp", 2}};
}
// An answer as the relay writes it now, naming its prompt.
json answer_to(const std::string& prompt, const std::string& text) {
  // Starts from the older form and adds one field, so the rows with and without a named prompt
  // differ in nothing else.
  json a = assistant(text);
  a["prompt"] = prompt;
  return a;
}

TEST(RemoteAnswerMatch, PairsEachAnswerWithItsPrompt) {
  using State = AnswerLookup::State;
  // `prompt` is the key of the message whose answer is sought, not its text. `answer` is compared
  // just for Answered rows and is left empty in the others.
  struct Case {
    const char* name;
    json messages;
    std::string prompt;
    State state;
    std::string answer;  // text, when Answered
  };
  // Missing means the key is not among the messages; Waiting means the prompt is there but is not
  // done or has no answer yet. In the older pairing, unnamed answers go to done prompts in key
  // order: with -a1 and -a2 done and answers at -a3 and -a4, -a2 gets -a4. If -a1 is still
  // processing it is passed over, and -a3 goes to -a2. nlohmann::json keeps object keys sorted, so
  // the order written in a row does not matter.
  const std::vector<Case> cases = {
      {"just sent", {{"-a1", user("pending")}}, "-a1", State::Waiting, ""},
      {"taken", {{"-a1", user("processing")}}, "-a1", State::Waiting, ""},
      // The answer is written before the prompt is marked done: not yet.
      {"answer written, not yet done", {{"-a1", user("processing")}, {"-a2", assistant("A")}}, "-a1", State::Waiting, ""},
      {"answered", {{"-a1", user("done")}, {"-a2", assistant("A")}}, "-a1", State::Answered, "A"},
      {"done but no answer", {{"-a1", user("done")}}, "-a1", State::Waiting, ""},
      {"after history",
       {{"-a1", user("done")}, {"-a2", assistant("old")}, {"-a3", user("done")}, {"-a4", assistant("new")}},
       "-a3", State::Answered, "new"},
      // Two prompts queued together: answers come in prompt order after both.
      {"queued together, first",
       {{"-a1", user("done")}, {"-a2", user("done")}, {"-a3", assistant("for 1")}, {"-a4", assistant("for 2")}},
       "-a1", State::Answered, "for 1"},
      {"queued together, second",
       {{"-a1", user("done")}, {"-a2", user("done")}, {"-a3", assistant("for 1")}, {"-a4", assistant("for 2")}},
       "-a2", State::Answered, "for 2"},
      {"second not answered yet",
       {{"-a1", user("done")}, {"-a2", user("processing")}, {"-a3", assistant("for 1")}}, "-a2", State::Waiting, ""},
      // A prompt stuck in "processing" (a relay that died) takes no later answer.
      {"stuck prompt before",
       {{"-a1", user("processing")}, {"-a2", user("done")}, {"-a3", assistant("for 2")}}, "-a2", State::Answered,
       "for 2"},
      {"error answer", {{"-a1", user("done")}, {"-a2", assistant("boom", "error")}}, "-a1", State::Answered, "boom"},
      {"gone", {{"-a1", user("done")}, {"-a2", assistant("A")}}, "-zz", State::Missing, ""},
      {"no messages", nullptr, "-a1", State::Missing, ""},
      {"array form", json::array({user("done"), assistant("A")}), "0", State::Answered, "A"},
      // Answers that name their prompt go to it, whatever their place in key order.
      {"named, written in another order",
       {{"-a1", user("done")}, {"-a2", user("done")}, {"-a3", answer_to("-a2", "for 2")}, {"-a4", answer_to("-a1", "for 1")}},
       "-a1", State::Answered, "for 1"},
      {"named, prompt still running",
       {{"-a1", user("processing")}, {"-a2", user("done")}, {"-a3", answer_to("-a2", "for 2")}}, "-a1", State::Waiting, ""},
      // A named answer takes no place in the older pairing: an unnamed answer after it still
      // belongs to the oldest done prompt that no answer names.
      {"older answer after a named one",
       {{"-a1", user("done")}, {"-a2", user("done")}, {"-a3", answer_to("-a2", "for 2")}, {"-a4", assistant("for 1")}},
       "-a1", State::Answered, "for 1"},
      {"older history, then named",
       {{"-a1", user("done")}, {"-a2", assistant("old")}, {"-a3", user("done")}, {"-a4", answer_to("-a3", "new")}},
       "-a3", State::Answered, "new"},
      {"junk entries", {{"-a0", "text"}, {"-a1", user("done")}, {"-a2", 5}, {"-a3", assistant("A")}}, "-a1",
       State::Answered, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_answer(c.messages, c.prompt);
    EXPECT_EQ(found.state, c.state);
    if (c.state == State::Answered) {
      // Stops before the dereference below if the state says Answered but no answer came with it.
      ASSERT_TRUE(found.answer);
      EXPECT_EQ(found.answer->text, c.answer);
    }
  }
  // The table compares just the text, so the status of an error answer is checked apart: a failed
  // run counts as answered, and the caller needs the status to tell it from a good one.
  auto error = find_answer({{"-a1", user("done")}, {"-a2", assistant("boom", "error")}}, "-a1");
  EXPECT_EQ(error.answer->status, "error");
}

TEST(RemoteAnswerMatch, OpenPromptsArePendingOrRunningUserMessages) {
  // Asking for a cancel does not close a prompt by itself. The message is still pending, so it has
  // to be listed, with the request visible in `cancel_asked`.
  json cancelled = user("pending");
  cancelled["cancel"] = true;
  // Near misses surround the three open prompts: -a5 is pending but comes from the assistant, -a6
  // is a user message that ended in an error, and -a8 is not an object. None of them may be
  // listed.
  const json messages = {{"-a1", user("done")},       {"-a2", assistant("A")},     {"-a3", user("processing")},
                         {"-a4", cancelled},          {"-a5", assistant("x", "pending")}, {"-a6", user("error")},
                         {"-a7", user("pending")},    {"-a8", "junk"}};
  auto open = open_prompts(messages);
  // Fixes the count before the entries are indexed; a shorter list would otherwise be read past
  // its end. The entries come in key order: -a3, -a4, -a7.
  ASSERT_EQ(open.size(), 3u);
  EXPECT_EQ(open[0].key, "-a3");
  EXPECT_EQ(open[0].status, "processing");
  EXPECT_FALSE(open[0].cancel_asked);
  EXPECT_EQ(open[1].key, "-a4");
  EXPECT_TRUE(open[1].cancel_asked);
  EXPECT_EQ(open[2].key, "-a7");
  EXPECT_EQ(open[2].status, "pending");
  EXPECT_TRUE(open_prompts(nullptr).empty());
}

// The lookup hands back two statuses that are easy to confuse: `answer->status` belongs to the
// reply, `prompt_status` to the prompt. The second is filled while there is no answer yet, so a
// waiting caller can see that the prompt is being worked on.
TEST(RemoteAnswerMatch, PromptStatusIsKept) {
  auto error = find_answer({{"-a1", user("done")}, {"-a2", assistant("boom", "error")}}, "-a1");
  EXPECT_EQ(error.answer->status, "error");
  EXPECT_EQ(find_answer({{"-a1", user("processing")}}, "-a1").prompt_status, "processing");
}

TEST(RemoteConversationList, CountsMessagesAndOrdersByLastActivity) {
  // The branch holds more than conversations: a "_heartbeat" record, a plain string and an entry
  // without messages. These three are dropped, which leaves three of the six entries.
  json branch = {
      {"_heartbeat", {{"hostname", "box"}, {"lastHeartbeat", 99}, {"status", "idle"}}},
      {"c-old", {{"createdAt", 5}, {"messages", {{"-1", {{"role", "user"}, {"timestamp", 1000}}},
                                                  {"-2", {{"role", "assistant"}, {"timestamp", 3000}}}}}}},
      {"c-new", {{"messages", {{"-1", {{"role", "user"}, {"timestamp", 5000}}}}}}},
      {"c-no-times", {{"messages", {{"-1", {{"role", "user"}}}, {"-2", "not a message"}}}}},
      {"c-empty", {{"createdAt", 7}}},  // started, no prompt yet: not a conversation
      {"stray", "text"},
  };
  auto list = summarize_conversations(branch);
  ASSERT_EQ(list.size(), 3u);
  // Sorted from the oldest activity to the newest, so the latest conversation ends up at the
  // bottom of the table. One without any time sorts before those that have one.
  EXPECT_EQ(list[0].key, "c-no-times");
  // "-2" in this conversation is a string and not a message object, so the count is 1 and not 2.
  EXPECT_EQ(list[0].messages, 1u);
  EXPECT_FALSE(list[0].last_activity_ms);
  EXPECT_EQ(list[1].key, "c-old");
  EXPECT_EQ(list[1].messages, 2u);
  // The latest message time counts: 3000 out of 1000 and 3000. The conversation's own `createdAt`
  // of 5 plays no part.
  EXPECT_EQ(list[1].last_activity_ms, 3000);
  EXPECT_EQ(list[2].key, "c-new");

  const std::string table = conversations_table(list);
  EXPECT_EQ(table.rfind("CONVERSATION", 0), 0u) << table;
  EXPECT_NE(table.find("LAST ACTIVITY        COMPUTER  PROJECT\n"), std::string::npos) << table;
  EXPECT_NE(table.find("c-old"), std::string::npos);
  // One header line and three rows, each closed by a newline, make four.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4);
  EXPECT_EQ(conversations_table({}), "No conversations yet.\n");
  EXPECT_TRUE(summarize_conversations(nullptr).empty());
}

TEST(RemoteConversationList, ComputerShowsByHostNameElseIdElseDash) {
  // A null argument leaves the `computer` field out altogether instead of storing null, which is
  // how a conversation without a chosen computer looks. Its one message carries no claim.
  auto conv = [](json computer) {
    json c = {{"messages", {{"-1", {{"role", "user"}, {"timestamp", 1000}}}}}};
    if (!computer.is_null()) c["computer"] = computer;
    return c;
  };
  // The records cover the fallbacks: id-1 has a host name, id-2 exists without one and shows as
  // its id, and id-3 has no record and shows as its id too. A `computer` that is not text (5)
  // counts as none. In id-4 the escape byte is removed, so the name can't drive the terminal, and
  // the printable rest "[2Jhost" stays.
  json branch = {
      {"_computers", {{"id-1", {{"hostname", "box one"}, {"status", "idle"}}}, {"id-2", {{"status", "idle"}}},
                      {"id-4", {{"hostname", "evil\x1b[2Jhost"}}}}},
      {"a-named", conv("id-1")},  {"b-no-host", conv("id-2")}, {"c-unknown", conv("id-3")},
      {"d-none", conv(nullptr)},  {"e-not-text", conv(5)},     {"f-controls", conv("id-4")},
  };
  // No `computer`: the latest claim tells, its computer's record first, else the claim's host.
  branch["g-claimed"] = conv(nullptr);
  // Key "-0" sorts before "-1" and "-2", so this is the earlier of two claims and must lose to the
  // one at "-2". That one names id-9, which has no record, so its own host "laptop" is shown.
  branch["g-claimed"]["messages"]["-0"] = {{"role", "user"}, {"claimedBy", {{"computer", "id-2"}, {"host", "older"}}}};
  branch["g-claimed"]["messages"]["-2"] = {{"role", "user"}, {"claimedBy", {{"computer", "id-9"}, {"host", "laptop"}}}};
  branch["h-claimed-known"] = conv(nullptr);
  // Here the claim's computer has a record, so the name there, "box one", wins over the host name
  // stored in the claim.
  branch["h-claimed-known"]["messages"]["-2"] = {{"role", "user"}, {"claimedBy", {{"computer", "id-1"}, {"host", "old-name"}}}};
  branch["i-chosen-wins"] = conv("id-3");
  // The conversation's own `computer` outranks a claim even when it is the less telling of the
  // two: id-3 has no record, while the claim points at the known id-1.
  branch["i-chosen-wins"]["messages"]["-2"] = {{"role", "user"}, {"claimedBy", {{"computer", "id-1"}}}};
  // A project shows by the name its computer publishes, else by its id.
  branch["_computers"]["id-1"]["projects"] = {{"p1", {{"name", "My repo"}}}};
  branch["a-named"]["project"] = "p1";
  branch["c-unknown"]["project"] = "p1";  // id-3 publishes no such project
  std::map<std::string, std::string> shown, projects;
  for (const auto& s : summarize_conversations(branch)) {
    shown[s.key] = s.computer;
    // Conversations without a project are left out of the map, so the comparison below also proves
    // that no other row has one.
    if (!s.project.empty()) projects[s.key] = s.project;
  }
  EXPECT_EQ(projects, (std::map<std::string, std::string>{{"a-named", "My_repo"}, {"c-unknown", "p1"}}));
  // Blanks inside a name turn into underscores, "box one" into "box_one". That keeps a name a
  // single word in the table, which the column check further down relies on when it cuts a cell at
  // the first space.
  const std::map<std::string, std::string> expected = {
      {"a-named", "box_one"}, {"b-no-host", "id-2"}, {"c-unknown", "id-3"},
      {"d-none", ""},         {"e-not-text", ""},    {"f-controls", "evil[2Jhost"},
      {"g-claimed", "laptop"}, {"h-claimed-known", "box_one"}, {"i-chosen-wins", "id-3"},
  };
  EXPECT_EQ(shown, expected);

  const std::string table = conversations_table(summarize_conversations(branch));
  // Widths follow the longest cell plus two spaces. "h-claimed-known" has 15 characters, so
  // MESSAGES starts at offset 17; "evil[2Jhost" has 11, so PROJECT starts 13 after COMPUTER.
  EXPECT_EQ(table.substr(0, table.find('\n')),
            "CONVERSATION     MESSAGES  LAST ACTIVITY        COMPUTER     PROJECT");  // as wide as the longest
  // The header is the first line of the table, so offsets found in it are column offsets and can
  // be applied to any row cut out below.
  const auto computer_column = table.find("COMPUTER"), project_column = table.find("PROJECT");
  for (const auto& [key, computer] : expected) {
    // The space after the key makes this match a whole cell rather than the start of a longer key.
    const auto at = table.find(key + " ");
    ASSERT_NE(at, std::string::npos) << table;
    const std::string line = table.substr(at, table.find('\n', at) - at);
    EXPECT_EQ(line.substr(computer_column, line.find(' ', computer_column) - computer_column),
              computer.empty() ? "-" : computer)
        << "the computer column lines up: " << line;
    // The last column is taken up to the end of the line, so trailing blanks would fail here as
    // well. An absent project prints as "-", like an absent computer.
    EXPECT_EQ(line.substr(project_column), projects.contains(key) ? projects[key] : "-") << line;
  }
}

TEST(RemoteConversationList, KeysTheDatabaseAccepts) {
  // The length limit is 768, with 769 just past it. Control bytes are refused at both ends of
  // ASCII, 0x01 and 0x7f, while the two-byte UTF-8 letter in the last row is accepted. An empty
  // key is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"-Nabc_DEF123", true}, {"plain", true},         {"", false},          {"a.b", false},
      {"a/b", false},         {"a$b", false},          {"a#b", false},       {"a[b", false},
      {"a]b", false},         {"a\x01", false},        {"a\x7f", false},     {std::string(768, 'k'), true},
      {std::string(769, 'k'), false},                  {"caf\xc3\xa9", true},
  };
  for (const auto& [key, ok] : cases) EXPECT_EQ(is_valid_db_key(key), ok) << key;
}

TEST(RemoteHeartbeatView, AgeStatusAndStaleness) {
  // A fixed clock passed in by the caller keeps the ages exact; reading the real time would make
  // the 90 and 91 second rows unreliable.
  const std::int64_t now = 1'800'000'000'000;
  struct Case {
    json record;
    bool present;
    std::string status, hostname;
    std::optional<std::int64_t> age;
    bool stale;
  };
  // Ages are whole seconds: 3,400 ms gives 3. A record is still fresh at 90 s and stale at 91 s. A
  // beat from the future, as when two clocks disagree, gives 0 and not a negative age. An object
  // without usable fields still counts as present, with "unknown" texts, no age, and stale; null
  // or a string counts as no record.
  const std::vector<Case> cases = {
      {{{"hostname", "box"}, {"status", "idle"}, {"lastHeartbeat", now - 3'400}}, true, "idle", "box", 3, false},
      {{{"hostname", "box"}, {"status", "busy"}, {"lastHeartbeat", now - 90'000}}, true, "busy", "box", 90, false},
      {{{"hostname", "box"}, {"status", "idle"}, {"lastHeartbeat", now - 91'000}}, true, "idle", "box", 91, true},
      {{{"hostname", "box"}, {"status", "idle"}, {"lastHeartbeat", now + 5'000}}, true, "idle", "box", 0, false},
      {{{"status", 3}}, true, "unknown", "unknown", std::nullopt, true},
      {nullptr, false, "", "", std::nullopt, true},
      {"text", false, "", "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    auto view = read_heartbeat(c.record, now);
    ASSERT_EQ(view.has_value(), c.present);
    // Checked before the absent rows are skipped, because the summary has to say something even
    // without a record. The columns after `present` are not compared for those rows.
    EXPECT_EQ(heartbeat_summary(view).empty(), false);
    if (!view) continue;
    EXPECT_EQ(view->status, c.status);
    EXPECT_EQ(view->hostname, c.hostname);
    EXPECT_EQ(view->age_s, c.age);
    EXPECT_EQ(view->stale(), c.stale);
  }
  auto v = read_heartbeat({{"hostname", "box"}, {"status", "idle"}, {"lastHeartbeat", now - 3'000}}, now);
  EXPECT_EQ(heartbeat_text(*v), "status: idle\nhostname: box\nlast heartbeat: 3 s ago\n");
  EXPECT_EQ(heartbeat_summary(std::nullopt), "no heartbeat");
}

// What send shows on stderr for a prompt message's successive states.
TEST(RemoteProgressEcho, ShowsStepsAndOnlyTheNewText) {
  // The claim is repeated in each state built here, as it stays on the message in the database.
  // The "[taken by box]" line must still be shown just once.
  auto progress = [](std::string text, std::string step) {
    return json{{"role", "user"}, {"status", "processing"}, {"claimedBy", {{"computer", "id-1"}, {"host", "box"}}},
                {"progress", {{"text", text}, {"step", step}, {"updated", 1}}}};
  };
  struct Seen {
    const char* name;
    json message;
    std::string shown;
  };
  // The rows form one sequence and not separate cases: what a row shows depends on the text and
  // step left by those before it, so moving one changes the others. After "Step 1. " the cursor
  // stands mid-line, hence the newline before "[Running: npm test]". In "window moved" the old
  // text ends with "3. \n\nDone" and the new one starts with it, which leaves " and more". An
  // unchanged step is not shown again.
  const std::vector<Seen> seen = {
      {"just sent", {{"role", "user"}, {"status", "pending"}}, ""},
      {"taken", {{"role", "user"}, {"status", "processing"}, {"claimedBy", {{"computer", "id-1"}, {"host", "box"}}}},
       "[taken by box]\n"},
      {"taken again", progress("", ""), ""},
      {"first text", progress("Step 1. ", ""), "Step 1. "},
      {"same again", progress("Step 1. ", ""), ""},
      {"a step mid-line", progress("Step 1. ", "Running: npm test"), "\n[Running: npm test]\n"},
      {"text and step", progress("Step 1. \n\nStep 3. ", "Editing src/app.ts"), "\n\nStep 3. \n[Editing src/app.ts]\n"},
      {"more text", progress("Step 1. \n\nStep 3. \n\nDone", "Editing src/app.ts"), "\n\nDone"},
      // The relay keeps only the text's end: the part past the overlap is new.
      {"window moved", progress("3. \n\nDone and more", "Editing src/app.ts"), " and more"},
      {"nothing in common", progress("fresh start", "Editing src/app.ts"), "\n[…]\nfresh start"},
      {"escape sequences dropped", progress("fresh start\x1b[2J\r\xc2\x9bz\tok\n", "Editing src/app.ts"), "[2Jz\tok\n"},
      {"step cleared", progress("fresh start\x1b[2J\r\xc2\x9bz\tok\n", ""), ""},
  };
  // One object for the whole sequence, since it remembers what was already shown.
  ProgressEcho echo;
  std::string all;
  for (const auto& s : seen) {
    SCOPED_TRACE(s.name);
    const std::string shown = echo.update(s.message);
    EXPECT_EQ(shown, s.shown);
    all += shown;
  }
  EXPECT_EQ(echo.end_line(), "") << "the last text ended its line";
  // The text grows by "more" and leaves the line open, which sets up the two checks below: the
  // first end_line() closes it with a newline, and the second finds nothing left to close.
  EXPECT_EQ(echo.update(progress("fresh start\x1b[2J\r\xc2\x9bz\tok\nmore", "")), "more");
  EXPECT_EQ(echo.end_line(), "\n");
  EXPECT_EQ(echo.end_line(), "");

  // A fresh object, because the first has already announced its claim. With no host in the claim
  // the computer's id is shown instead, and a null message shows nothing.
  ProgressEcho unnamed;
  EXPECT_EQ(unnamed.update({{"claimedBy", {{"computer", "id-9"}}}}), "[taken by id-9]\n");
  EXPECT_EQ(unnamed.update(nullptr), "");
}

// From a relay that writes the text as chunks: each shows once, in order, and the old `text`
// field left behind once the chunks go (the answer written) shows nothing.
TEST(RemoteProgressEcho, ChunksShowAsTheyCome) {
  auto with = [](json progress) {
    return json{{"role", "user"}, {"status", "processing"}, {"claimedBy", {{"computer", "id-1"}, {"host", "box"}}},
                {"progress", std::move(progress)}};
  };
  struct Seen {
    const char* name;
    json message;
    std::string shown;
  };
  // Again one sequence. The zero-padded keys sort as text in the order of their numbers, so
  // c000001 comes before c000002 and the output is ", there". Later rows regroup the same text
  // under fewer keys; although c000001 changes from "," to ", there", nothing is printed twice.
  // While chunks are present, the `text` beside them is ignored.
  const std::vector<Seen> seen = {
      {"taken", with({{"step", ""}}), "[taken by box]\n"},
      {"first chunk", with({{"chunks", {{"c000000", "Hello"}}}}), "Hello"},
      {"two more, out of order in the object",
       with({{"chunks", {{"c000002", " there"}, {"c000000", "Hello"}, {"c000001", ","}}}}), ", there"},
      {"a step beside them", with({{"chunks", {{"c000000", "Hello"}, {"c000001", ", there"}}}, {"step", "Running: ls"}}),
       "\n[Running: ls]\n"},
      {"the older field holds a part", with({{"chunks", {{"c000000", "Hello, there"}}}, {"text", "there"}, {"step", "Running: ls"}}),
       ""},
      {"chunks gone", with({{"text", "there"}, {"step", "Running: ls"}}), ""},
  };
  ProgressEcho echo;
  for (const auto& s : seen) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(echo.update(s.message), s.shown);
  }
}

TEST(RemoteProgressEcho, NewlyAdded) {
  struct Case {
    std::string before, now, added;
    bool lost;
  };
  // The new text is what follows the longest end of `before` that also starts `now`: "abcdef" and
  // "defgh" share "def", which leaves "gh". Taking a shorter overlap would repeat text: for "aaaa"
  // and "aaab" the match is "aaa" and leaves "b", whereas a match of "a" would leave "aab". With
  // no overlap the whole of `now` is new and `lost` is set, except when `before` was empty and
  // nothing could be lost.
  const std::vector<Case> cases = {
      {"", "abc", "abc", false},       {"abc", "abcdef", "def", false}, {"abc", "abc", "", false},
      {"abcdef", "defgh", "gh", false}, {"abcdef", "cdef", "", false},  {"abc", "xyz", "xyz", true},
      {"aaaa", "aaab", "b", false},    {"abab", "babx", "x", false},    {"abc", "", "", true},
  };
  for (const auto& c : cases) {
    // Reset for each row, so a true left by an earlier row can't pass for this one's result.
    bool lost = false;
    EXPECT_EQ(newly_added(c.before, c.now, lost), c.added) << c.before << " -> " << c.now;
    EXPECT_EQ(lost, c.lost) << c.before << " -> " << c.now;
  }
}

}  // namespace
}  // namespace farwick::remote
