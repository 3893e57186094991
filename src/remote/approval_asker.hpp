// The tool uses that the prompt `send` waits for ask a person's decision on. Each request shows
// as it appears (its tool and details, a plan, questions); on a terminal each is asked in turn,
// `Allow? [y/N]` (a plan: approve and what follows, or keep planning; questions one by one, by the
// options' numbers or in the person's own words), and the answer written as its decision; without one it is left waiting for another client
// (`farwick-remote approve`, the web app). A request decided elsewhere, timed out, or whose prompt
// ended meanwhile is no longer asked.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "platform/async.hpp"
#include "remote/remote_branch.hpp"
#include "remote/terminal_prompt.hpp"

namespace farwick::remote {

class ApprovalAsker {
 public:
  // `end_line` ends the line the progress shown so far left open, before a request is shown.
  ApprovalAsker(Executor ex, RemoteBranch& db, std::string conversation, std::string prompt_key, bool on_terminal,
                std::function<void()> end_line);

  // The prompt's record as just read, its texts opened: new requests are shown or queued, and the
  // ones no longer open are dropped.
  void seen(const nlohmann::json& prompt);

  // Asks the queued requests one by one as they come; ends only when cancelled (the wait for the
  // answer ended).
  Task<int> run();

  // Whether a question waits for its answer on the terminal.
  bool asking() const { return asking_.has_value(); }
  // The open question once more, after something else was printed below it; `interrupted`: after
  // another question used the terminal (Ctrl-C's), so the request is named again.
  void ask_again(bool interrupted) const;

  // The wait is over: a question left open gets its line ended.
  void close();

 private:
  struct Request {
    std::string id;
    std::string tool;
    std::string details;
    std::int64_t requested = 0;
    std::string kind;  // schema::kKindTool, kKindPlan, kKindQuestion
    std::string plan;
    nlohmann::json questions = nlohmann::json::array();
    std::size_t step = 0;                          // a question's: the one asked now
    nlohmann::json answers = nlohmann::json::object();  // and the answers so far
  };
  // The question a request is asked with on the terminal (for questions: the current one).
  static std::string prompt_of(const Request& r);
  bool open(const std::string& id) const { return open_.count(id) > 0; }
  void show(const Request& r) const;
  void show_waiting(const Request& r) const;  // shown, and left to another client
  void show_elsewhere(const Request& r, const std::string& kind) const;  // never asked in place
  Task<> changed();

  RemoteBranch& db_;
  std::string conversation_;
  std::string prompt_key_;
  bool on_terminal_;
  std::function<void()> end_line_;
  TerminalLines lines_;
  asio::steady_timer wake_;  // cancelled when a read of the prompt changed what is open

  std::set<std::string> open_;                  // requests open as last seen
  std::map<std::string, std::string> decided_;  // the decision each decided request shows
  std::set<std::string> known_;                 // requests shown or queued already
  std::deque<Request> queue_;                   // to be asked, oldest first
  std::optional<Request> asking_;
  bool input_ended_ = false;
};

}  // namespace farwick::remote
