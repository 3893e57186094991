#include <asio/experimental/awaitable_operators.hpp>
#include <iostream>
#include <nlohmann/json.hpp>

#include "daemon/event_stream_parser.hpp"
#include "platform/json_mend.hpp"
#include "platform/json_tree.hpp"

#include "remote/answer_match.hpp"
#include "remote/conversation_list.hpp"
#include "remote/exit_codes.hpp"
#include "remote/remote_commands.hpp"

namespace farwick::remote {
namespace {

using namespace asio::experimental::awaitable_operators;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollPause{500};

std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::optional<std::string> pushed_key(const DbReply& reply) {
  if (!reply.body.is_object()) return std::nullopt;
  auto it = reply.body.find("name");
  if (it == reply.body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Task<int> check_conversation(BranchClient& db, const std::string& key) {
  if (!is_valid_db_key(key)) {
    std::cerr << "farwick-remote: \"" << key << "\" cannot be a conversation key\n";
    co_return kUsage;
  }
  const std::vector<std::string> messages{key, "messages"};
  auto reply = co_await db.call("GET", messages, std::nullopt, "shallow=true");
  if (!reply || !reply->ok()) co_return report_db_failure("looking up the conversation", reply, db);
  if (reply->body.is_null()) {
    std::cerr << "farwick-remote: unknown conversation " << key << " (farwick-remote conversations lists them)\n";
    co_return kUnknownConversation;
  }
  co_return kOk;
}

// A new conversation gets its key from the database (a push key, so keys sort by creation); the
// prompt goes in with a second request, so the conversation carries its own creation time.
Task<std::optional<std::string>> start_conversation(BranchClient& db, int& code) {
  ojson record;
  record["createdAt"] = {{".sv", "timestamp"}};
  const std::vector<std::string> branch;
  auto reply = co_await db.call("POST", branch, dump(record));
  if (!reply || !reply->ok()) {
    code = report_db_failure("starting a conversation", reply, db);
    co_return std::nullopt;
  }
  auto key = pushed_key(reply.value());
  if (!key) {
    std::cerr << "farwick-remote: starting a conversation: the database did not name the new node\n";
    code = kUnreachable;
  }
  co_return key;
}

std::string waiting_text(const std::string& prompt_status) {
  if (prompt_status == "processing") return "farwick took the prompt but has not answered yet";
  if (prompt_status == "done") return "the prompt is marked done but no answer to it was found";
  return "no farwick picked the prompt up";
}

// The prompt's key in the conversation, or the exit code when it could not be written.
Task<std::optional<std::string>> post_prompt(BranchClient& db, const std::string& conversation,
                                             const std::string& prompt, int& code) {
  ojson message;
  message["role"] = "user";
  message["status"] = "pending";
  message["text"] = prompt;
  message["timestamp"] = {{".sv", "timestamp"}};
  const std::vector<std::string> messages{conversation, "messages"};
  auto posted = co_await db.call("POST", messages, dump(message));
  if (!posted || !posted->ok()) {
    code = report_db_failure("sending the prompt", posted, db);
    co_return std::nullopt;
  }
  auto key = pushed_key(posted.value());
  if (!key) {
    std::cerr << "farwick-remote: sending the prompt: the database did not name the new message\n";
    code = kUnreachable;
  }
  co_return key;
}

// Follows the conversation's messages on an event stream until the prompt is answered or removed:
// the answer shows the moment it is written, and only changes travel. Nothing when the stream
// could not be had, ended or fell silent first, or the deadline came: the poll below takes over.
Task<std::optional<int>> wait_on_stream(BranchClient& db, const std::string& conversation,
                                        const std::string& prompt_key, Clock::time_point deadline,
                                        std::string& prompt_status) {
  nlohmann::json messages;
  bool have_snapshot = false;
  std::optional<int> outcome;
  EventStreamParser parser;
  std::vector<ServerEvent> events;
  StreamHandlers handlers;
  handlers.on_head = [](const HttpResponse& head) {
    const auto type = head.header("content-type");
    return head.status == 200 && type && type->rfind("text/event-stream", 0) == 0;
  };
  handlers.on_bytes = [&](std::string_view bytes) {
    events.clear();
    if (!parser.feed(bytes, events)) return false;
    for (const auto& e : events) {
      if (e.name != "put" && e.name != "patch") {
        if (e.name == "auth_revoked" || e.name == "cancel") return false;
        continue;  // keep-alive
      }
      std::string storage;
      auto mended = mend_json_strings(e.data, storage);
      if (!mended) return false;
      auto event = nlohmann::ordered_json::parse(mended.value(), nullptr, false);
      if (!event.is_object() || !event["path"].is_string()) return false;
      const std::string path = event["path"];
      tree_apply(messages, e.name == "put", path, event["data"]);
      if (e.name == "put" && path == "/") have_snapshot = true;
    }
    if (!have_snapshot) return true;
    AnswerLookup found = find_answer(messages, prompt_key);
    prompt_status = found.prompt_status;
    if (found.state == AnswerLookup::State::Missing) {
      std::cerr << "farwick-remote: the prompt was removed from conversation " << conversation
                << " while waiting for its answer\n";
      outcome = kUnknownConversation;
      return false;
    }
    if (found.state == AnswerLookup::State::Answered) {
      if (found.answer->status == "error") {
        std::cerr << "farwick-remote: the answer is an error: " << found.answer->text << "\n";
        outcome = kAnswerIsError;
      } else {
        std::cout << found.answer->text << std::endl;
        outcome = kOk;
      }
      return false;
    }
    return true;
  };
  const std::vector<std::string> node{conversation, "messages"};
  auto follow = db.stream(node, std::move(handlers), StreamLimits{});
  auto until_deadline = sleep_for(std::max(Clock::duration::zero(), deadline - Clock::now()));
  co_await (std::move(follow) || std::move(until_deadline));
  co_return outcome;
}

Task<int> wait_for_answer(BranchClient& db, const std::string& conversation, const std::string& prompt_key,
                          std::chrono::seconds timeout, Clock::time_point deadline) {
  const std::vector<std::string> messages{conversation, "messages"};
  std::string prompt_status = "pending";
  std::string last_problem;
  if (auto streamed = co_await wait_on_stream(db, conversation, prompt_key, deadline, prompt_status)) {
    co_return *streamed;
  }
  for (;;) {
    auto reply = co_await db.call("GET", messages);
    if (reply && reply->status == 401) co_return report_db_failure("waiting for the answer", reply, db);
    if (reply && reply->ok()) {
      last_problem.clear();
      AnswerLookup found = find_answer(reply->body, prompt_key);
      if (found.state == AnswerLookup::State::Missing) {
        std::cerr << "farwick-remote: the prompt was removed from conversation " << conversation
                  << " while waiting for its answer\n";
        co_return kUnknownConversation;
      }
      prompt_status = found.prompt_status;
      if (found.state == AnswerLookup::State::Answered) {
        if (found.answer->status == "error") {
          std::cerr << "farwick-remote: the answer is an error: " << found.answer->text << "\n";
          co_return kAnswerIsError;
        }
        std::cout << found.answer->text << std::endl;
        co_return kOk;
      }
    } else {
      // A passing failure must not end a long wait; it is named if the wait runs out.
      last_problem = reply ? "HTTP " + status_text(reply->status) : reply.error();
    }
    if (Clock::now() + kPollPause >= deadline) break;
    co_await sleep_for(kPollPause);
  }

  auto beat = co_await fetch_heartbeat(db);
  std::cerr << "farwick-remote: no answer within " << timeout.count() << " s: " << waiting_text(prompt_status)
            << " (" << heartbeat_summary(beat) << ")";
  if (!last_problem.empty()) std::cerr << "; the last poll failed: " << last_problem;
  std::cerr << ". Is farwick running and signed in as " << db.who().email << "? The prompt stays queued in "
            << "conversation " << conversation << ".\n";
  co_return kNoAnswer;
}

}  // namespace

Task<int> run_send(BranchClient& db, SendRequest request) {
  const auto deadline = Clock::now() + request.timeout;
  int code = kOk;
  std::optional<std::string> conversation = request.conversation;
  if (conversation) {
    code = co_await check_conversation(db, *conversation);
    if (code != kOk) co_return code;
  } else {
    conversation = co_await start_conversation(db, code);
    if (!conversation) co_return code;
  }
  auto prompt_key = co_await post_prompt(db, *conversation, request.prompt, code);
  if (!prompt_key) {
    if (!request.conversation) {
      const std::vector<std::string> started{*conversation};
      (void)co_await db.call("DELETE", started);  // no empty conversation left behind
    }
    co_return code;
  }
  std::cerr << "farwick-remote: conversation " << *conversation << " (continue it with --conversation "
            << *conversation << ")\n";
  co_return co_await wait_for_answer(db, *conversation, *prompt_key, request.timeout, deadline);
}

}  // namespace farwick::remote
