// CliStreamReader and the step line: what a stream-json run says, however its bytes are chunked,
// and what a broken or hostile stream cannot do.
#include "daemon/cli/stream_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/cli/progress_step.hpp"

namespace farwick {
namespace {

using nlohmann::json;

const char kSession[] = "6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b";

std::string line(const json& j) { return j.dump() + "\n"; }

std::string init_line(const std::string& session = kSession) {
  return line({{"type", "system"}, {"subtype", "init"}, {"session_id", session}, {"cwd", "/w"}, {"model", "m"}});
}

std::string assistant_line(json content) {
  return line({{"type", "assistant"}, {"message", {{"content", std::move(content)}}}, {"session_id", kSession}});
}

std::string text_line(const std::string& text) { return assistant_line(json::array({{{"type", "text"}, {"text", text}}})); }

std::string tool_line(const std::string& name, json input) {
  return assistant_line(json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", name}, {"input", std::move(input)}}}));
}

std::string result_line(const std::string& text, bool is_error = false) {
  return line({{"type", "result"}, {"subtype", "success"}, {"is_error", is_error}, {"result", text},
               {"session_id", kSession}, {"total_cost_usd", 0.25}, {"duration_ms", 1234}});
}

// A whole run as the CLI prints it: init, text, a tool use and its result, more text, the result.
std::string small_run() {
  return init_line() + text_line("Looking.") + tool_line("Bash", {{"command", "npm test"}}) +
         line({{"type", "user"}, {"message", {{"content", json::array({{{"type", "tool_result"}, {"content", "ok"}}})}}}}) +
         text_line("All green.") + result_line("All green.");
}

struct Seen {
  std::string session_id, text, step, plain;
  std::optional<CliFinalResult> result;
  bool operator==(const Seen&) const = default;
};

Seen seen(const CliStreamReader& r) { return {r.session_id(), r.text(), r.step(), r.plain_output(), r.result()}; }

Seen read_in_chunks(std::string_view stream, const std::vector<std::size_t>& cuts) {
  CliStreamReader r;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    EXPECT_TRUE(r.feed(stream.substr(at, cut - at)).ok());
    at = cut;
  }
  EXPECT_TRUE(r.feed(stream.substr(at)).ok());
  EXPECT_TRUE(r.finish().ok());
  return seen(r);
}

TEST(CliStreamReader, ReadsARunWhole) {
  const Seen s = read_in_chunks(small_run(), {});
  EXPECT_EQ(s.session_id, kSession);
  EXPECT_EQ(s.text, "Looking.\n\nAll green.");
  EXPECT_EQ(s.step, "Running: npm test");
  EXPECT_EQ(s.plain, "");
  ASSERT_TRUE(s.result);
  EXPECT_EQ(*s.result, (CliFinalResult{"All green.", false, "success", kSession, 0.25, 1234}));
}

TEST(CliStreamReader, SameOutcomeAtEverySplitPoint) {
  // Multi-byte characters in the text, so that splits inside a character are covered too.
  const std::string stream = init_line() + text_line("Zoë → ✓") + tool_line("Edit", {{"file_path", "src/ä.ts"}}) +
                             "plain words\r\n" + result_line("done ✓");
  const Seen whole = read_in_chunks(stream, {});
  EXPECT_EQ(whole.text, "Zoë → ✓");
  EXPECT_EQ(whole.step, "Editing src/ä.ts");
  EXPECT_EQ(whole.plain, "plain words\n");
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    ASSERT_EQ(read_in_chunks(stream, {cut}), whole) << "split at " << cut;
  }
  for (std::size_t cut = 1; cut + 7 < stream.size(); cut += 7) {
    ASSERT_EQ(read_in_chunks(stream, {cut, cut + 3, cut + 7}), whole) << "three splits from " << cut;
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(read_in_chunks(stream, every_byte), whole);
}

TEST(CliStreamReader, LastLineWithoutBreakWaitsForFinish) {
  CliStreamReader r;
  std::string result = result_line("end");
  result.pop_back();
  ASSERT_TRUE(r.feed(init_line() + result).ok());
  EXPECT_FALSE(r.result());
  ASSERT_TRUE(r.finish().ok());
  ASSERT_TRUE(r.result());
  EXPECT_EQ(r.result()->text, "end");
}

TEST(CliStreamReader, NotLoggedInResult) {
  // What the CLI prints without a login.
  const std::string stream = init_line() + line({{"type", "result"},
                                                 {"subtype", "success"},
                                                 {"is_error", true},
                                                 {"result", "Not logged in · Please run /login"},
                                                 {"session_id", kSession},
                                                 {"total_cost_usd", 0},
                                                 {"duration_ms", 12}});
  const Seen s = read_in_chunks(stream, {});
  ASSERT_TRUE(s.result);
  EXPECT_TRUE(s.result->is_error);
  EXPECT_EQ(s.result->text, "Not logged in · Please run /login");
  EXPECT_EQ(s.text, "");
}

TEST(CliStreamReader, OddLinesAndFields) {
  struct Case {
    const char* name;
    std::string stream;
    Seen want;
  };
  const std::string sid = kSession;
  const Case cases[] = {
      {"plain text and non-object JSON are plain output", "hello\n42\n[1,2]\n\n   \n",
       {"", "", "", "hello\n42\n[1,2]\n", {}}},
      {"a broken JSON line is plain output", "{\"type\":\"assistant\",\n", {"", "", "", "{\"type\":\"assistant\",\n", {}}},
      {"a NUL byte makes the line plain", std::string("{\"type\":\"result\"\0}\n", 19),
       {"", "", "", std::string("{\"type\":\"result\"\0}\n", 19), {}}},
      {"unknown types and missing fields change nothing",
       "{}\n{\"type\":7}\n{\"type\":\"system\"}\n{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":5}\n"
       "{\"type\":\"assistant\"}\n{\"type\":\"assistant\",\"message\":{\"content\":\"x\"}}\n"
       "{\"type\":\"assistant\",\"message\":{\"content\":[7,{\"type\":\"text\"},{\"type\":\"text\",\"text\":1}]}}\n"
       "{\"type\":\"stream_event\",\"event\":{}}\n",
       {"", "", "", "", {}}},
      {"a result with nothing but its type", "{\"type\":\"result\"}\n",
       {"", "", "", "", CliFinalResult{"", true, "", "", std::nullopt, std::nullopt}}},
      {"a result without is_error judges by its subtype; mistyped numbers are dropped",
       "{\"type\":\"result\",\"subtype\":\"error_max_turns\",\"result\":\"r\",\"total_cost_usd\":\"1\","
       "\"duration_ms\":12.9,\"session_id\":\"" + sid + "\"}\n",
       {sid, "", "", "", CliFinalResult{"r", true, "error_max_turns", sid, std::nullopt, 12}}},
      {"bytes that are not UTF-8 and lone surrogates become U+FFFD",
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\xff" "b\\ud800c\"}]}}\n"
       "bad \xc3\n",
       {"", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c", "", "bad \xEF\xBF\xBD\n", {}}},
      {"a later init with another id wins; text blocks of one message join",
       init_line("a") + init_line("b") +
           assistant_line(json::array({{{"type", "text"}, {"text", "one"}}, {{"type", "text"}, {"text", ""}},
                                       {{"type", "text"}, {"text", "two"}}})),
       {"b", "one\n\ntwo", "", "", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_in_chunks(c.stream, {}), c.want) << c.name;
  }
}

TEST(CliStreamReader, DeeplyNestedLineIsSurvived) {
  CliStreamReader r;
  std::string deep = "{\"type\":\"user\",\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}\n";
  ASSERT_TRUE(r.feed(deep).ok());
  ASSERT_TRUE(r.feed(text_line("after")).ok());
  EXPECT_EQ(r.text(), "after");
}

TEST(CliStreamReader, OverlongLineIsLeftOutOnce) {
  const std::size_t limit = 200;
  const std::string good = text_line("kept");
  ASSERT_LT(good.size(), limit);
  const std::string huge = "{\"type\":\"assistant\",\"pad\":\"" + std::string(3 * limit, 'x') + "\"}\n";
  // In one chunk, and spread over many: one error for the long line, the lines around it read.
  for (std::size_t chunk : {huge.size() + good.size(), std::size_t{50}, std::size_t{1}}) {
    CliStreamReader r(limit);
    const std::string stream = init_line() + huge + good + result_line("r");
    int errors = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      auto fed = r.feed(std::string_view(stream).substr(at, chunk));
      if (!fed) {
        ++errors;
        EXPECT_EQ(fed.kind(), ErrorKind::Invalid);
      }
    }
    EXPECT_EQ(errors, 1) << "chunk " << chunk;
    EXPECT_EQ(r.session_id(), kSession);
    EXPECT_EQ(r.text(), "kept") << "chunk " << chunk;
    ASSERT_TRUE(r.result());
    EXPECT_EQ(r.plain_output(), "");
  }
  // A line exactly at the limit is kept.
  CliStreamReader r(limit);
  std::string exact = std::string(limit, 'y') + "\n";
  EXPECT_TRUE(r.feed(exact).ok());
  EXPECT_EQ(r.plain_output(), exact);
  // An unfinished long line at the end is dropped too.
  CliStreamReader tail(limit);
  EXPECT_FALSE(tail.feed(std::string(limit + 1, 'z')).ok());
  EXPECT_TRUE(tail.finish().ok());
  EXPECT_EQ(tail.plain_output(), "");
}

TEST(CliStreamReader, GenerationMovesOnlyOnChange) {
  CliStreamReader r;
  std::uint64_t last = r.generation();
  auto moved = [&](const std::string& bytes) {
    EXPECT_TRUE(r.feed(bytes).ok());
    const bool changed = r.generation() != last;
    last = r.generation();
    return changed;
  };
  EXPECT_TRUE(moved(init_line()));
  EXPECT_FALSE(moved(init_line()));  // same id again
  EXPECT_FALSE(moved(line({{"type", "user"}, {"message", {{"content", json::array()}}}})));
  EXPECT_TRUE(moved(tool_line("Bash", {{"command", "ls"}})));
  EXPECT_FALSE(moved(tool_line("Bash", {{"command", "ls"}})));  // same step
  EXPECT_TRUE(moved(text_line("x")));
  EXPECT_FALSE(moved("{\"type\":\"res"));  // half a line says nothing yet
  EXPECT_TRUE(moved("ult\"}\n"));
}

// --include-partial-messages: stream_event lines carry the text as it is written; the whole
// assistant line after them repeats it and must not add it twice.
std::string stream_event(json event) { return line({{"type", "stream_event"}, {"event", std::move(event)}, {"session_id", kSession}}); }
std::string message_start(const std::string& id) {
  return stream_event({{"type", "message_start"}, {"message", {{"id", id}, {"role", "assistant"}, {"content", json::array()}}}});
}
std::string block_start(int index, const std::string& kind = "text") {
  return stream_event({{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", kind}}}});
}
std::string delta(int index, const std::string& text, const std::string& kind = "text_delta") {
  json d = {{"type", kind}};
  d[kind == "text_delta" ? "text" : kind == "thinking_delta" ? "thinking" : "partial_json"] = text;
  return stream_event({{"type", "content_block_delta"}, {"index", index}, {"delta", d}});
}
std::string whole_line(const std::string& id, json content) {
  json message = {{"content", std::move(content)}};
  if (!id.empty()) message["id"] = id;
  return line({{"type", "assistant"}, {"message", message}, {"session_id", kSession}});
}
json text_block(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

TEST(CliStreamReader, PartialMessagesGrowTheTextOnce) {
  const std::string stop = stream_event({{"type", "content_block_stop"}, {"index", 0}});
  const std::string message_stop = stream_event({{"type", "message_stop"}});
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"two blocks of one message, each repeated by its own whole line",
       {message_start("msg_1"), block_start(0), delta(0, "Hel"), delta(0, "lo."), stop,
        whole_line("msg_1", json::array({text_block("Hello.")})), block_start(1), delta(1, "W\u00f6rld"),
        whole_line("msg_1", json::array({text_block("W\u00f6rld")})), message_stop},
       "Hello.\n\nW\u00f6rld"},
      {"a message that was not streamed is added whole",
       {message_start("msg_1"), block_start(0), delta(0, "First."), whole_line("msg_1", json::array({text_block("First.")})),
        whole_line("msg_2", json::array({text_block("Second.")}))},
       "First.\n\nSecond."},
      {"a tool use between two streamed messages",
       {message_start("msg_1"), block_start(0), delta(0, "Looking."),
        whole_line("msg_1", json::array({text_block("Looking."), {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}})),
        message_start("msg_2"), block_start(0), delta(0, "Done."), whole_line("msg_2", json::array({text_block("Done.")}))},
       "Looking.\n\nDone."},
      {"thinking, tool input and unknown events carry no text",
       {message_start("msg_1"), block_start(0, "thinking"), delta(0, "hmm", "thinking_delta"), block_start(1, "tool_use"),
        delta(1, "{\"a\":", "input_json_delta"), stream_event({{"type", "ping"}}), stream_event({{"type", "content_block_delta"}}),
        line({{"type", "stream_event"}, {"event", "text"}}), block_start(2), delta(2, "Yes.")},
       "Yes."},
      {"deltas with neither block start nor message id, repeated by a line without id",
       {delta(0, "A"), delta(0, "B"), delta(3, "C"), whole_line("", json::array({text_block("AB"), text_block("C")})),
        message_start(""), whole_line("", json::array({text_block("New.")}))},
       "AB\n\nC\n\nNew."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliStreamReader r;
    std::string before;
    for (const auto& l : c.lines) {
      ASSERT_TRUE(r.feed(l).ok());
      // Only ever added to at its end, so what was published of it stays true.
      EXPECT_EQ(r.text().substr(0, before.size()), before);
      before = r.text();
    }
    EXPECT_EQ(r.text(), c.text);
  }
}

TEST(ProgressStep, DescribesTools) {
  const std::string long_command(100, 'a');
  struct Case {
    std::string name;
    json input;
    std::string want;
  };
  const Case cases[] = {
      {"Bash", {{"command", "npm test"}}, "Running: npm test"},
      {"Bash", {{"command", "\n  cd app\nnpm test\n"}}, "Running: cd app"},
      {"Bash", {{"command", long_command}}, "Running: " + std::string(60, 'a') + "…"},
      {"Bash", {{"command", std::string(60, 'a')}}, "Running: " + std::string(60, 'a')},
      {"Bash", {{"command", std::string(59, 'a') + "ééé"}}, "Running: " + std::string(59, 'a') + "é…"},
      {"Bash", {{"command", "echo \x1b[31mred\x07\tdone\xc2\x9b"}}, "Running: echo [31mred done"},
      {"Edit", {{"file_path", "src/app.ts"}}, "Editing src/app.ts"},
      {"Write", {{"file_path", "/w/new.txt"}}, "Editing /w/new.txt"},
      {"MultiEdit", {{"file_path", "a\u202Egnp.exe"}}, "Editing agnp.exe"},
      {"NotebookEdit", {{"notebook_path", "n.ipynb"}}, "Editing n.ipynb"},
      {"Read", {{"file_path", "README.md"}}, "Reading README.md"},
      {"Grep", {{"pattern", "TODO|FIXME"}}, "Searching: TODO|FIXME"},
      {"Glob", {{"pattern", "**/*.ts"}}, "Searching: **/*.ts"},
      {"WebFetch", {{"url", "https://example.com/a"}}, "Fetching https://example.com/a"},
      {"TodoWrite", {{"todos", json::array()}}, "Using TodoWrite"},
      {"mcp__db__query\n", json::object(), "Using mcp__db__query"},
      // Known tools without their argument, or with the wrong type.
      {"Bash", json::object(), "Using Bash"},
      {"Bash", {{"command", "   \n"}}, "Using Bash"},
      {"Edit", {{"file_path", 3}}, "Using Edit"},
      {"Read", json::array({"x"}), "Using Read"},
      {"", {{"command", "ls"}}, "Using a tool"},
      {"\x01\x02", json::object(), "Using a tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_tool_use(c.name, c.input), c.want) << c.name << " " << c.input.dump();
}

TEST(ProgressStep, ControlCharactersRemoved) {
  EXPECT_EQ(without_control_characters("a\nb\r\tc\x7f\x1b" "d\xc2\x85" "e\u2028f\u2066g\xff"), "a b  cde" "fg\xEF\xBF\xBD");
}

}  // namespace
}  // namespace farwick
