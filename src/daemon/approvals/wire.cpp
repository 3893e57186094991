/*
 * Turns tool calls and answers into single lines of JSON and back, and builds the command that
 * starts the approval server. The writers share one_line and the readers share parse_object, so
 * the rule of one object per line is kept in one place. Readers check a field's type before taking
 * its value, so a malformed line gives an Invalid error instead of an exception.
 */
#include "daemon/approvals/wire.hpp"

namespace farwick::approval_wire {
namespace {

using json = nlohmann::json;

Error invalid(std::string why) { return Error{std::move(why), ErrorKind::Invalid}; }

// The dump is compact and JSON escapes a newline inside a string, so the only raw newline is the
// last character. Bytes that are not UTF-8 are replaced, since dump would otherwise throw.
std::string one_line(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<json> parse_object(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  auto doc = json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return invalid("not one JSON object");
  return doc;
}

}  // namespace

std::string call_line(const ToolCall& call) {
  return one_line(
      json{{"run", call.run}, {"tool_name", call.tool_name}, {"input", call.input}, {"tool_use_id", call.tool_use_id}});
}

Result<ToolCall> parse_call_line(std::string_view line) {
  auto doc = parse_object(line);
  if (!doc) return doc.failure();
  const json& d = *doc;
  auto run = d.find("run");
  auto tool = d.find("tool_name");
  auto input = d.find("input");
  auto use = d.find("tool_use_id");
  // Each end() test comes before the type test, as a missing field has no value to look at.
  if (run == d.end() || !run->is_string() || tool == d.end() || !tool->is_string() || input == d.end() ||
      !input->is_object() || (use != d.end() && !use->is_string())) {
    return invalid("not a tool call");
  }
  return ToolCall{run->get<std::string>(), tool->get<std::string>(), *input,
                  use == d.end() ? std::string() : use->get<std::string>()};
}

std::string answer_line(const Answer& answer) {
  // An allow leaves out its message, and null answers or updates are not written.
  if (answer.allow) {
    json line{{"behavior", "allow"}};
    if (answer.answers.is_object()) line["answers"] = answer.answers;
    if (answer.updated_permissions.is_array()) line["updatedPermissions"] = answer.updated_permissions;
    return one_line(line);
  }
  return one_line(json{{"behavior", "deny"}, {"message", answer.message}});
}

Result<Answer> parse_answer_line(std::string_view line) {
  auto doc = parse_object(line);
  if (!doc) return doc.failure();
  const json& d = *doc;
  auto behavior = d.find("behavior");
  if (behavior == d.end() || !behavior->is_string()) return invalid("no behavior");
  if (*behavior == "allow") {
    Answer allow{true, {}};
    if (auto a = d.find("answers"); a != d.end() && a->is_object()) allow.answers = *a;
    if (auto u = d.find("updatedPermissions"); u != d.end() && u->is_array()) allow.updated_permissions = *u;
    return allow;
  }
  if (*behavior != "deny") return invalid("an unknown behavior");
  auto message = d.find("message");
  return Answer{false, message != d.end() && message->is_string() ? message->get<std::string>() : std::string()};
}

// For run r1 and socket /run/s the arguments are approval-server --socket /run/s --run r1.
ServerLaunch server_launch(std::string program, const std::filesystem::path& socket, std::string_view run) {
  return ServerLaunch{std::move(program),
                      {std::string(kSubcommand), std::string(kSocketOption), socket.string(),
                       std::string(kRunOption), std::string(run)}};
}

}  // namespace farwick::approval_wire
