// Picking prompts out of a fetched branch.
#include <gtest/gtest.h>

#include "daemon/database.hpp"
#include "daemon/snapshot_walk.hpp"

namespace farwick {
namespace {

std::vector<std::string> keys(std::string_view body) {
  std::vector<std::string> out;
  auto picks = find_pending_prompts(body);
  if (!picks) return {"<not json>"};
  for (auto& p : *picks) out.push_back(p.conversation + "/" + p.message + "=" + p.text);
  return out;
}

const char* const pending = R"("role":"user","status":"pending")";

TEST(SnapshotWalk, PickRules) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> picked;
  };
  const std::string p = pending;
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

TEST(DatabaseAddress, KeysAndTokenCannotChangeTheAddress) {
  DbAddress at("https://db.example.com", "u/../x?y", "tok&print=silent#f");
  EXPECT_EQ(at.branch(), "https://db.example.com/sessions/u%2F%2E%2E%2Fx%3Fy.json?auth=tok%26print%3Dsilent%23f");
  EXPECT_EQ(at.message_status("c#1", "m%2"),
            "https://db.example.com/sessions/u%2F%2E%2E%2Fx%3Fy/c%231/messages/m%252/status.json?auth=tok%26print%3Dsilent%23f");
  // Push ids and JWTs pass unchanged.
  DbAddress plain("http://127.0.0.1:9000", "AbC123xyz", "eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoiYSJ9.");
  EXPECT_EQ(plain.messages("-NqX1_aZ09"),
            "http://127.0.0.1:9000/sessions/AbC123xyz/-NqX1_aZ09/messages.json?auth=eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoiYSJ9.");
  EXPECT_EQ(plain.heartbeat(), "http://127.0.0.1:9000/sessions/AbC123xyz/_heartbeat.json?auth=eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoiYSJ9.");
}

}  // namespace
}  // namespace farwick
