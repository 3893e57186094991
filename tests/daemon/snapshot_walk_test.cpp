// Picking prompts out of a fetched branch.
#include <gtest/gtest.h>

#include "daemon/stream/snapshot_walk.hpp"

namespace farwick {
namespace {

// Runs reply bodies through find_pending_prompts and compares what is picked, in which order, or
// why the reply was refused. This helper flattens a pick to "conversation/message=text", so one
// comparison covers ids, text and order, and it turns a refused reply into the single entry "<not
// json>". The tables build on each other: which messages count, whose conversations are
// considered, how damaged strings are read, what an error says, and whether extreme nesting is
// survived. Unexpected shapes inside valid JSON are passed over without an error.
std::vector<std::string> keys(std::string_view body) {
  std::vector<std::string> out;
  auto picks = find_pending_prompts(body);
  if (!picks) return {"<not json>"};
  for (auto& p : picks.value()) out.push_back(p.conversation + "/" + p.message + "=" + p.text);
  return out;
}

// A fragment without braces or a trailing comma; each body that splices it in supplies those
// itself.
const char* const pending = R"("role":"user","status":"pending")";

// A pick needs role "user", status "pending" and a non-empty string text, in an object exactly at
// conversation, "messages", message. A wrong type at one of these levels drops that part and
// leaves the reply usable.
TEST(SnapshotWalk, PickRules) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> picked;
  };
  // A std::string is needed here because a raw literal cannot be added to a plain character
  // pointer.
  const std::string p = pending;
  // Picks come out in byte order of the conversation and then the message key, whatever the order
  // in the body: "B", "a", "b". For a repeated key the last value counts, so a pending status
  // followed by "status":1 is no longer pending.
  const Case cases[] = {
      {"null branch", "null", {}},
      {"not an object", "[1,2]", {}},
      {"only heartbeat", R"({"_heartbeat":{"status":"idle","uptime":1}})", {}},
      {"one pending", R"({"c":{"messages":{"m":{)" + p + R"(,"text":"hi"}}}})", {"c/m=hi"}},
      {"status missing", R"({"c":{"messages":{"m":{"role":"user","text":"hi"}}}})", {}},
      {"processing and done", R"({"c":{"messages":{"a":{"role":"user","status":"processing","text":"x"},"b":{"role":"user","status":"done","text":"y"}}}})", {}},
      {"assistant role", R"({"c":{"messages":{"m":{"role":"assistant","status":"pending","text":"x"}}}})", {}},
      {"empty text", R"({"c":{"messages":{"m":{)" + p + R"(,"text":""}}}})", {}},
      {"non-string text", R"({"c":{"messages":{"m":{)" + p + R"(,"text":5}}}})", {}},
      {"messages is an array", R"({"c":{"messages":[{)" + p + R"(,"text":"x"}]}})", {}},
      {"messages is a string", R"({"c":{"messages":"x"}})", {}},
      {"conversation not an object", R"({"c":[{"messages":{"m":{)" + p + R"(,"text":"x"}}}]})", {}},
      {"nested deeper is ignored", R"({"c":{"other":{"messages":{"m":{)" + p + R"(,"text":"x"}}}}})", {}},
      {"extra fields and nesting", R"({"c":{"title":{"a":[1,{"b":2}]},"messages":{"m":{"meta":{"text":"no"},)" + p + R"(,"text":"yes","n":[1]}}}})", {"c/m=yes"}},
      {"byte order of keys", R"({"c":{"messages":{"b":{)" + p + R"(,"text":"2"},"B":{)" + p + R"(,"text":"1"},"a":{)" + p + R"(,"text":"3"}}}})",
       {"c/B=1", "c/a=3", "c/b=2"}},
      {"conversations in order", R"({"z":{"messages":{"1":{)" + p + R"(,"text":"z1"}}},"a":{"messages":{"2":{)" + p + R"(,"text":"a2"},"1":{)" + p + R"(,"text":"a1"}}}})",
       {"a/1=a1", "a/2=a2", "z/1=z1"}},
      {"repeated message key: last wins", R"({"c":{"messages":{"m":{)" + p + R"(,"text":"x"},"m":{"role":"user","status":"done","text":"x"}}}})", {}},
      {"repeated field: last wins", R"({"c":{"messages":{"m":{)" + p + R"(,"text":"x","status":1}}}})", {}},
      {"not JSON", R"({"c":)", {"<not json>"}},
      {"trailing garbage", R"({} x)", {"<not json>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.body), c.picked) << c.name;
}

// A conversation that names another computer is that computer's; one naming this computer, none,
// or something that is not a name is this one's to pick from.
TEST(SnapshotWalk, PassesOverConversationsOfOtherComputers) {
  const std::string p = pending;
  auto picked = [](const std::string& body) {
    std::vector<std::string> out;
    // The second argument names this computer; conversations are compared with it.
    auto picks = find_pending_prompts(body, "me");
    if (!picks) return std::vector<std::string>{"<not json>"};
    for (auto& q : picks.value()) out.push_back(q.conversation);
    return out;
  };
  // Kept as a separate piece so that it can stand before or after the "computer" field.
  const std::string m = R"("messages":{"m":{)" + p + R"(,"text":"x"}})";
  // Conversation e names its computer after its messages, so prompts already seen have to be
  // dropped when the name arrives. The number 7 in d is not a name and counts as none.
  EXPECT_EQ(picked("{\"a\":{\"computer\":\"me\"," + m + "},\"b\":{\"computer\":\"other\"," + m + "},\"c\":{" + m +
                   "},\"d\":{\"computer\":7," + m + "},\"e\":{" + m + ",\"computer\":\"other\"}}"),
            (std::vector<std::string>{"a", "c", "d"}));
  // A repeated `computer` replaces the earlier one, and a nested one means nothing.
  EXPECT_EQ(picked("{\"a\":{\"computer\":\"other\",\"computer\":null," + m + "},\"b\":{\"x\":{\"computer\":\"other\"}," + m +
                   "}}"),
            (std::vector<std::string>{"a", "b"}));
  // Without a computer to compare with, every conversation is picked from, as before.
  auto all = find_pending_prompts("{\"b\":{\"computer\":\"other\"," + m + "}}");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

// Damage in a string costs just the damaged characters: one broken old answer must not keep a
// pending prompt elsewhere in the reply from being picked.
TEST(SnapshotWalk, BadStringsAreReadWithReplacementCharacters) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> picked;
  };
  const std::string p = pending;
  // Ends right after the colon, so each case adds its own string value and the closing brace.
  const std::string old_answer = R"("old":{"role":"assistant","status":"done","text":)";
  const Case cases[] = {
      {"lone high surrogate in an old answer",
       R"({"c":{"messages":{)" + old_answer + R"("broken \ud800 answer"},"new":{)" + p + R"(,"text":"next"}}}})",
       {"c/new=next"}},
      {"lone low surrogate in a key of another conversation",
       R"({"a\udc00":{"messages":{}},"c":{"messages":{"m":{)" + p + R"(,"text":"hi"}}}})", {"c/m=hi"}},
      {"lone surrogate in the prompt itself", R"({"c":{"messages":{"m":{)" + p + R"(,"text":"x\uD800y"}}}})",
       {"c/m=x\uFFFDy"}},
      {"high surrogate then a non-surrogate escape", R"({"c":{"messages":{"m":{)" + p + R"(,"text":"\ud83d\u0041"}}}})",
       {"c/m=\uFFFDA"}},
      {"two high surrogates then a low one", R"({"c":{"messages":{"m":{)" + p + R"(,"text":"\ud83d\ud83d\ude00"}}}})",
       {"c/m=\uFFFD😀"}},
      {"a valid pair is kept", R"({"c":{"messages":{"m":{)" + p + R"(,"text":"\ud83d\ude00"}}}})", {"c/m=😀"}},
      {"an escaped backslash before u is text", R"({"c":{"messages":{"m":{)" + p + R"(,"text":"\\ud800"}}}})",
       {"c/m=\\ud800"}},
      {"stray bytes in an old answer and in the prompt",
       R"({"c":{"messages":{)" + old_answer + "\"caf\xe9 \xed\xa0\x80\"},\"new\":{" + p + ",\"text\":\"a\xff\xfe" "b\"}}}}",
       {"c/new=a\uFFFD\uFFFDb"}},
      {"a cut-off sequence before the closing quote", R"({"c":{"messages":{"m":{)" + p + ",\"text\":\"x\xe6\x97\"}}}}",
       {"c/m=x\uFFFD\uFFFD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.body), c.picked) << c.name;
}

TEST(SnapshotWalk, UnusableRepliesSayWhy) {
  struct Case {
    const char* name;
    std::string body;
    const char* reason;  // after "the reply is not JSON: "
  };
  // Holds a prompt that would be picked on its own, so the first two cases show that a NUL after a
  // complete object still refuses the whole reply.
  const std::string valid = R"({"c":{"messages":{"m":{"role":"user","status":"pending","text":"hi"}}}})";
  // The bodies with a NUL are given explicit lengths, since a string built from a plain literal
  // would end at that byte. Positions count from 0: in {"a":"x, seven bytes come before the NUL,
  // hence "byte 7".
  const Case cases[] = {
      {"an object, a NUL and garbage", valid + std::string("\0garbage", 8), "a NUL byte at byte"},
      {"a NUL after the object", valid + std::string("\0", 1), "a NUL byte at byte"},
      {"a raw NUL inside a string", std::string("{\"a\":\"x\0y\"}", 11), "a NUL byte at byte 7"},
      {"cut off", R"({"c":)", "parse error at line 1, column"},
      {"trailing garbage", R"({} x)", "parse error at line 1, column"},
      {"a raw line break in a string", "{\"a\":\"x\ny\"}", "parse error at line"},
      {"a bad byte outside strings", "{\xff}", "parse error at line 1, column"},
      {"a bad escape", R"({"a":"\x"})", "parse error at line 1, column"},
      {"empty", "", "parse error at line 1, column"},
  };
  for (const auto& c : cases) {
    auto r = find_pending_prompts(c.body);
    // Stops before kind() and error() are asked of a result that holds picks.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.kind(), ErrorKind::Invalid) << c.name;
    // Compares the beginning only, leaving the rest of the parser's wording free.
    EXPECT_TRUE(r.error().starts_with(std::string("the reply is not JSON: ") + c.reason)) << c.name << ": " << r.error();
    EXPECT_LT(r.error().size(), 400u) << c.name;
  }
}

TEST(SnapshotWalk, DeepNestingCompletes) {
  // Deep containers beside a pending prompt; the walk's cost is linear in the depth.
  constexpr int kDepth = 100000;
  const std::string p = pending;
  // Builds {"k":{"k": and so on around a 1, with as many closing braces as levels, so the body
  // stays valid JSON.
  const std::string deep_objects = [&] {
    std::string s;
    for (int i = 0; i < kDepth; ++i) s += "{\"k\":";
    s += "1";
    s.append(kDepth, '}');
    return s;
  }();
  const std::string deep_arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  // The deep value sits in a neighbouring conversation here, and in the next two checks inside the
  // pending message itself. At 100000 levels, a walk that used a stack frame for each level could
  // run out of stack.
  EXPECT_EQ(keys(R"({"a":)" + deep_objects + R"(,"c":{"messages":{"m":{)" + p + R"(,"text":"hi"}}}})"),
            std::vector<std::string>{"c/m=hi"});
  EXPECT_EQ(keys(R"({"c":{"messages":{"m":{)" + p + R"(,"text":"hi","x":)" + deep_arrays + R"(}}}})"),
            std::vector<std::string>{"c/m=hi"});
  EXPECT_EQ(keys(R"({"c":{"messages":{"m":{)" + p + R"(,"text":"hi","x":)" + deep_objects + R"(}}}})"),
            std::vector<std::string>{"c/m=hi"});
}

}  // namespace
}  // namespace farwick
