// The requests of one run: asked by the broker's connections, settled once by a decision, the
// time limit, a cancel or a stop, and read in order by the run.

#include <cstdlib>

#include "crypto/crypto_primitives.hpp"
#include "daemon/approvals/details.hpp"
#include "daemon/approvals/hub.hpp"
#include "platform/log.hpp"

namespace farwick {
namespace {

// Words for the log line in settle(); the settlements made here carry approval_message() instead.
const char* outcome_word(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::Allowed: return "allowed";
    case ApprovalOutcome::Denied: return "denied";
    case ApprovalOutcome::TimedOut: return "denied: no answer in time";
    case ApprovalOutcome::Cancelled: return "denied: the prompt was cancelled";
    case ApprovalOutcome::Stopped: return "denied: the relay stopped";
    case ApprovalOutcome::Withdrawn: return "withdrawn by the CLI";
  }
  return "settled";
}

}  // namespace

std::string approval_message(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::TimedOut: return std::string(kApprovalTimedOut);
    case ApprovalOutcome::Cancelled: return std::string(kApprovalCancelled);
    case ApprovalOutcome::Stopped: return std::string(kApprovalStopped);
    case ApprovalOutcome::Denied: return std::string(kApprovalDenied);
    case ApprovalOutcome::Allowed:
    case ApprovalOutcome::Withdrawn: return {};
  }
  return {};
}

std::string random_approval_id() {
  auto id = random_hex(16);
  if (!id) std::abort();  // no randomness: nothing here is safe
  return std::move(*id);
}

// Builds the request without the lock, then either registers it and returns it pending, or, when
// the run has closed, returns the closing settlement with no update queued.
std::variant<std::shared_ptr<PendingApproval>, ApprovalSettlement> ApprovalRunState::ask(approval_wire::ToolCall call) {
  auto request = std::make_shared<ApprovalRequest>();
  request->id = random_approval_id();
  request->details = approval_details(call.tool_name, call.input);
  // Read leniently: a plan or questions of another shape are shown as well as they can be.
  if (call.tool_name == kPlanTool) {
    request->kind = ApprovalKind::Plan;
    if (auto plan = call.input.find("plan"); plan != call.input.end() && plan->is_string()) {
      request->plan = plan->get<std::string>();
    }
  } else if (call.tool_name == kQuestionTool) {
    request->kind = ApprovalKind::Question;
    if (auto q = call.input.find("questions"); q != call.input.end() && q->is_array()) request->questions = *q;
  }
  // Moved only now, since the details, the plan and the questions were read from the call above.
  request->tool = std::move(call.tool_name);
  request->input = std::move(call.input);
  request->tool_use_id = std::move(call.tool_use_id);
  auto pending = std::make_shared<PendingApproval>(strand, request);
  {
    // The test of closed and the insert share one lock with close(), so a request is either found
    // in open by close() or turned away here; none can slip in between and stay open.
    std::lock_guard lk(mu);
    if (closed) return ApprovalSettlement{*closed, approval_message(*closed)};
    pending->timer.expires_after(timeout);
    open.emplace(request->id, pending);
    // An update with no settlement announces the request. Queued under the lock that puts it in
    // open, it comes before the update that settles it.
    updates.push_back(ApprovalUpdate{request, std::nullopt});
  }
  wake.try_send(asio::error_code{}, true);
  log_line("[approvals] Run " + id + " asks to use " + request->tool + " (request " + request->id + ")");
  return pending;
}

// The first caller wins: a decision and a close may race, and the one that comes second gets false
// and changes nothing.
bool ApprovalRunState::settle(const std::shared_ptr<PendingApproval>& pending, ApprovalSettlement settlement) {
  const auto outcome = settlement.outcome;
  {
    std::lock_guard lk(mu);
    if (pending->settled) return false;
    pending->settled = settlement;
    open.erase(pending->request->id);
    // Lets decide() tell a late decision from one for an id that is not known.
    answered.insert(pending->request->id);
    updates.push_back(ApprovalUpdate{pending->request, std::move(settlement)});
  }
  // The connection waiting on the time limit wakes and answers.
  asio::post(strand, [pending] { pending->timer.cancel(); });
  wake.try_send(asio::error_code{}, true);
  log_line("[approvals] Request " + pending->request->id + " (" + pending->request->tool +
           "): " + outcome_word(outcome));
  return true;
}

