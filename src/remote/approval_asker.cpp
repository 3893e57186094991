/*
 * Shows the approval requests of one prompt on the terminal and writes the typed decisions to the
 * database. seen() takes each new state of the prompt, rebuilds the set of open requests, queues
 * or prints the new ones and wakes run(). run() is the loop that asks: it moves one request at a
 * time from queue_ to asking_, waits for a typed line or a change, and looks at the state afresh
 * on every round. Without a terminal, or once input has ended, new requests are printed with the
 * commands that decide them from elsewhere.
 */
#include "remote/approval_asker.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <cctype>
#include <iostream>
#include <variant>
#include <vector>

#include "daemon/cli/progress_step.hpp"
#include "crypto/branch_texts.hpp"
#include "platform/branch_schema.hpp"
#include "platform/text.hpp"
#include "remote/progress_echo.hpp"
#include "remote/remote_commands.hpp"

namespace farwick::remote {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kQuestion = "Allow? [y/N] ";
constexpr const char* kPlanQuestion = "Approve the plan? [a: then Accept edits / y: then Ask / else keep planning, told what you type] ";

std::string lower_trimmed(std::string_view text) {
  std::string out(trim_unicode_space(text));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

const nlohmann::json& options_of(const nlohmann::json& q) {
  // Static, because the function returns a reference, which has to outlive the call.
  static const nlohmann::json none = nlohmann::json::array();
  const auto o = q.is_object() ? q.find("options") : q.end();
  return o != q.end() && o->is_array() ? *o : none;
}

// A typed answer: the options' numbers ("2", "1, 3") give their labels joined with ", "; any
// other text is the person's own words. Empty: no answer.
std::string typed_answer(const nlohmann::json& q, std::string_view line) {
  const std::string text(trim_unicode_space(line));
  const auto& options = options_of(q);
  std::string labels;
  std::size_t start = 0;
  // With <= a comma at the end leaves an empty last part, so "2," is taken as words and not as
  // option 2.
  while (start <= text.size()) {
    auto end = text.find(',', start);
    const std::string part(trim_unicode_space(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    std::size_t n = 0;
    // One part that is no option number makes the whole line words: with three options "1, 3"
    // gives two labels, while "1, 9" and "1, maybe" come back as typed. The limit of three digits
    // also keeps std::stoul from overflowing.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return text;
    n = std::stoul(part);
    if (n < 1 || n > options.size()) return text;
    labels += (labels.empty() ? "" : ", ") + schema::string_field(options[n - 1], "label");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return labels;
}

}  // namespace

std::string ApprovalAsker::prompt_of(const Request& r) {
  if (r.kind == schema::kKindPlan) return kPlanQuestion;
  if (r.kind != schema::kKindQuestion || r.step >= r.questions.size()) return kQuestion;
  const auto& q = r.questions[r.step];
  std::string out = without_control_characters(schema::string_field(q, "question"));
  if (q.value("multiSelect", false) == true) out += " (one or more)";
  out += "\n";
  const auto& options = options_of(q);
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string description = schema::string_field(options[i], "description");
    // Numbered from 1; typed_answer takes the 1 off again.
    out += "  " + std::to_string(i + 1) + ". " + without_control_characters(schema::string_field(options[i], "label")) +
           (description.empty() ? "" : " (" + without_control_characters(description) + ")") + "\n";
  }
  return out + "Answer (a number, several with commas, or your own words): ";
}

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
  // Rebuilt from each state, so a request that was decided or removed, or whose prompt stopped
  // running, drops out and run() stops asking it.
  open_.clear();
  if (prompt.is_object()) {
    if (auto approvals = prompt.find(schema::kApprovals); approvals != prompt.end() && approvals->is_object()) {
      for (const auto& [id, a] : approvals->items()) {
        auto entry = schema::read_approval(a);
        if (!entry) continue;
        if (!entry->decision.empty()) {
          // Kept so that run() can say how a request it is still asking was decided elsewhere.
          decided_[id] = entry->decision;
          continue;
        }
        if (!running) continue;
        open_.insert(id);
        // known_ is not cleared with open_: a request is queued or shown the first time it is seen
        // open, however many later states repeat it.
        if (known_.insert(id).second) {
          // Asked in place only when it is a tool use that reads here: a plan, a question or a
          // request that does not open is shown with the commands that answer it.
          Request r{id, std::move(entry->tool), std::move(entry->details), entry->requested.value_or(0), entry->kind,
                    entry->plan};
          // A plan or a question is asked in place too if its own text reads; for a question that
          // means a JSON array with at least one entry.
          bool in_place = r.tool != kUnreadableText && r.details != kUnreadableText;
          if (r.kind == schema::kKindPlan) in_place = in_place && r.plan != kUnreadableText;
          if (r.kind == schema::kKindQuestion) {
            // Parsed without exceptions: text that is not JSON gives a discarded value, which is
            // not an array.
            r.questions = nlohmann::json::parse(entry->questions, nullptr, false);
            in_place = in_place && r.questions.is_array() && !r.questions.empty();
            if (!r.questions.is_array()) r.questions = nlohmann::json::array();
          }
          if (in_place) {
            appeared.push_back(std::move(r));
          } else {
            show_elsewhere(r, entry->kind);
          }
        }
      }
    }
  }
  // Oldest first among the new ones; a request without a time counts as 0.
  std::sort(appeared.begin(), appeared.end(), [](const auto& a, const auto& b) { return a.requested < b.requested; });
  for (auto& r : appeared) {
    if (on_terminal_ && !input_ended_) {
      queue_.push_back(std::move(r));
    } else {
      show_waiting(r);
    }
  }
  // Comes last, when open_, decided_ and queue_ are up to date for run() to look at.
  wake_.cancel();
}

void ApprovalAsker::show(const Request& r) const {
  end_line_();
  if (r.kind == schema::kKindPlan) {
    std::string plan = printable_text(r.plan);
    if (!plan.empty() && plan.back() != '\n') plan += '\n';
    std::cerr << "[a plan to review: request " << r.id << "]\n" << plan << std::flush;
    return;
  }
  if (r.kind == schema::kKindQuestion) {
    // Just the count here; prompt_of gives the questions themselves, one at each step.
    std::cerr << "[Claude asks " << r.questions.size() << (r.questions.size() == 1 ? " question" : " questions")
              << ": request " << r.id << "]\n" << std::flush;
    return;
  }
  std::string details = printable_text(r.details);
  if (!details.empty() && details.back() != '\n') details += '\n';
  std::cerr << "[" << without_control_characters(r.tool) << " asks for approval: request " << r.id << "]\n"
            << details << std::flush;
}

void ApprovalAsker::show_elsewhere(const Request& r, const std::string&) const {
  end_line_();
  std::cerr << "[request " << r.id << " " << kUnreadableText << ": only a denial is offered, farwick-remote deny "
            << r.id << "]\n" << std::flush;
}

void ApprovalAsker::show_waiting(const Request& r) const {
  show(r);
  if (r.kind == schema::kKindQuestion) {
    std::cerr << "[waiting for an answer from another client: farwick-remote answer " << r.id
              << " LABEL..., or farwick-remote deny " << r.id << "]\n";
    return;
  }
  std::cerr << "[waiting for a decision from another client: farwick-remote approve " << r.id
            << (r.kind == schema::kKindPlan ? " [--then accept-edits|ask]" : "") << ", or farwick-remote deny " << r.id
            << "]\n";
}

void ApprovalAsker::ask_again(bool interrupted) const {
  if (!asking_) return;
  if (interrupted) std::cerr << "[" << without_control_characters(asking_->tool) << " still waits for a decision]\n";
  std::cerr << prompt_of(*asking_) << std::flush;
}

void ApprovalAsker::close() {
  if (!asking_) return;
  std::cerr << '\n';
  asking_.reset();
}

Task<> ApprovalAsker::changed() {
  // The timer is set to the end of time, so the wait ends when seen() cancels it. A cancel reaches
  // only a wait in progress, so run() must look at the state again before each wait instead of
  // relying on being woken.
  wake_.expires_at(asio::steady_timer::time_point::max());
  auto [ec] = co_await wake_.async_wait(as_tuple_awaitable);
  (void)ec;  // woken
}

Task<int> ApprovalAsker::run() {
  for (;;) {
    // Requests decided or dropped while they queued are not asked at all.
    std::erase_if(queue_, [&](const Request& r) { return !open(r.id); });
    if (asking_ && !open(asking_->id)) {
      auto decided = decided_.find(asking_->id);
      // The cursor still stands after the unanswered prompt, hence the line break first.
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
      std::cerr << prompt_of(next) << std::flush;
      asking_ = std::move(next);
    }
    if (!asking_) {
      // Nothing is being asked, so no line is requested: typed input is taken only as the answer
      // to a prompt already shown.
      co_await changed();
      continue;
    }
    // Whichever ends first cancels the other; index 0 is a typed line or the end of input, index 1
    // a change.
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
    // The request may have closed while the line was typed. The line is then dropped, and the top
    // of the loop says why.
    if (!open(asking_->id)) continue;
    if (asking_->kind == schema::kKindQuestion) {
      const auto& q = asking_->questions[asking_->step];
      const std::string answer = typed_answer(q, *line);
      if (!answer.empty()) {
        // Collected under the question's text; nothing goes to the database until the last
        // question has its answer.
        asking_->answers[schema::string_field(q, "question")] = answer;
        ++asking_->step;
      }
      if (asking_->step < asking_->questions.size()) {
        std::cerr << prompt_of(*asking_) << std::flush;  // the next one, or the same again
        continue;
      }
    }
    // A copy, as close() can empty asking_ while the write is awaited, and the code after it still
    // needs the id and the kind.
    const Request asked = *asking_;
    bool allow = means_yes(*line);
    std::string reason, then, answers;
    if (asked.kind == schema::kKindPlan) {
      const std::string typed = lower_trimmed(*line);
      allow = typed == "a" || allow;
      if (allow) then = typed == "a" ? "accept-edits" : "ask";
      // The person's words go back with their case kept; the lower-case copy served only to
      // recognise "a".
      if (!allow) reason = std::string(trim_unicode_space(*line));
    } else if (asked.kind == schema::kKindQuestion) {
      // Answering a question counts as allowing it, whatever means_yes made of the last line, and
      // the answers go along as JSON text.
      allow = true;
      answers = asked.answers.dump();
    }
    auto written = co_await put_decision(db_, conversation_, prompt_key_, asked.id, allow, reason, then, answers);
    asking_.reset();
    if (!written || !written->ok()) {
      (void)report_db_failure("writing the decision", written, db_);
      if (open(asked.id)) queue_.push_front(asked);  // asked again
      continue;
    }
    // Done only after the decision is written, so a failed write leaves the mode as it was. A
    // failure to change the mode is reported but does not take the approval back.
    if (asked.kind == schema::kKindPlan && allow) {
      // The conversation goes on in that mode, as with `farwick-remote approve`.
      auto changed = co_await adopt_plan_mode(db_, conversation_, then);
      if (!changed || !changed->ok()) (void)report_db_failure("changing the conversation's mode", changed, db_);
    }
    if (asked.kind == schema::kKindPlan) {
      std::cerr << (allow ? "[approved, then " + then + "]\n" : std::string("[sent back to planning]\n")) << std::flush;
    } else if (asked.kind == schema::kKindQuestion) {
      std::cerr << "[answered]\n" << std::flush;
    } else {
      std::cerr << (allow ? "[allowed]\n" : "[denied]\n") << std::flush;
    }
  }
}

}  // namespace farwick::remote
