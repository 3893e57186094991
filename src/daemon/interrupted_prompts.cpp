#include "daemon/interrupted_prompts.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>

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

namespace {

// Reads the branch in one pass and keeps nothing of it but the message being read: a long history
// costs no memory (a tree of 100 000 messages would hold tens of MiB).
// Depths: 1 conversation, 2 "messages", 3 message, 4 its fields, 5 inside claimedBy.
class InterruptedScan : public json::json_sax_t {
 public:
  explicit InterruptedScan(std::string_view computer) : computer_(computer) {}
  std::vector<InterruptedPrompt> found;

  bool start_object(std::size_t) override {
    if (depth_ == 3 && in_messages_) begin_message();
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 3 && in_messages_) end_message();
    if (depth_ == 2) in_messages_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 2) in_messages_ = false;  // "messages" must be an object
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    switch (depth_) {
      case 1: conversation_ = k; break;
      case 2: in_messages_ = k == "messages"; break;
      case 3: message_ = k; break;
      case 4: field_ = k; break;
      case 5: inner_ = k; break;
      default: break;
    }
    return true;
  }
  bool string(string_t& v) override {
    if (!in_messages_ || !in_message_) return true;
    if (depth_ == 4 && field_ == "status") processing_ = v == "processing";
    if (depth_ == 5 && field_ == "claimedBy" && inner_ == "computer") ours_ = v == computer_;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  void begin_message() {
    in_message_ = true;
    processing_ = ours_ = false;
  }
  void end_message() {
    if (processing_ && ours_) found.push_back({conversation_, message_});
    in_message_ = false;
  }

  std::string_view computer_;
  int depth_ = 0;
  bool in_messages_ = false, in_message_ = false, processing_ = false, ours_ = false;
  std::string conversation_, message_, field_, inner_;
};

}  // namespace

Result<std::vector<InterruptedPrompt>> find_interrupted_prompts(std::string_view body, std::string_view computer) {
  std::string storage;
  auto mended = mend_json_strings(body, storage);
  if (!mended) return Error{"the reply is not JSON: " + mended.error(), ErrorKind::Invalid};
  InterruptedScan scan(computer);
  if (!json::sax_parse(mended.value(), &scan)) return Error{"the reply is not JSON", ErrorKind::Invalid};
  // Keys in byte order, as the pick rules go (an object's keys arrive in the reply's order).
  std::sort(scan.found.begin(), scan.found.end(), [](const InterruptedPrompt& a, const InterruptedPrompt& b) {
    return std::tie(a.conversation, a.message) < std::tie(b.conversation, b.message);
  });
  scan.found.erase(std::unique(scan.found.begin(), scan.found.end()), scan.found.end());
  return std::move(scan.found);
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
