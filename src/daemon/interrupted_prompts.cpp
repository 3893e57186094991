#include "daemon/interrupted_prompts.hpp"

#include <nlohmann/json.hpp>

#include "daemon/loop_stop.hpp"
#include "daemon/prompt_claim.hpp"
#include "daemon/prompt_handling.hpp"
#include "platform/json_mend.hpp"
#include "platform/log.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;

const json* child(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_string(const json* j, std::string_view value) {
  return j && j->is_string() && j->get_ref<const std::string&>() == value;
}

bool ours_and_processing(const json& message, std::string_view computer) {
  const json* by = child(message, "claimedBy");
  return is_string(child(message, "status"), "processing") && by && is_string(child(*by, "computer"), computer);
}

Task<> answer_interrupted(HttpClient& db, Cycle& c, InterruptedPrompt p) {
  // A fresh look: the remote client may have deleted or resent it since the branch was read.
  AddressOf node = [p](const DbAddress& at) { return at.message(p.conversation, p.message); };
  auto read = co_await cycle_read(db, c, std::move(node));
  if (!written(read) || read->body_error) {
    log_line("[daemon] Could not look at an interrupted prompt: " + (written(read) ? *read->body_error : failure_of(read)));
    co_return;
  }
  std::string storage;
  auto mended = mend_json_strings(read->body, storage);
  if (!mended) co_return;
  auto now = json::parse(mended.value(), nullptr, false);
  if (now.is_discarded() || !ours_and_processing(now, c.computer)) co_return;
  log_line("[daemon] Answering a prompt whose run was interrupted");
  nlohmann::ordered_json record;
  record["role"] = "assistant";
  record["text"] = kInterruptedAnswer;
  record["status"] = "error";
  record["timestamp"] = {{".sv", "timestamp"}};
  co_await deliver_answer(db, c, p.conversation, p.message, record.dump());
}

}  // namespace

Result<std::vector<InterruptedPrompt>> find_interrupted_prompts(std::string_view body, std::string_view computer) {
  std::string storage;
  auto mended = mend_json_strings(body, storage);
  if (!mended) return Error{"the reply is not JSON: " + mended.error(), ErrorKind::Invalid};
  // Only the few fields looked at are kept: a long history is read once, not held.
  auto keep = [](int depth, json::parse_event_t event, json&) {
    return depth <= 5 || event == json::parse_event_t::key || event == json::parse_event_t::object_end ||
           event == json::parse_event_t::array_end;
  };
  json branch = json::parse(mended.value(), keep, false);
  if (branch.is_discarded()) return Error{"the reply is not JSON", ErrorKind::Invalid};
  std::vector<InterruptedPrompt> out;
  if (!branch.is_object()) return out;
  for (auto& [conversation, value] : branch.items()) {  // std::map: byte order
    const json* messages = child(value, "messages");
    if (!messages || !messages->is_object()) continue;
    for (auto& [message, fields] : messages->items()) {
      if (ours_and_processing(fields, computer)) out.push_back({conversation, message});
    }
  }
  return out;
}

Task<Result<void>> recover_interrupted_prompts_in(HttpClient& db, Cycle& c, std::string_view branch) {
  auto found = find_interrupted_prompts(branch, c.computer);
  if (!found) co_return found.failure();
  for (auto& p : found.value()) {
    if (co_await stop_requested()) co_return Result<void>{};  // the rest wait for the next start
    // One this process runs (or ran) is not interrupted.
    if (!hold_interrupted(p.conversation, p.message)) continue;
    co_await shielded(answer_interrupted(db, c, p));
    release_prompt(p.conversation, p.message, true);
  }
  co_return Result<void>{};
}

Task<Result<void>> recover_interrupted_prompts(HttpClient& db, Cycle& c) {
  auto reply = co_await cycle_read(db, c, [](const DbAddress& at) { return at.branch(); });
  if (!written(reply) || reply->body_error) {
    if (!reply && reply.kind() == ErrorKind::Cancelled) co_return reply.failure();
    co_return Error{written(reply) ? *reply->body_error : failure_of(reply), ErrorKind::Transport};
  }
  const std::string body = std::move(reply->body);
  co_return co_await recover_interrupted_prompts_in(db, c, body);
}

}  // namespace farwick
