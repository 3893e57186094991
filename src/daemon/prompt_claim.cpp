#include "daemon/prompt_claim.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "platform/json_mend.hpp"
#include "platform/log.hpp"

namespace farwick {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kWantEtag = "X-Firebase-ETag: true";
// A message whose other fields keep changing is let go after this many tries; the next cycle
// looks at it again.
constexpr int kClaimTries = 3;
constexpr int kDoneTries = 3;

std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::optional<ojson> parse(std::string_view body) {
  std::string storage;
  auto mended = mend_json_strings(body, storage);
  if (!mended) return std::nullopt;
  auto j = ojson::parse(mended.value(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool read_ok(const Result<HttpResponse>& r) { return written(r) && !r->body_error; }

AddressOf node_of(std::string conversation, std::string message) {
  return [conversation = std::move(conversation), message = std::move(message)](const DbAddress& at) {
    return at.message(conversation, message);
  };
}

AddressOf status_of(std::string conversation, std::string message) {
  return [conversation = std::move(conversation), message = std::move(message)](const DbAddress& at) {
    return at.message_status(conversation, message);
  };
}

// A claim whose reply was lost may still have been written: only our own mark counts as ours.
bool claimed_by(const std::optional<ojson>& message, std::string_view computer) {
  if (!message || !message->is_object()) return false;
  auto status = message->find("status");
  auto by = message->find("claimedBy");
  if (status == message->end() || *status != "processing" || by == message->end() || !by->is_object()) return false;
  auto id = by->find("computer");
  return id != by->end() && id->is_string() && id->get_ref<const std::string&>() == computer;
}

// Held: from before the claim until the done mark. Finished: answered here; kept so that a lost
// done mark never earns the prompt a second, "interrupted", answer from this process.
std::mutex held_mutex;
std::set<std::pair<std::string, std::string>> in_flight;
std::set<std::pair<std::string, std::string>> finished;

// The done mark, written only over the status as last read: a message deleted meanwhile stays
// deleted (an unconditional write would bring back a stub holding only "status").
Task<> mark_done(HttpClient& client, Cycle& c, const std::string& conversation, const std::string& message,
                 std::optional<std::string> etag) {
  for (int attempt = 0; attempt < kDoneTries; ++attempt) {
    if (!etag) {
      std::vector<std::string> want_etag{kWantEtag};
      auto read = co_await cycle_read(client, c, status_of(conversation, message), std::move(want_etag));
      if (read_ok(read)) {
        if (auto now = parse(read->body); now && now->is_null()) co_return;  // deleted meanwhile
      }
      if (!read_ok(read) || !read->header("etag")) {
        log_line("[daemon] Could not mark the prompt done: " + (read_ok(read) ? "no ETag in the reply" : failure_of(read)));
        co_return;
      }
      etag = read->header("etag");
    }
    std::vector<std::string> headers{"if-match: " + *etag};
    auto put = co_await cycle_write(client, c, "PUT", status_of(conversation, message), "\"done\"", std::move(headers));
    if (written(put)) co_return;
    if (!put || put->status != 412) {
      // Left "processing", the prompt would wait for an answer it already has until the next
      // start: a passing failure is tried again after a short pause.
      const bool passing = put ? put->status >= 500 : put.kind() == ErrorKind::Transport;
      if (!passing || attempt + 1 == kDoneTries) {
        log_line("[daemon] Could not mark the prompt done: " + failure_of(put));
        co_return;
      }
      co_await sleep_for(std::chrono::milliseconds(500) * (attempt + 1));
      continue;
    }
    // 412 carries the status as it is now.
    auto now = parse(put->body);
    if (now && now->is_null()) {
      log_line("[daemon] The prompt was deleted before its done mark");
      co_return;
    }
    etag = put->header("etag");
  }
  log_line("[daemon] Could not mark the prompt done: its status kept changing");
}

// A conversation runs on one computer, so its CLI session (what it remembers) stays in one place:
// its `computer` names that computer. The first to claim a prompt of a conversation without one
// writes itself there against the node's ETag, so two computers never both take it.
enum class Ownership { Ours, Theirs, Unknown };
struct Owned {
  Ownership ownership = Ownership::Unknown;
  bool taken_now = false;  // the name was written by this claim
};

AddressOf owner_of(std::string conversation) {
  return [conversation = std::move(conversation)](const DbAddress& at) { return at.node({conversation, "computer"}); };
}

// Only a string names a computer; anything else there is taken over like an empty field.
Ownership ownership_of(const std::optional<ojson>& value, std::string_view computer) {
  if (!value || !value->is_string()) return Ownership::Unknown;
  return value->get_ref<const std::string&>() == computer ? Ownership::Ours : Ownership::Theirs;
}

Task<Owned> own_conversation(HttpClient& db, Cycle& c, const std::string& conversation) {
  for (int attempt = 0; attempt < kClaimTries; ++attempt) {
    std::vector<std::string> want_etag{kWantEtag};
    AddressOf owner_node = owner_of(conversation);
    auto read = co_await cycle_read(db, c, std::move(owner_node), std::move(want_etag));
    auto etag = read_ok(read) ? read->header("etag") : std::nullopt;
    if (!etag) {
      log_line("[daemon] Could not read the conversation's computer (tried again later): " +
               (read_ok(read) ? "no ETag in the reply" : failure_of(read)));
      co_return Owned{};
    }
    if (auto owner = ownership_of(parse(read->body), c.computer); owner != Ownership::Unknown) {
      co_return Owned{owner, false};
    }
    std::vector<std::string> headers{"if-match: " + *etag};
    AddressOf to_name = owner_of(conversation);
    std::string name = dump(ojson(c.computer));
    auto put = co_await cycle_write(db, c, "PUT", std::move(to_name), std::move(name), std::move(headers));
    if (written(put)) co_return Owned{Ownership::Ours, true};
    if (put && put->status == 412) continue;  // another computer or the remote client was first
    if (!put && put.kind() == ErrorKind::Transport) {
      // The reply was lost, not necessarily the write.
      AddressOf named = owner_of(conversation);
      auto check = co_await cycle_read(db, c, std::move(named));
      if (read_ok(check) && ownership_of(parse(check->body), c.computer) == Ownership::Ours) {
        co_return Owned{Ownership::Ours, true};
      }
    }
    log_line("[daemon] Could not name this computer on the conversation (tried again later): " + failure_of(put));
    co_return Owned{};
  }
  log_line("[daemon] Could not name this computer on the conversation (tried again later): it kept changing");
  co_return Owned{};
}

// A name written for a prompt that then was not ours to run is taken back: the conversation is not
// kept from whoever took the prompt, nor brought back as a stub holding only the name.
Task<> give_back_conversation(HttpClient& db, Cycle& c, const std::string& conversation) {
  std::vector<std::string> want_etag{kWantEtag};
  AddressOf owner_node = owner_of(conversation);
  auto read = co_await cycle_read(db, c, owner_node, std::move(want_etag));
  auto etag = read_ok(read) ? read->header("etag") : std::nullopt;
  if (!etag || ownership_of(parse(read->body), c.computer) != Ownership::Ours) co_return;
  std::vector<std::string> headers{"if-match: " + *etag};
  (void)co_await cycle_write(db, c, "DELETE", std::move(owner_node), std::string(), std::move(headers));
}

// The prompt was deleted after the conversation was named for it: when the whole conversation
// went, the name alone would bring it back as a stub.
Task<> unname_if_gone(HttpClient& db, Cycle& c, const std::string& conversation) {
  AddressOf messages = [conversation](const DbAddress& at) { return at.node({conversation, "messages"}, "shallow=true"); };
  auto read = co_await cycle_read(db, c, std::move(messages));
  if (!read_ok(read)) co_return;
  if (auto now = parse(read->body); now && now->is_null()) {
    AddressOf owner_node = owner_of(conversation);
    (void)co_await cycle_write(db, c, "DELETE", std::move(owner_node), std::string());
  }
}

}  // namespace

ClaimPlan plan_claim(std::string_view message_body, std::string_view computer, std::string_view host) {
  auto message = parse(message_body);
  if (!message) return {ClaimPlan::Kind::Unreadable, {}, {}, false};
  if (message->is_null()) return {ClaimPlan::Kind::Deleted, {}, {}, false};
  if (!message->is_object()) return {ClaimPlan::Kind::NotPending, {}, {}, false};
  auto role = message->find("role");
  auto status = message->find("status");
  auto text = message->find("text");
  if (role == message->end() || *role != "user" || status == message->end() || *status != "pending" ||
      text == message->end() || !text->is_string() || text->get_ref<const std::string&>().empty()) {
    return {ClaimPlan::Kind::NotPending, {}, {}, false};
  }
  ClaimPlan plan{ClaimPlan::Kind::Claimable, {}, text->get<std::string>(), false};
  if (auto cancel = message->find("cancel"); cancel != message->end() && *cancel == true) plan.cancelled = true;
  (*message)["status"] = "processing";
  (*message)["claimedBy"] = ojson{{"computer", std::string(computer)}, {"host", std::string(host)}};
  plan.body = dump(*message);
  return plan;
}

// g++ 12 warns, wrongly, that these coroutine frames are freed with a mismatched operator delete
// (asio's frame allocator defines both); nothing is mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Claim> claim_prompt(HttpClient& db, Cycle& c, const PendingPrompt& p) {
  const AddressOf node = node_of(p.conversation, p.message);
  std::optional<Owned> owned;
  for (int attempt = 0; attempt < kClaimTries; ++attempt) {
    std::vector<std::string> want_etag{kWantEtag};
    auto read = co_await cycle_read(db, c, node, std::move(want_etag));
    auto etag = read_ok(read) ? read->header("etag") : std::nullopt;
    if (!etag) {
      log_line("[daemon] Could not read a prompt to claim it (tried again later): " +
               (read_ok(read) ? "no ETag in the reply" : failure_of(read)));
      co_return Claim{PromptOutcome::RetryLater, {}};
    }
    ClaimPlan plan = plan_claim(read->body, c.computer, c.host);
    if (plan.kind == ClaimPlan::Kind::Unreadable) {
      log_line("[daemon] Could not read a prompt to claim it (tried again later): the reply is not JSON");
      co_return Claim{PromptOutcome::RetryLater, {}};
    }
    if (plan.kind != ClaimPlan::Kind::Claimable) {
      log_line(plan.kind == ClaimPlan::Kind::Deleted ? "[daemon] Left alone: the prompt was deleted"
                                                     : "[daemon] Left alone: the prompt was taken or changed");
      if (owned && owned->taken_now) co_await give_back_conversation(db, c, p.conversation);
      co_return Claim{PromptOutcome::LeftAlone, {}};
    }
    if (!owned) {
      owned = co_await own_conversation(db, c, p.conversation);
      if (owned->ownership == Ownership::Theirs) {
        log_line("[daemon] Left alone: the conversation runs on another computer");
        co_return Claim{PromptOutcome::LeftAlone, {}};
      }
      if (owned->ownership == Ownership::Unknown) co_return Claim{PromptOutcome::RetryLater, {}};
    }
    std::vector<std::string> headers{"if-match: " + *etag};
    auto put = co_await cycle_write(db, c, "PUT", node, plan.body, std::move(headers));
    if (written(put)) co_return Claim{PromptOutcome::Answered, std::move(plan.text), plan.cancelled};
    if (put && put->status == 412) continue;  // something changed since the read: look again
    if (!put && put.kind() == ErrorKind::Transport) {
      // The reply was lost, not necessarily the write.
      auto check = co_await cycle_read(db, c, node);
      if (read_ok(check) && claimed_by(parse(check->body), c.computer)) {
        co_return Claim{PromptOutcome::Answered, std::move(plan.text), plan.cancelled};
      }
    }
    log_line("[daemon] Could not claim a prompt (tried again later): " + failure_of(put));
    co_return Claim{PromptOutcome::RetryLater, {}};
  }
  log_line("[daemon] Left alone: the prompt kept changing while it was claimed");
  if (owned && owned->taken_now) co_await give_back_conversation(db, c, p.conversation);
  co_return Claim{PromptOutcome::LeftAlone, {}};
}

Task<> deliver_answer(HttpClient& client, Cycle& c, std::string conversation, std::string message,
                      std::string record) {
  // A prompt deleted while it ran gets no answer: posting one would bring back a conversation
  // the remote client removed.
  std::vector<std::string> want_etag{kWantEtag};
  auto check = co_await cycle_read(client, c, status_of(conversation, message), std::move(want_etag));
  std::optional<std::string> etag;
  if (read_ok(check)) {
    if (auto now = parse(check->body); now && now->is_null()) {
      log_line("[daemon] The prompt was deleted while it ran; no answer written");
      // A progress write that came after the deletion left the message as a stub holding only
      // that: remove it, so the conversation the remote client removed stays removed.
      AddressOf progress = [conversation, message](const DbAddress& at) {
        return at.node({conversation, "messages", message, "progress"});
      };
      (void)co_await cycle_write(client, c, "DELETE", std::move(progress), "");
      co_await unname_if_gone(client, c, conversation);
      co_return;
    }
    etag = check->header("etag");
  }
  // An unreadable status is no reason to drop the answer.
  AddressOf messages = [conversation](const DbAddress& at) { return at.messages(conversation); };
  auto sent = co_await cycle_write(client, c, "POST", std::move(messages), std::move(record));
  if (written(sent)) {
    log_line("[daemon] Response sent");
  } else {
    log_line("[daemon] Could not write the answer: " + failure_of(sent));
  }
  // Marked done whatever became of the answer: run again, the prompt would have effects twice.
  co_await mark_done(client, c, conversation, message, std::move(etag));
}
#pragma GCC diagnostic pop

bool hold_prompt(const std::string& conversation, const std::string& message) {
  std::lock_guard lock(held_mutex);
  return in_flight.emplace(conversation, message).second;
}

bool hold_interrupted(const std::string& conversation, const std::string& message) {
  std::lock_guard lock(held_mutex);
  if (finished.contains({conversation, message})) return false;
  return in_flight.emplace(conversation, message).second;
}

void release_prompt(const std::string& conversation, const std::string& message, bool was_finished) {
  std::lock_guard lock(held_mutex);
  in_flight.erase({conversation, message});
  if (was_finished) finished.emplace(conversation, message);
}

}  // namespace farwick
