#include "lib/approval_mcp.hpp"

#include <array>

#include "build_settings.hpp"

namespace farwick::approval_mcp {
namespace {

using json = nlohmann::json;

// Protocol versions this server speaks; the client's own is echoed when it is one of them.
constexpr std::array<std::string_view, 4> kVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

json error(const json& id, int code, std::string text) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(text)}}}};
}

json result(const json& id, json value) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}}; }

json initialize_result(const json& params) {
  std::string version(kVersions.back());
  if (params.is_object()) {
    auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string()) {
      for (auto v : kVersions) {
        if (*asked == v) version = std::string(v);
      }
    }
  }
  return json{{"protocolVersion", version},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", approval_wire::kServerName}, {"version", build::version}}}};
}

json tools_list() {
  json schema = {{"type", "object"},
                 {"properties",
                  {{"tool_name", {{"type", "string"}}},
                   {"input", {{"type", "object"}}},
                   {"tool_use_id", {{"type", "string"}}}}},
                 {"required", {"tool_name", "input"}}};
  return json{{"tools",
               {{{"name", approval_wire::kToolName},
                 {"description", "Asks the person at the remote client to allow or deny one tool use."},
                 {"inputSchema", std::move(schema)}}}}};
}

Step tool_call(const json& id, const json& params, std::string_view run) {
  if (!params.is_object()) return Reply{error(id, -32602, "Invalid params")};
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return Reply{error(id, -32602, "Invalid params")};
  if (*name != approval_wire::kToolName) return Reply{error(id, -32602, "Unknown tool: " + name->get<std::string>())};
  auto args = params.find("arguments");
  const json none = json::object();
  const json& a = args != params.end() && args->is_object() ? *args : none;
  auto tool = a.find("tool_name");
  auto input = a.find("input");
  auto use = a.find("tool_use_id");
  if (tool == a.end() || !tool->is_string() || input == a.end() || !input->is_object()) {
    // Nothing a person could judge: never allowed.
    return Reply{tool_result(id, approval_wire::Answer{false, "The permission request was malformed."}, json::object())};
  }
  return Ask{id, approval_wire::ToolCall{std::string(run), tool->get<std::string>(), *input,
                                         use != a.end() && use->is_string() ? use->get<std::string>() : std::string()}};
}

}  // namespace

Step handle_line(std::string_view line, std::string_view run) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return std::monostate{};
  const json msg = json::parse(line, nullptr, false);
  if (msg.is_discarded()) return Reply{error(nullptr, -32700, "Parse error")};
  if (!msg.is_object()) return Reply{error(nullptr, -32600, "Invalid Request")};
  auto id = msg.find("id");
  auto method = msg.find("method");
  const bool is_request = id != msg.end();
  if (is_request && !id->is_string() && !id->is_number_integer()) return Reply{error(nullptr, -32600, "Invalid Request")};
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || *version != "2.0" || (method != msg.end() && !method->is_string())) {
    return is_request ? Step{Reply{error(*id, -32600, "Invalid Request")}} : Step{std::monostate{}};
  }
  if (method == msg.end()) return std::monostate{};  // a response: this server asks nothing
  const std::string& name = method->get_ref<const std::string&>();
  auto params_it = msg.find("params");
  const json params = params_it == msg.end() ? json() : *params_it;
  if (!is_request) {
    if (name == "notifications/cancelled" && params.is_object()) {
      auto request = params.find("requestId");
      if (request != params.end()) return Drop{*request};
    }
    return std::monostate{};  // notifications/initialized and any other: nothing to answer
  }
  if (name == "initialize") return Reply{result(*id, initialize_result(params))};
  if (name == "ping") return Reply{result(*id, json::object())};
  if (name == "tools/list") return Reply{result(*id, tools_list())};
  if (name == "tools/call") return tool_call(*id, params, run);
  return Reply{error(*id, -32601, "Method not found")};
}

json tool_result(const json& id, const approval_wire::Answer& answer, const json& input) {
  json behavior = answer.allow ? json{{"behavior", "allow"}, {"updatedInput", input}}
                               : json{{"behavior", "deny"}, {"message", answer.message}};
  if (answer.allow && answer.answers.is_object()) {
    if (!behavior["updatedInput"].is_object()) behavior["updatedInput"] = json::object();
    behavior["updatedInput"]["answers"] = answer.answers;
  }
  if (answer.allow && answer.updated_permissions.is_array()) behavior["updatedPermissions"] = answer.updated_permissions;
  return result(id, json{{"content", {{{"type", "text"},
                                       {"text", behavior.dump(-1, ' ', false, json::error_handler_t::replace)}}}}});
}

std::string message_line(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string id_key(const json& id) { return id.dump(); }

}  // namespace farwick::approval_mcp
