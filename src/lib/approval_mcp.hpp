// The approval server's side of the Model Context Protocol as the CLI speaks it (JSON-RPC 2.0,
// one message a line), without any I/O: what to answer each message with, and which calls to
// pass on to the relay.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/approvals/wire.hpp"

namespace farwick::approval_mcp {

// Write this message back.
struct Reply {
  nlohmann::json message;
};
// Ask the relay, then answer request `id` with tool_result().
struct Ask {
  nlohmann::json id;
  approval_wire::ToolCall call;
};
// The CLI no longer waits for request `id`: drop it, answer nothing.
struct Drop {
  nlohmann::json id;
};
using Step = std::variant<std::monostate, Reply, Ask, Drop>;

// One line from the CLI. Requests get an answer (an unknown method error -32601, a line that is
// not JSON -32700, one that is no JSON-RPC 2.0 message -32600); notifications and responses get
// none, but a cancel of a pending call.
Step handle_line(std::string_view line, std::string_view run);

// The answer to request `id` in the form the CLI's permission prompt expects: one text item
// holding {"behavior": "allow", "updatedInput": input} or {"behavior": "deny", "message": …}. A
// question's answers go into updatedInput as "answers"; a plan's mode as "updatedPermissions".
nlohmann::json tool_result(const nlohmann::json& id, const approval_wire::Answer& answer,
                           const nlohmann::json& input);

// A message as one line of text, '\n' included.
std::string message_line(const nlohmann::json& message);

// A request id as a key (ids may be numbers or strings).
std::string id_key(const nlohmann::json& id);

}  // namespace farwick::approval_mcp
