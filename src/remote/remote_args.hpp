// farwick-remote's command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace farwick::remote {

enum class Verb { Help, Login, Logout, Conversations, Send, Cancel, Heartbeat, Approvals, Approve, Deny, Answer, Pair,
                  NotifyTest, Sessions, Open, Changes };

inline constexpr std::chrono::seconds kDefaultSendTimeout{300};

struct RemoteArgs {
  Verb verb = Verb::Help;
  std::string api_key;  // --api-key; empty: from the environment or config.json
  std::string db_url;   // --db-url; likewise
  std::optional<std::string> conversation;  // send: the one to continue; cancel: the one to stop
  std::chrono::seconds timeout = kDefaultSendTimeout;
  std::optional<std::string> project;  // send: the new conversation's project (name or id)
  std::optional<std::string> mode;     // send: "ask", "accept-edits", "plan" or "skip"
  std::optional<std::string> computer;  // send: the computer to run on (its host name or id)
  std::string prompt;  // the words after `send`, joined by spaces; "-" reads standard input
  std::string request;  // approve/deny: the request's id
  std::string message;  // deny --message: told to the model
  std::string then;     // approve --then: a plan's next mode, "accept-edits" or "ask"
  std::vector<std::string> labels;  // answer: the chosen options' labels
  std::string other;                // answer --other: the person's own words
  std::optional<std::string> model;   // send --model
  std::optional<std::string> effort;  // send --effort
  std::string code;     // pair: the code another device shows, typed when asked or read from stdin
  std::string session;  // open: the CLI session's id
  std::string file;     // changes: the one file whose diff is asked for; empty: every file
  std::vector<std::string> attach;  // send --attach FILE (repeatable): files to send with the prompt
};

// `args` excludes the program name. The error text names the offending argument.
Result<RemoteArgs> parse_remote_args(const std::vector<std::string>& args);

std::string remote_usage();

}  // namespace farwick::remote
