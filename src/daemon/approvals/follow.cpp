/*
 * Two loops connect a run's approvals with the records on the branch. carry_requests takes the
 * run's updates in order, writes new requests to the branch and marks them open; follow_decisions
 * reads the records while something is open and hands decisions to the run. They share one
 * ApprovalFollow without a lock, which holds because both run on the run's strand and change it
 * between awaits. A request is opened after its record was written, and opening it pokes the
 * reader out of its wait.
 */
#include "daemon/approvals/follow.hpp"

#include <algorithm>

#include "daemon/approvals/records.hpp"
#include "daemon/approvals/decision_shape.hpp"
#include "daemon/cycle/loop_stop.hpp"
#include "daemon/notify/notifier.hpp"
#include "platform/branch_schema.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

using ojson = nlohmann::ordered_json;

// Until cancelled: a loop with nothing more to do must not end the run beside it.
Task<> idle() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto [ec] = co_await never.async_wait(as_tuple_awaitable);
  (void)ec;
}

void forget_open(ApprovalFollow& f, const std::string& id) {
  f.asked.erase(id);
  // Both loops come here for the same request, one on the decision and the other on the settlement
  // that follows; the second finds it gone and does not call waiting_changed again.
  if (f.open.erase(id) == 0) return;
  std::erase(f.open_order, id);
  if (f.waiting_changed) f.waiting_changed();
}

// Cancelled, Stopped and Withdrawn all count as a denial when a later decision is compared with
// this word.
std::string word_of(const ApprovalSettlement& s) {
  switch (s.outcome) {
    case ApprovalOutcome::Allowed: return schema::kAllow;
    case ApprovalOutcome::TimedOut: return schema::kTimedOut;
    default: return schema::kDeny;
  }
}

const char* kind_word(ApprovalKind kind) {
  switch (kind) {
    case ApprovalKind::Plan: return schema::kKindPlan;
    case ApprovalKind::Question: return schema::kKindQuestion;
    case ApprovalKind::Tool: break;
  }
  return schema::kKindTool;
}

}  // namespace

std::string waiting_step(const std::string& tool) {
  if (tool == kPlanTool) return "Waiting for you to review the plan";
  if (tool == kQuestionTool) return "Waiting for your answers";
  return "Waiting for your approval: " + tool;
}

Task<> carry_requests(BranchClient& db, const PendingPrompt& p, std::shared_ptr<ApprovalFollow> f) {
  // Cancellation then shows up in stop_requested() instead of as an exception from the next
  // co_await, so the loop checks it after waiting.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto update = co_await f->run.next();
    if (co_await stop_requested()) co_return;
    if (!update) {
      co_await idle();  // the run was closed: nothing more will be asked
      co_return;
    }
    const ApprovalRequest& r = *update->request;
    const ApprovalPlace at{p.conversation, p.message, r.id};
    if (!update->settled) {
      RequestTexts shown{kind_word(r.kind), r.tool, r.details, {}};
      if (r.kind == ApprovalKind::Plan) shown.body = r.plan;
      // The questions travel as JSON text in the body; a plain tool use leaves the body empty.
      if (r.kind == ApprovalKind::Question) shown.body = r.questions.dump(-1, ' ', false, ojson::error_handler_t::replace);
      auto stored = stored_request(f->texts, at, shown);
      if (!stored) {
        log_line("[approvals] Could not write request " + r.id + ": " + stored.error());
        continue;
      }
      const ojson record = std::move(*stored);
      auto sent = co_await db.put(schema::approval(p.conversation, p.message, r.id),
                                  record.dump(-1, ' ', false, ojson::error_handler_t::replace));
      if (co_await stop_requested()) co_return;
      if (!written(sent)) {
        // Unseen by anyone, it can only time out; the CLI is told so then.
        log_line("[approvals] Could not write request " + r.id + ": " + failure_of(sent));
        continue;
      }
      if (f->settled.count(r.id)) continue;  // settled while it was being written
      // Sent after the record is written, so nobody is called to a request that is not on the
      // branch yet.
      co_await notify_request(db, f->texts, p.conversation, p.message, r.id, "tool", r.tool + ": " + r.details);
      // No await from here to poke(), so the reader finds the id in all three containers or in
      // none.
      f->open.emplace(r.id, r.tool);
      f->asked.emplace(r.id, update->request);
      f->open_order.push_back(r.id);
      if (f->waiting_changed) f->waiting_changed();
      f->poke();  // a decision may already be there
      continue;
    }
    // emplace keeps a word already there: when follow_decisions noted the decision first, its word
    // stays.
    f->settled.emplace(r.id, word_of(*update->settled));
    forget_open(*f, r.id);
    // Of the settlements, a timeout is the one written to the branch here.
    if (update->settled->outcome == ApprovalOutcome::TimedOut) {
      auto timeout = stored_timeout(f->texts, at);
      if (!timeout) continue;  // only the record of what the time limit did is missing
      auto sent = co_await db.put(schema::approval_field(p.conversation, p.message, r.id, schema::kDecision),
                                  timeout->dump());
      if (!written(sent) && !(co_await stop_requested())) {
        log_line("[approvals] Could not record the timeout of request " + r.id + ": " + failure_of(sent));
      }
    }
  }
}

