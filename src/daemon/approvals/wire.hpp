// The approval channel between a run's approval server (`farwick approval-server`, which the CLI
// starts for a run in ask mode) and the relay's broker, and every name on it.
//
// One tool call per connection on the broker's owner-only Unix socket: the server writes one
// line {"run", "tool_name", "input", "tool_use_id"}, the broker answers one line
// {"behavior": "allow"} or {"behavior": "deny", "message": …} and closes. The server closing its
// end first withdraws the call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace farwick::approval_wire {

inline constexpr std::string_view kSubcommand = "approval-server";  // farwick approval-server …
inline constexpr std::string_view kSocketOption = "--socket";
inline constexpr std::string_view kRunOption = "--run";
inline constexpr std::string_view kServerName = "farwick";  // the MCP server's name in --mcp-config
inline constexpr std::string_view kToolName = "approve";    // its one tool

// A call carries the tool's whole input: a file written whole can be large.
inline constexpr std::size_t kLongestCall = std::size_t{32} << 20;
inline constexpr std::size_t kLongestAnswer = std::size_t{64} << 10;

struct ToolCall {
  std::string run;  // the run the server was started for
  std::string tool_name;
  nlohmann::json input = nlohmann::json::object();
  std::string tool_use_id;
};

struct Answer {
  bool allow = false;
  std::string message;  // why, for a denial; told to the model
  // With an allow: a question's answers ({question: label}, added to the input as "answers"), and
  // the permission updates that follow a plan ([{"type": "setMode", …}]). Null: none.
  nlohmann::json answers = nullptr;
  nlohmann::json updated_permissions = nullptr;
};

std::string call_line(const ToolCall& call);  // one line, '\n' included
// Invalid unless one JSON object with string "run" and "tool_name", an object "input" and an
// optional string "tool_use_id".
Result<ToolCall> parse_call_line(std::string_view line);

std::string answer_line(const Answer& answer);
// Invalid unless "behavior" is "allow" or "deny"; a denial's message may be missing. An allow's
// "answers" is kept only when an object, its "updatedPermissions" only when an array.
Result<Answer> parse_answer_line(std::string_view line);

// The program the CLI starts as the approval server of one run, with its arguments.
struct ServerLaunch {
  std::string program;
  std::vector<std::string> args;
};

ServerLaunch server_launch(std::string program, const std::filesystem::path& socket, std::string_view run);

}  // namespace farwick::approval_wire
