#include "daemon/prompts/interrupted.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>

#include "daemon/cycle/loop_stop.hpp"
#include "daemon/prompts/answer.hpp"
#include "platform/branch_schema.hpp"
#include "platform/json_mend.hpp"
#include "platform/json_sax_reader.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;

// Reads the branch in one pass and keeps nothing of it but the message being read: a long history
// costs no memory (a tree of 100 000 messages would hold tens of MiB).
// Depths: 1 conversation, 2 "messages", 3 message, 4 its fields, 5 inside claimedBy.
class InterruptedScan : public JsonSaxReader {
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
      case 2: in_messages_ = k == schema::kMessages; break;
      case 3: message_ = k; break;
      case 4: field_ = k; break;
      case 5: inner_ = k; break;
      default: break;
    }
    return true;
  }
  bool string(string_t& v) override {
    if (!in_messages_ || !in_message_) return true;
    if (depth_ == 4 && field_ == schema::kStatus) processing_ = v == schema::kProcessing;
    if (depth_ == 5 && field_ == schema::kClaimedBy && inner_ == schema::kClaimComputer) ours_ = v == computer_;
    return true;
  }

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

Task<Result<void>> recover_interrupted_prompts_in(HttpClient& http, Cycle& c, PromptLedger& ledger,
                                                  std::string_view branch) {
  auto found = find_interrupted_prompts(branch, c.computer);
  if (!found) co_return found.failure();
  BranchClient db = branch_of(http, c);
  const KeySnapshot keys = c.keys ? c.keys->snapshot(c.uid) : KeySnapshot{};
  for (auto& p : found.value()) {
    if (co_await stop_requested()) co_return Result<void>{};  // the rest wait for the next start
    const PromptKey key{p.conversation, p.message};
    // One this process runs (or ran) is not interrupted.
    if (!ledger.hold_interrupted(key)) continue;
    co_await shielded(answer_interrupted(db, key, c.computer, keys.texts));
    ledger.release(key, true);
  }
  co_return Result<void>{};
}

Task<Result<void>> recover_interrupted_prompts(HttpClient& http, Cycle& c, PromptLedger& ledger) {
  BranchClient db = branch_of(http, c);
  auto reply = co_await db.get(schema::branch());
  if (!read_whole(reply)) {
    if (!reply && reply.kind() == ErrorKind::Cancelled) co_return reply.failure();
    co_return Error{failure_of(reply), ErrorKind::Transport};
  }
  const std::string body = std::move(reply->body);
  co_return co_await recover_interrupted_prompts_in(http, c, ledger, body);
}

}  // namespace farwick