Task<> follow_decisions(BranchClient& db, const PendingPrompt& p, std::shared_ptr<ApprovalFollow> f,
                        std::chrono::milliseconds interval) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const DbPath address = schema::approvals(p.conversation, p.message);
  for (;;) {
    if (co_await stop_requested()) co_return;
    if (!f->poked) {
      // No request open: nothing is read until one is.
      f->wake.expires_at(f->open.empty() ? asio::steady_timer::time_point::max()
                                         : std::chrono::steady_clock::now() + interval);
      // With nothing open this wait has no end of its own; poke() or cancellation breaks it, which
      // is why carry_requests pokes after opening a request.
      auto [ec] = co_await f->wake.async_wait(as_tuple_awaitable);
      // poke() cancels the timer but has set the flag itself; after a cancellation the check at
      // the top of the loop ends the coroutine.
      if (!ec) f->poked = true;  // the interval passed: a look is due
      continue;
    }
    // Cleared before the read, not after: a poke that arrives during the get sets it again and
    // leads to another look.
    f->poked = false;
    if (f->open.empty()) continue;
    auto reply = co_await db.get(address);
    if (co_await stop_requested()) co_return;
    if (!reply || reply->status != 200) {
      f->wake.expires_after(interval);  // the next look comes after the pause, not at once
      auto [ec] = co_await f->wake.async_wait(as_tuple_awaitable);
      (void)ec;
      f->poked = true;
      continue;
    }
    // With exceptions off, a body that does not parse gives a discarded value, which is no object
    // and is passed over like a null.
    const auto all = nlohmann::json::parse(utf8_lossy(reply->body), nullptr, false);
    if (!all.is_object()) continue;
    for (const auto& [id, value] : all.items()) {
      const auto entry = schema::read_approval(value);
      if (!entry) continue;
      const ApprovalPlace at{p.conversation, p.message, id};
      const auto read = read_decision(f->texts, at, *entry);
      if (!read) continue;
      // For a settled request this is compared with the word that counted. An allow read again
      // after an allow is passed over; one changed to a denial goes to decide() once, since
      // `overruled` then holds its id.
      const std::string word = read->decision.allow ? schema::kAllow : schema::kDeny;
      if (f->open.count(id)) {
        if (!read->refused.empty()) log_line("[approvals] Request " + id + ": " + read->refused);
        const auto asked = f->asked.find(id);
        ApprovalDecision decision =
            asked == f->asked.end() ? read->decision : shaped_decision(*asked->second, *read, f->limit);
        (void)f->run.decide(id, std::move(decision));  // settled now; carry_requests hears of it
        // The word is that of the record, not of the shaped decision: an allow denied for
        // unreadable answers is still noted as an allow, so the same record is not taken for a
        // second decision at the next look.
        f->settled.emplace(id, word);
        forget_open(*f, id);
      } else if (auto it = f->settled.find(id); it != f->settled.end() && it->second != word &&
                                                 f->overruled.insert(id).second) {
        (void)f->run.decide(id, read->decision);  // refused, and logged as a second decision
      }
    }
  }
}

}  // namespace farwick