bool ApprovalRunState::decide(const std::string& request_id, ApprovalDecision decision) {
  std::shared_ptr<PendingApproval> pending;
  {
    // The lock covers the lookup only, because settle() takes it again; the shared pointer keeps
    // the request alive in between.
    std::lock_guard lk(mu);
    auto it = open.find(request_id);
    if (it != open.end()) pending = it->second;
  }
  if (pending) {
    ApprovalSettlement settlement{decision.allow ? ApprovalOutcome::Allowed : ApprovalOutcome::Denied,
                                  decision.allow ? std::string() : std::move(decision.message)};
    if (decision.allow) {
      settlement.answers = std::move(decision.answers);
      settlement.updated_permissions = std::move(decision.updated_permissions);
    }
    // A denial sent without text gets the standard one, so the message is not left empty.
    if (!decision.allow && settlement.message.empty()) settlement.message = kApprovalDenied;
    // Fails when another outcome got in after the lookup; the id is then in answered, and the log
    // calls the request settled.
    if (settle(pending, std::move(settlement))) return true;
  }
  bool known = false;
  {
    std::lock_guard lk(mu);
    known = answered.count(request_id) > 0;
  }
  log_line("[approvals] A decision for " + std::string(known ? "the settled" : "an unknown") + " request " +
           request_id + " of run " + id + " was ignored");
  return false;
}

void ApprovalRunState::close(ApprovalOutcome why) {
  std::vector<std::shared_ptr<PendingApproval>> still_open;
  {
    std::lock_guard lk(mu);
    // The first reason stays. After cancel_all(), the Stopped from end() does not replace
    // Cancelled, which is what a later ask() returns.
    if (!closed) closed = why;
    // Copied out, since settle() takes the lock itself and erases from open.
    for (auto& [_, pending] : open) still_open.push_back(pending);
  }
  for (auto& pending : still_open) settle(pending, ApprovalSettlement{why, approval_message(why)});
  // Needed when no request was open: settle() then sent no signal, and next() has to wake to see
  // closed.
  wake.try_send(asio::error_code{}, true);
}

std::optional<ApprovalSettlement> ApprovalRunState::settlement(const PendingApproval& pending) {
  std::lock_guard lk(mu);
  return pending.settled;
}

ApprovalRun::ApprovalRun(std::shared_ptr<ApprovalHub> hub, std::shared_ptr<ApprovalRunState> state)
    : hub_(std::move(hub)), state_(std::move(state)) {}

// The moved-from run is left with null pointers, so its end() does nothing.
ApprovalRun::ApprovalRun(ApprovalRun&& other) noexcept = default;

ApprovalRun& ApprovalRun::operator=(ApprovalRun&& other) noexcept {
  if (this != &other) {
    // The run held so far is closed before its state is replaced, or its requests would stay open.
    end();
    hub_ = std::move(other.hub_);
    state_ = std::move(other.state_);
  }
  return *this;
}

ApprovalRun::~ApprovalRun() { end(); }

void ApprovalRun::end() {
  if (!state_) return;
  // Settles what is open before the hub forgets the run. The pointers go last because the id is
  // read through state_; once they are null, a second call returns at once.
  state_->close(ApprovalOutcome::Stopped);
  hub_->forget_run(state_->id);
  state_.reset();
  hub_.reset();
}

const std::string& ApprovalRun::id() const { return state_->id; }

approval_wire::ServerLaunch ApprovalRun::server() const { return state_->server; }

Task<std::optional<ApprovalUpdate>> ApprovalRun::next() {
  // A copy of its own keeps the state alive if the run ends while this waits.
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lk(state->mu);
      // The queue comes before closed, so updates already queued at a close are still handed out.
      if (!state->updates.empty()) {
        ApprovalUpdate update = std::move(state->updates.front());
        state->updates.pop_front();
        co_return update;
      }
      if (state->closed) co_return std::nullopt;
    }
    auto [ec, woken] = co_await state->wake.async_receive(as_tuple_awaitable);
    (void)woken;
    if (ec) co_return std::nullopt;  // cancelled
  }
}

bool ApprovalRun::decide(const std::string& request_id, ApprovalDecision decision) {
  return state_->decide(request_id, std::move(decision));
}

void ApprovalRun::cancel_all() { state_->close(ApprovalOutcome::Cancelled); }

}  // namespace farwick
