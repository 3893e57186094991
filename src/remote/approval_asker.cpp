#include "remote/approval_asker.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <iostream>
#include <variant>
#include <vector>

#include "daemon/progress_step.hpp"
#include "crypto/branch_texts.hpp"
#include "platform/branch_schema.hpp"
#include "platform/text.hpp"
#include "remote/progress_echo.hpp"
#include "remote/remote_commands.hpp"

namespace farwick::remote {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kQuestion = "Allow? [y/N] ";

}  // namespace

ApprovalAsker::ApprovalAsker(Executor ex, RemoteBranch& db, std::string conversation, std::string prompt_key,
                             bool on_terminal, std::function<void()> end_line)
    : db_(db),
      conversation_(std::move(conversation)),
      prompt_key_(std::move(prompt_key)),
      on_terminal_(on_terminal),
      end_line_(std::move(end_line)),
      lines_(ex),
      wake_(ex) {}

void ApprovalAsker::seen(const nlohmann::json& prompt) {
  const auto message = schema::read_message(prompt);
  const bool running = message && message->status == schema::kProcessing;
  std::vector<Request> appeared;
  open_.clear();
  if (prompt.is_object()) {
    if (auto approvals = prompt.find(schema::kApprovals); approvals != prompt.end() && approvals->is_object()) {
      for (const auto& [id, a] : approvals->items()) {
        auto entry = schema::read_approval(a);
        if (!entry) continue;
        if (!entry->decision.empty()) {
          decided_[id] = entry->decision;
          continue;
        }
        if (!running) continue;
        open_.insert(id);
        if (known_.insert(id).second) {
          // Asked in place only when it is a tool use that reads here: a plan, a question or a
          // request that does not open is shown with the commands that answer it.
          const bool in_place = entry->kind == schema::kKindTool && entry->tool != kUnreadableText &&
                                entry->details != kUnreadableText;
          Request r{id, std::move(entry->tool), std::move(entry->details), entry->requested.value_or(0)};
          if (in_place) {
            appeared.push_back(std::move(r));
          } else {
            show_elsewhere(r, entry->kind);
          }
        }
      }
    }
  }
  std::sort(appeared.begin(), appeared.end(), [](const auto& a, const auto& b) { return a.requested < b.requested; });
  for (auto& r : appeared) {
    if (on_terminal_ && !input_ended_) {
      queue_.push_back(std::move(r));
    } else {
      show_waiting(r);
    }
  }
  wake_.cancel();
}

void ApprovalAsker::show(const Request& r) const {
  end_line_();
  std::string details = printable_text(r.details);
  if (!details.empty() && details.back() != '\n') details += '\n';
  std::cerr << "[" << without_control_characters(r.tool) << " asks for approval: request " << r.id << "]\n"
            << details << std::flush;
}

void ApprovalAsker::show_elsewhere(const Request& r, const std::string& kind) const {
  end_line_();
  if (r.tool == kUnreadableText || r.details == kUnreadableText) {
    std::cerr << "[request " << r.id << " " << kUnreadableText << ": only a denial is offered, farwick-remote deny "
              << r.id << "]\n" << std::flush;
  } else if (kind == schema::kKindPlan) {
    std::cerr << "[a plan waits for review: farwick-remote approvals shows it; farwick-remote approve " << r.id
              << " [--then accept-edits|ask], or farwick-remote deny " << r.id << " --message TEXT to keep planning]\n"
              << std::flush;
  } else {
    std::cerr << "[Claude asks a question: farwick-remote approvals shows it; farwick-remote answer " << r.id
              << " LABEL..., or --other TEXT]\n" << std::flush;
  }
}

void ApprovalAsker::show_waiting(const Request& r) const {
  show(r);
  std::cerr << "[waiting for a decision from another client: farwick-remote approve " << r.id
            << ", or farwick-remote deny " << r.id << "]\n";
}

void ApprovalAsker::ask_again(bool interrupted) const {
  if (!asking_) return;
  if (interrupted) std::cerr << "[" << without_control_characters(asking_->tool) << " still waits for a decision]\n";
  std::cerr << kQuestion << std::flush;
}

void ApprovalAsker::close() {
  if (!asking_) return;
  std::cerr << '\n';
  asking_.reset();
}

Task<> ApprovalAsker::changed() {
  wake_.expires_at(asio::steady_timer::time_point::max());
  auto [ec] = co_await wake_.async_wait(as_tuple_awaitable);
  (void)ec;  // woken
}

Task<int> ApprovalAsker::run() {
  for (;;) {
    std::erase_if(queue_, [&](const Request& r) { return !open(r.id); });
    if (asking_ && !open(asking_->id)) {
      auto decided = decided_.find(asking_->id);
      std::cerr << "\n[no longer asked: "
                << (decided == decided_.end() ? std::string("the prompt no longer waits for it")
                                              : "decided elsewhere (" + without_control_characters(decided->second) + ")")
                << "]\n";
      asking_.reset();
    }
    if (!asking_ && !queue_.empty() && !input_ended_) {
      Request next = std::move(queue_.front());
      queue_.pop_front();
      show(next);
      std::cerr << kQuestion << std::flush;
      asking_ = std::move(next);
    }
    if (!asking_) {
      co_await changed();
      continue;
    }
    auto got = co_await (lines_.next() || changed());
    if (got.index() != 0) continue;  // something changed: looked at above
    std::optional<std::string> line = std::move(std::get<0>(got));
    if (!line) {
      // Nobody to ask any more: this and later requests wait for another client.
      input_ended_ = true;
      std::cerr << "\n[no answer typed: request " << asking_->id << " waits for another client (farwick-remote approve "
                << asking_->id << ", or deny " << asking_->id << ")]\n";
      asking_.reset();
      for (const auto& r : queue_) show_waiting(r);
      queue_.clear();
      continue;
    }
    if (!open(asking_->id)) continue;
    const Request asked = *asking_;
    const bool allow = means_yes(*line);
    const std::string no_reason;
    auto written = co_await put_decision(db_, conversation_, prompt_key_, asked.id, allow, no_reason);
    asking_.reset();
    if (!written || !written->ok()) {
      (void)report_db_failure("writing the decision", written, db_);
      if (open(asked.id)) queue_.push_front(asked);  // asked again
      continue;
    }
    std::cerr << (allow ? "[allowed]\n" : "[denied]\n") << std::flush;
  }
}

}  // namespace farwick::remote
