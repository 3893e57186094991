// The approval server's answers to each kind of message the CLI may send.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/approval_mcp.hpp"

namespace farwick {
namespace {

using nlohmann::json;
namespace mcp = approval_mcp;

// Runs one line through handle_line and gives back the message if the step is a Reply. Any other
// step, an Ask or a Drop included, comes back as a null json, so a null here proves only that
// nothing was to be written back at once.
json reply_to(const std::string& line) {
  auto step = mcp::handle_line(line, "run-1");
  auto* reply = std::get_if<mcp::Reply>(&step);
  return reply ? reply->message : json();
}

// Each row pairs one input line with the whole answer, so an extra or missing field fails as well
// as a wrong code. A request's own id must come back with its type kept, as 7 or as a string.
// Where no usable id can be read, as with broken JSON, a batch or the id {"a":1}, the answer
// carries a null id.
TEST(ApprovalMcp, AnswersEveryRequestAndNoNotification) {
  struct Case {
    const char* name;
    std::string line;
    json expected;  // null: no answer at all
  };
  const Case cases[] = {
      {"discovery probe: unknown method", R"({"jsonrpc":"2.0","id":"server-discover-probe-1","method":"server/discover","params":{}})",
       R"({"jsonrpc":"2.0","id":"server-discover-probe-1","error":{"code":-32601,"message":"Method not found"}})"_json},
      {"any other unknown method", R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"_json},
      {"ping", R"({"jsonrpc":"2.0","id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"_json},
      {"not JSON", "{nope", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"_json},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"_json},
      {"not JSON-RPC 2.0", R"({"id":4,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request"}})"_json},
      {"an id that is neither string nor integer", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"_json},
      {"another tool", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"rm","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown tool: rm"}})"_json},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})", nullptr},
      {"a response to nothing we asked", R"({"jsonrpc":"2.0","id":9,"result":{}})", nullptr},
      {"blank line", "  \n", nullptr},
  };
  // The nullptr rows become null json and so match what reply_to returns when there is no Reply.
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(reply_to(c.line), c.expected) << c.name;
}

TEST(ApprovalMcp, InitializeEchoesAVersionItSpeaks) {
  const std::pair<std::string, std::string> versions[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"},
      {"2099-01-01", "2025-11-25"},  // unknown: the newest this server speaks
  };
  for (const auto& [asked, answered] : versions) {
    // The raw string is cut inside the quotes of protocolVersion, so the asked version lands there
    // as a JSON string.
    const json reply = reply_to(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                                asked + R"(","capabilities":{},"clientInfo":{"name":"claude-code"}}})");
    EXPECT_EQ(reply["result"]["protocolVersion"], answered) << asked;
    EXPECT_EQ(reply["result"]["serverInfo"]["name"], "farwick");
    EXPECT_TRUE(reply["result"]["capabilities"].contains("tools"));
  }
  const json tools = reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(tools["result"]["tools"].size(), 1u);
  EXPECT_EQ(tools["result"]["tools"][0]["name"], "approve");
  // A braced list of plain strings makes a JSON array, not an object, so the order of the two
  // names counts too.
  EXPECT_EQ(tools["result"]["tools"][0]["inputSchema"]["required"], json({"tool_name", "input"}));
}

// Follows one permission question through its stages: the call parsed into an Ask, the verdict
// wrapped for the CLI, a malformed call and a cancel.
TEST(ApprovalMcp, ToolCallsGoToTheRelayAndComeBackInThePromptToolForm) {
  auto step = mcp::handle_line(
      R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"toolu_1"}}})",
      "run-1");
  // The pointer looks into step, which must stay alive and unchanged while ask is used below.
  auto* ask = std::get_if<mcp::Ask>(&step);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->id, 12);
  EXPECT_EQ(ask->call.run, "run-1");
  EXPECT_EQ(ask->call.tool_name, "Bash");
  EXPECT_EQ(ask->call.input, json({{"command", "ls"}}));
  EXPECT_EQ(ask->call.tool_use_id, "toolu_1");

  // The verdict is JSON written as a string inside the text content, hence the second parse. An
  // allow hands the input back as updatedInput, here {"command":"ls"}; a deny carries only its
  // message.
  const json allow = mcp::tool_result(12, {true, ""}, ask->call.input);
  EXPECT_EQ(json::parse(allow["result"]["content"][0]["text"].get<std::string>()),
            json({{"behavior", "allow"}, {"updatedInput", {{"command", "ls"}}}}));
  EXPECT_EQ(allow["result"]["content"][0]["type"], "text");
  // A string id this time, since the answer must repeat the request's id whichever type it has.
  const json deny = mcp::tool_result("x", {false, "No."}, ask->call.input);
  EXPECT_EQ(deny["id"], "x");
  EXPECT_EQ(json::parse(deny["result"]["content"][0]["text"].get<std::string>()),
            json({{"behavior", "deny"}, {"message", "No."}}));

  // Arguments no person could judge are denied here, never passed on.
  auto malformed = mcp::handle_line(
      R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Bash","input":"ls"}}})",
      "run-1");
  auto* reply = std::get_if<mcp::Reply>(&malformed);
  ASSERT_NE(reply, nullptr);
  // The input is the string "ls" where an object is needed. The refusal is an ordinary tool result
  // with behavior deny, not a JSON-RPC error.
  EXPECT_EQ(json::parse(reply->message["result"]["content"][0]["text"].get<std::string>())["behavior"], "deny");

  // A cancel names the request the CLI gave up on.
  auto drop = mcp::handle_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12}})",
                               "run-1");
  // Must be an ASSERT: std::get below throws if the step holds another alternative.
  ASSERT_TRUE(std::holds_alternative<mcp::Drop>(drop));
  // Both ids go through id_key, so requestId 12 gives the same key as the id 12 of the call asked
  // above.
  EXPECT_EQ(mcp::id_key(std::get<mcp::Drop>(drop).id), mcp::id_key(12));
}

}  // namespace
}  // namespace farwick
