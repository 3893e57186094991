#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <variant>
#include <iostream>
#include <nlohmann/json.hpp>

#include "daemon/prompts/answer_texts.hpp"
#include "daemon/stream/event_parser.hpp"
#include "daemon/cli/progress_step.hpp"
#include "platform/branch_schema.hpp"
#include "platform/json_mend.hpp"
#include "platform/json_tree.hpp"
#include "platform/text.hpp"

#include "crypto/prompt_settings.hpp"
#include "crypto/push_id.hpp"
#include "remote/answer_match.hpp"
#include "remote/approval_asker.hpp"
#include "remote/branch_records.hpp"
#include "remote/conversation_list.hpp"
#include "remote/exit_codes.hpp"
#include "remote/send_attachments.hpp"
#include "remote/progress_echo.hpp"
#include "remote/remote_commands.hpp"
#include "state/run_mode.hpp"
#include "remote/terminal_prompt.hpp"

namespace farwick::remote {
namespace {

using namespace asio::experimental::awaitable_operators;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollPause{500};
// After a cancel the relay answers within a few seconds when it runs; past this the wait ends.
constexpr std::chrono::seconds kCancelWait{30};

std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// A POST's reply names the node it made: {"name": key}.
std::optional<std::string> pushed_key(const DbReply& reply) {
  auto key = schema::string_field(reply.body, "name");
  if (key.empty()) return std::nullopt;
  return key;
}

// A node the database made and named with a push key (so keys sort by creation), or the exit
// code of why it could not be made, its reason printed already.
struct Pushed {
  std::string key;
  int code = kOk;
};

Task<Pushed> push(RemoteBranch& db, DbPath path, const ojson& record, std::string doing, std::string made) {
  auto reply = co_await db.call("POST", std::move(path), dump(record));
  if (!reply || !reply->ok()) co_return Pushed{{}, report_db_failure(doing, reply, db)};
  auto key = pushed_key(reply.value());
  if (!key) {
    std::cerr << "farwick-remote: " << doing << ": the database did not name the new " << made << "\n";
    co_return Pushed{{}, kUnreachable};
  }
  co_return Pushed{std::move(*key), kOk};
}

std::string waiting_text(const std::string& prompt_status) {
  if (prompt_status == schema::kProcessing) return "farwick took the prompt but has not answered yet";
  if (prompt_status == schema::kDone) return "the prompt is marked done but no answer to it was found";
  return "no farwick picked the prompt up";
}

// The moment the wait gives up; moved closer once a cancel was asked for. Waiting on `reached`
// ends when the time comes, wherever it was moved meanwhile.
struct Deadline {
  Deadline(Executor ex, Clock::time_point t) : at(t), timer(std::move(ex)) {}
  void move_to(Clock::time_point t) {
    if (t >= at) return;
    at = t;
    timer.cancel();
  }
  Task<> reached() {
    for (;;) {
      if (Clock::now() >= at) co_return;
      timer.expires_at(at);
      auto [ec] = co_await timer.async_wait(as_tuple_awaitable);
      (void)ec;  // moved, or the wait beside it ended
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }
  Clock::time_point at;
  asio::steady_timer timer;
};

// One prompt waited for: what was seen of it, and what the user asked meanwhile.
struct Waiting {
  Waiting(Executor ex, RemoteBranch& d, std::string conv, std::string key, std::chrono::seconds t, Deadline until)
      : db(d),
        conversation(std::move(conv)),
        prompt_key(std::move(key)),
        timeout(t),
        deadline(std::move(until)),
        opener(d.texts()),
        approvals(std::move(ex), d, conversation, prompt_key, stdin_is_terminal(), [this] { show(echo.end_line()); }) {}
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  RemoteBranch& db;
  std::string conversation;
  std::string prompt_key;
  std::chrono::seconds timeout;
  Deadline deadline;
  std::string prompt_status = schema::kPending;
  RecordOpener opener;  // the prompt's texts, opened once each as they come
  ProgressEcho echo;
  ApprovalAsker approvals;
  bool cancel_sent = false;

  // Progress below an open `Allow?` question goes on the lines after it, and the question follows.
  void show(const std::string& text) {
    if (text.empty()) return;
    const bool asked = approvals.asking();
    if (asked) std::cerr << '\n';
    std::cerr << text;
    if (asked) {
      std::cerr << echo.end_line();
      approvals.ask_again(false);
    }
    std::cerr << std::flush;
  }

  // Looks at the conversation's messages as they are now: shows what is new of the prompt's
  // progress and, once it is answered (or gone), prints the outcome and gives its exit code.
  std::optional<int> look(const nlohmann::json& messages) {
    AnswerLookup found = find_answer(messages, prompt_key);
    if (found.state == AnswerLookup::State::Missing) {
      approvals.close();
      show(echo.end_line());
      std::cerr << "farwick-remote: the prompt was removed from conversation " << conversation
                << " while waiting for its answer\n";
      return kUnknownConversation;
    }
    prompt_status = found.prompt_status;
    if (messages.is_object()) {
      if (auto it = messages.find(prompt_key); it != messages.end()) {
        nlohmann::json prompt = *it;
        opener.open_message(conversation, prompt_key, prompt);
        show(echo.update(prompt));
        approvals.seen(prompt);
      }
    }
    if (found.state != AnswerLookup::State::Answered) return std::nullopt;
    approvals.close();
    show(echo.end_line());
    const std::string answer = db.texts().shown(conversation, found.answer->key, text_field::kText, found.answer->text);
    // What the run changed, under the answer (on stderr: stdout holds the answer alone).
    const auto record = messages.is_object() ? messages.find(found.answer->key) : messages.end();
    const std::string changed = record != messages.end() ? changes_line(db, conversation, found.answer->key, *record) : "";
    if (found.answer->status == schema::kError) {
      std::cerr << "farwick-remote: the answer is an error: " << answer << "\n";
      if (!changed.empty()) std::cerr << "farwick-remote: " << changed << " (farwick-remote changes " << conversation << ")\n";
      return kAnswerIsError;
    }
    std::cout << answer << std::endl;
    if (!changed.empty()) std::cerr << "farwick-remote: " << changed << " (farwick-remote changes " << conversation << ")\n";
    return kOk;
  }
};

// Follows the conversation's messages on an event stream until the prompt is answered or removed:
// progress and the answer show the moment they are written, and only changes travel. Nothing when
// the stream could not be had, ended or fell silent first, or the deadline came: the poll takes over.
Task<std::optional<int>> wait_on_stream(Waiting& w) {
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
    outcome = w.look(messages);
    return !outcome;
  };
  auto follow = w.db.stream(schema::messages(w.conversation), std::move(handlers), StreamLimits{});
  co_await (std::move(follow) || w.deadline.reached());
  co_return outcome;
}

Task<int> wait_for_answer(Waiting& w) {
  const DbPath messages = schema::messages(w.conversation);
  std::string last_problem;
  if (auto streamed = co_await wait_on_stream(w)) co_return *streamed;
  for (;;) {
    auto reply = co_await w.db.call("GET", messages);
    if (reply && reply->status == 401) co_return report_db_failure("waiting for the answer", reply, w.db);
    if (reply && reply->ok()) {
      last_problem.clear();
      if (auto outcome = w.look(reply->body)) co_return *outcome;
    } else {
      // A passing failure must not end a long wait; it is named if the wait runs out.
      last_problem = reply ? "HTTP " + status_text(reply->status) : reply.error();
    }
    if (Clock::now() >= w.deadline.at) break;
    co_await (sleep_for(kPollPause) || w.deadline.reached());
  }

  w.approvals.close();
  w.show(w.echo.end_line());
  auto beat = co_await fetch_heartbeat(w.db);
  if (w.cancel_sent) {
    std::cerr << "farwick-remote: the prompt is marked cancelled, but no answer came in time: "
              << waiting_text(w.prompt_status) << " (" << heartbeat_summary(beat)
              << "). farwick answers it \"" << kCancelledAnswer << "\" when it next looks at it.\n";
    co_return kNoAnswer;
  }
  std::cerr << "farwick-remote: no answer within " << w.timeout.count() << " s: " << waiting_text(w.prompt_status)
            << " (" << heartbeat_summary(beat) << ")";
  if (!last_problem.empty()) std::cerr << "; the last poll failed: " << last_problem;
  std::cerr << ". Is farwick running and signed in as " << w.db.who().email << "? The prompt stays queued in "
            << "conversation " << w.conversation << ".\n";
  co_return kNoAnswer;
}

void say_left(const Waiting& w) {
  std::cerr << "farwick-remote: left without waiting; the prompt stays in conversation " << w.conversation
            << (w.cancel_sent ? " and is marked cancelled\n"
                              : " and runs on (farwick-remote cancel --conversation " + w.conversation + " stops it)\n");
}

// Ctrl-C while waiting. On a terminal it asks whether to cancel the prompt: "y" cancels it and the
// wait goes on for the relay's "cancelled" answer, anything else keeps waiting, and a second Ctrl-C
// (or the end of input) at the question leaves at once. Without a terminal the first Ctrl-C
// cancels and the second leaves. Ends only to leave; the wait ending cancels it.
Task<int> handle_interrupts(Waiting& w, asio::signal_set& signals) {
  for (;;) {
    auto [ec, number] = co_await signals.async_wait(as_tuple_awaitable);
    (void)number;
    if (ec) co_return kInterrupted;  // the wait ended first
    w.show(w.echo.end_line());
    if (w.cancel_sent) {
      w.approvals.close();
      say_left(w);
      co_return kInterrupted;
    }
    if (stdin_is_terminal()) {
      const char* question = w.prompt_status == schema::kProcessing
                                 ? "\nCancel the running prompt? [y/N] (Ctrl-C again: leave it running) "
                                 : "\nCancel the prompt before it runs? [y/N] (Ctrl-C again: leave it queued) ";
      auto answer = ask_line(question, true);  // the wait holds still meanwhile
      if (!answer) {
        std::cin.clear();
        std::clearerr(stdin);
        std::cerr << '\n';
        say_left(w);
        co_return kInterrupted;
      }
      if (!means_yes(*answer)) {
        std::cerr << "farwick-remote: not cancelled; still waiting for the answer\n";
        w.approvals.ask_again(true);
        continue;
      }
    }
    auto written = co_await write_cancel(w.db, w.conversation, w.prompt_key);
    if (!written || !written->ok()) {
      (void)report_db_failure("cancelling the prompt", written, w.db);
      std::cerr << "farwick-remote: still waiting for the answer (Ctrl-C again to try once more)\n";
      w.approvals.ask_again(true);
      continue;
    }
    w.cancel_sent = true;
    w.deadline.move_to(Clock::now() + kCancelWait);
    std::cerr << "farwick-remote: asked farwick to cancel the prompt; waiting for its answer (Ctrl-C again to "
                 "leave at once)\n";
  }
}

}  // namespace

Task<Result<DbReply>> write_cancel(RemoteBranch& db, const std::string& conversation, const std::string& message) {
  co_return co_await db.call("PUT", schema::message_field(conversation, message, schema::kCancel),
                            schema::cancel_record().dump());
}

Task<int> check_conversation(RemoteBranch& db, const std::string& key) {
  if (!is_valid_db_key(key)) {
    std::cerr << "farwick-remote: \"" << key << "\" cannot be a conversation key\n";
    co_return kUsage;
  }
  // The conversation's own node: one opened from a desk session has no messages yet.
  auto reply = co_await db.call("GET", schema::conversation(key), std::nullopt, "shallow=true");
  if (!reply || !reply->ok()) co_return report_db_failure("looking up the conversation", reply, db);
  if (reply->body.is_null()) {
    std::cerr << "farwick-remote: unknown conversation " << key << " (farwick-remote conversations lists them)\n";
    co_return kUnknownConversation;
  }
  co_return kOk;
}

// The computer and project a new conversation runs in, or the exit code of why not (said already).
struct ProjectChoice {
  std::string computer;
  std::string project;
  int code = kOk;
};

struct OfferedProject {
  std::string computer, host;
  schema::ProjectName project;
};

// `wanted` by name, else by id, among the projects the account's computers publish (`computers`,
// the `_computers` node). Says why when there is not exactly one.
ProjectChoice pick_project(const nlohmann::json& computers, const std::string& wanted) {
  std::vector<OfferedProject> offered;
  if (computers.is_object()) {
    for (auto it = computers.begin(); it != computers.end(); ++it) {
      auto presence = schema::read_presence(it.value());
      const std::string host = presence && !presence->hostname.empty() ? presence->hostname : it.key();
      for (auto& p : schema::read_projects(it.value())) offered.push_back({it.key(), host, std::move(p)});
    }
  }
  std::vector<const OfferedProject*> matches;
  for (const auto& o : offered) {
    if (o.project.name == wanted) matches.push_back(&o);
  }
  if (matches.empty()) {
    for (const auto& o : offered) {
      if (o.project.id == wanted) matches.push_back(&o);
    }
  }
  if (matches.size() == 1) return ProjectChoice{matches[0]->computer, matches[0]->project.id, kOk};
  // None, or the same name on two computers: the list says which to name instead.
  std::string list;
  for (const auto& o : offered) {
    if (!list.empty()) list += ", ";
    list += without_control_characters(o.project.name) + " (id " + o.project.id + ", on " +
            without_control_characters(o.host) + ")";
  }
  std::cerr << "farwick-remote: ";
  if (matches.empty()) {
    std::cerr << "no computer offers a project \"";
  } else {
    std::cerr << "more than one project is \"";
  }
  std::cerr << without_control_characters(wanted) << "\"; ";
  if (list.empty()) {
    std::cerr << "no computer offers projects\n";
  } else {
    std::cerr << "the projects: " << list << "\n";
  }
  return ProjectChoice{{}, {}, kUsage};
}

Task<ProjectChoice> choose_project(RemoteBranch& db, const std::string& wanted) {
  auto reply = co_await db.call("GET", schema::computers());
  if (!reply || !reply->ok()) co_return ProjectChoice{{}, {}, report_db_failure("looking up the projects", reply, db)};
  nlohmann::json computers = std::move(reply->body);
  RecordOpener(db.texts()).open_computers(computers);
  co_return pick_project(computers, wanted);
}

// The computer `wanted` names (a host name or an id) among those that report, or the only one
// when none is named. Says why when there is not exactly one.
Task<ProjectChoice> choose_computer(RemoteBranch& db, const std::optional<std::string>& wanted) {
  auto reply = co_await db.call("GET", schema::computers());
  if (!reply || !reply->ok()) co_return ProjectChoice{{}, {}, report_db_failure("looking up the computers", reply, db)};
  std::vector<std::pair<std::string, std::string>> known;  // id, host
  if (reply->body.is_object()) {
    for (auto it = reply->body.begin(); it != reply->body.end(); ++it) {
      auto presence = schema::read_presence(it.value());
      known.emplace_back(it.key(), presence && !presence->hostname.empty() ? presence->hostname : it.key());
    }
  }
  std::vector<const std::pair<std::string, std::string>*> matches;
  for (const auto& k : known) {
    if (!wanted || k.first == *wanted || k.second == *wanted) matches.push_back(&k);
  }
  if (matches.size() == 1) co_return ProjectChoice{matches[0]->first, {}, kOk};
  std::string list;
  for (const auto& k : known) list += (list.empty() ? "" : ", ") + without_control_characters(k.second) + " (id " + k.first + ")";
  if (known.empty()) {
    std::cerr << "farwick-remote: no computer of this account has reported yet, so there is none to send to; start "
                 "farwick on one\n";
  } else if (!wanted) {
    std::cerr << "farwick-remote: several computers report; name one with --computer: " << list << "\n";
  } else {
    std::cerr << "farwick-remote: " << (matches.empty() ? "no computer is \"" : "more than one computer is \"")
              << without_control_characters(*wanted) << "\"; the computers: " << list << "\n";
  }
  co_return ProjectChoice{{}, {}, kUsage};
}

// The prompt in the conversation, with `settings` (role "user") beside its text: with the key
// under a message key made here, so both are sealed at its place before the record exists;
// without one, keyed by the database as before, the settings as plain JSON.
Task<Pushed> post_prompt(RemoteBranch& db, const std::string& conversation, const std::string& text,
                         PromptSettings settings, const std::vector<AttachmentUpload>& attachments) {
  const std::string doing = "sending the prompt";
  if (!db.texts().sealing() && attachments.empty()) {
    ojson record = schema::prompt_record(text);
    record[schema::kSettings] = settings_text(settings);
    co_return co_await push(db, schema::messages(conversation), record, doing, "message");
  }
  // Its key made here: its texts are sealed at its place, and its files written under it first.
  auto key = make_push_id();
  if (!key) {
    std::cerr << "farwick-remote: " << doing << ": " << key.error() << "\n";
    co_return Pushed{{}, kUnreachable};
  }
  if (!attachments.empty()) {
    // A computer that does not know attachments refuses this role without running anything.
    settings.role = std::string(kSettingsRoleAttachedPrompt);
    settings.attachments = std::to_string(attachments.size());
    if (int code = co_await write_attachments(db, conversation, *key, attachments); code != kOk) {
      (void)co_await db.call("DELETE", schema::prompt_attachments(conversation, *key));  // nothing half-written left
      co_return Pushed{{}, code};
    }
  }
  Result<ojson> record = schema::prompt_record(text);
  Result<std::string> sealed = settings_text(settings);
  if (db.texts().sealing()) {
    record = prompt_record_at(db.texts(), conversation, *key, text);
    sealed = seal_prompt_settings(db.texts(), conversation, *key, settings);
  }
  if (!record || !sealed) {
    std::cerr << "farwick-remote: " << doing << ": " << (record ? sealed.error() : record.error()) << "\n";
    co_return Pushed{{}, kUnreachable};
  }
  (*record)[schema::kSettings] = std::move(*sealed);
  auto reply = co_await db.call("PUT", schema::message(conversation, *key), dump(*record));
  if (!reply || !reply->ok()) co_return Pushed{{}, report_db_failure(doing, reply, db)};
  co_return Pushed{std::move(*key), kOk};
}

// The conversation's mode, model and effort as asked for; `permissions` beside the mode for older
// peers (any mode but skip asks there).
ojson run_fields(const SendRequest& request) {
  ojson fields = ojson::object();
  if (request.mode) {
    fields[schema::kMode] = *request.mode;
    fields[schema::kPermissions] = *request.mode == mode_word(RunMode::Skip) ? schema::kSkip : schema::kAsk;
  }
  if (request.model) fields[schema::kModel] = *request.model;
  if (request.effort) fields[schema::kEffort] = *request.effort;
  return fields;
}

// The settings every prompt of a conversation is sent with, or the exit code of why not (said).
struct ConversationChoice {
  PromptSettings settings;  // role "user"
  int code = kOk;
};

PromptSettings as_prompt(PromptSettings s) {
  s.role = std::string(kSettingsRolePrompt);
  return s;
}

// Writes the conversation's own settings (sealed at its place with the key) and, in the same
// request, the plain fields of `request` older peers read.
Task<int> write_conversation_settings(RemoteBranch& db, const std::string& conversation, PromptSettings s,
                                      const SendRequest& request) {
  s.role = std::string(kSettingsRoleConversation);
  auto sealed = seal_conversation_settings(db.texts(), conversation, s);
  if (!sealed) {
    std::cerr << "farwick-remote: choosing the conversation's settings: " << sealed.error() << "\n";
    co_return kUnreachable;
  }
  ojson fields = run_fields(request);
  fields[schema::kSettings] = std::move(*sealed);
  auto reply = co_await db.call("PATCH", schema::conversation(conversation), fields.dump());
  if (!reply || !reply->ok()) co_return report_db_failure("choosing the conversation's settings", reply, db);
  co_return kOk;
}

// A new conversation: its computer (by its project, by name, or the only one), its mode, and its
// settings sealed with it when it is made. Its key, or the exit code of why not.
Task<Pushed> start_conversation(RemoteBranch& db, const SendRequest& request, PromptSettings& settings) {
  std::optional<std::string> computer, project;
  if (request.project) {
    ProjectChoice chosen = co_await choose_project(db, *request.project);
    if (chosen.code != kOk) co_return Pushed{{}, chosen.code};
    computer = std::move(chosen.computer);
    project = std::move(chosen.project);
  } else if (request.computer || db.texts().sealing()) {
    // A sealed prompt names the one computer that may run it.
    ProjectChoice chosen = co_await choose_computer(db, request.computer);
    if (chosen.code != kOk) co_return Pushed{{}, chosen.code};
    computer = std::move(chosen.computer);
  }
  settings = PromptSettings{std::string(kSettingsRoleConversation), computer.value_or(""),
                            request.mode.value_or(schema::kSkip), project.value_or(""),
                            request.model.value_or(""), request.effort.value_or(""), ""};
  ojson record = schema::conversation_record(computer, project);
  // For clients that read only the plain fields; never what decides a run of a sealed prompt.
  const ojson fields = run_fields(request);
  for (const auto& [name, value] : fields.items()) record[name] = value;
  const std::string doing = "starting a conversation";
  if (!db.texts().sealing()) {
    record[schema::kSettings] = settings_text(settings);
    co_return co_await push(db, schema::branch(), record, doing, "node");
  }
  // Its key made here, so that its settings are sealed at its place before it exists.
  auto key = make_push_id();
  auto sealed = key ? seal_conversation_settings(db.texts(), *key, settings) : Result<std::string>(key.failure());
  if (!sealed) {
    std::cerr << "farwick-remote: " << doing << ": " << sealed.error() << "\n";
    co_return Pushed{{}, kUnreachable};
  }
  record[schema::kSettings] = std::move(*sealed);
  auto reply = co_await db.call("PUT", schema::conversation(*key), dump(record));
  if (!reply || !reply->ok()) co_return Pushed{{}, report_db_failure(doing, reply, db)};
  co_return Pushed{std::move(*key), kOk};
}

// An existing conversation's settings: with the key only those sealed at its place, which a
// delete or a rewrite in the database cannot make; when they are missing or do not open, only
// what the person chooses again (--mode, and --computer). Without a key, its plain fields. A
// change (--mode, --model, --effort, --computer) is written to the conversation before the prompt.
Task<ConversationChoice> conversation_settings(RemoteBranch& db, const std::string& conversation,
                                               const nlohmann::json& node, const SendRequest& request) {
  const std::string value = schema::string_field(node, schema::kSettings);
  std::optional<PromptSettings> found;
  if (!value.empty()) {
    auto opened = open_conversation_settings(db.texts(), conversation, value);
    if (opened && opened->role == kSettingsRoleConversation) found = std::move(*opened);
  }
  if (!db.texts().sealing()) {
    if (!found) {
      const auto field = [&](const char* name) {
        return node.is_object() && node.contains(name) ? node[name] : nlohmann::json();
      };
      found = PromptSettings{"", schema::string_field(node, schema::kComputer),
                             mode_word(conversation_mode(field(schema::kMode), field(schema::kPermissions))),
                             schema::string_field(node, schema::kProject), schema::string_field(node, schema::kModel),
                             schema::string_field(node, schema::kEffort), schema::string_field(node, schema::kSession)};
    }
    if (request.mode) found->mode = *request.mode;
    if (request.model) found->model = *request.model;
    if (request.effort) found->effort = *request.effort;
    if (request.mode || request.model || request.effort) {
      if (int code = co_await write_conversation_settings(db, conversation, *found, request); code != kOk) {
        co_return ConversationChoice{{}, code};
      }
    }
    co_return ConversationChoice{as_prompt(std::move(*found)), kOk};
  }
  const bool changed = request.mode || request.computer || request.model || request.effort;
  if (found && !changed) co_return ConversationChoice{as_prompt(std::move(*found)), kOk};
  if (!found && !request.mode) {
    std::cerr << "farwick-remote: conversation " << conversation << " has no end-to-end encrypted settings that open "
              << "on this device (they are missing, or were changed in the database), so nothing was sent. Choose "
              << "them again: farwick-remote send --conversation " << conversation
              << " --mode ask|accept-edits|plan|skip [--computer HOST] PROMPT...\n";
    co_return ConversationChoice{{}, kUsage};
  }
  // Chosen again (or changed): the computer as named or the only one, never the plain field's.
  PromptSettings chosen = found.value_or(PromptSettings{});
  if (!found || request.computer) {
    ProjectChoice computer = co_await choose_computer(db, request.computer);
    if (computer.code != kOk) co_return ConversationChoice{{}, computer.code};
    if (found && computer.computer != found->computer) chosen.project.clear();  // a project is its computer's
    chosen.computer = std::move(computer.computer);
  }
  if (request.mode) chosen.mode = *request.mode;
  if (request.model) chosen.model = *request.model;
  if (request.effort) chosen.effort = *request.effort;
  if (int code = co_await write_conversation_settings(db, conversation, chosen, request); code != kOk) {
    co_return ConversationChoice{{}, code};
  }
  co_return ConversationChoice{as_prompt(std::move(chosen)), kOk};
}

Task<int> run_send(RemoteBranch& db, SendRequest request) {
  const auto deadline = Clock::now() + request.timeout;
  if (int code = co_await check_paired(db); code != kOk) co_return code;
  std::string conversation;
  PromptSettings settings;
  if (request.conversation) {
    const std::string& key = *request.conversation;
    if (!is_valid_db_key(key)) {
      std::cerr << "farwick-remote: \"" << key << "\" cannot be a conversation key\n";
      co_return kUsage;
    }
    // Its fields and the names of its children: the messages themselves are not fetched.
    auto reply = co_await db.call("GET", schema::conversation(key), std::nullopt, "shallow=true");
    if (!reply || !reply->ok()) co_return report_db_failure("looking up the conversation", reply, db);
    // Any conversation that exists: one opened from a desk session has no messages yet.
    if (!reply->body.is_object()) {
      std::cerr << "farwick-remote: unknown conversation " << key << " (farwick-remote conversations lists them)\n";
      co_return kUnknownConversation;
    }
    ConversationChoice chosen = co_await conversation_settings(db, key, reply->body, request);
    if (chosen.code != kOk) co_return chosen.code;
    settings = std::move(chosen.settings);
    conversation = key;
  } else {
    Pushed started = co_await start_conversation(db, request, settings);
    if (started.code != kOk) co_return started.code;
    settings = as_prompt(std::move(settings));
    conversation = std::move(started.key);
  }
  // From the prompt's posting on, Ctrl-C is taken here (see handle_interrupts); one that comes
  // while the prompt is written waits for the wait. Its end puts the default back.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT);
  Pushed posted{{}, kOk};
  if (!request.attachments.empty()) posted.code = co_await check_takes_attachments(db, settings.computer);
  if (posted.code == kOk) posted = co_await post_prompt(db, conversation, request.prompt, settings, request.attachments);
  if (posted.code != kOk) {
    if (!request.conversation) {
      (void)co_await db.call("DELETE", schema::conversation(conversation));  // no empty conversation left behind
    }
    co_return posted.code;
  }
  std::cerr << "farwick-remote: conversation " << conversation << " (continue it with --conversation "
            << conversation << ")\n";
  auto ex = co_await asio::this_coro::executor;
  Waiting w(ex, db, conversation, posted.key, request.timeout, Deadline(ex, deadline));
  auto outcome = co_await (wait_for_answer(w) || handle_interrupts(w, signals) || w.approvals.run());
  co_return std::visit([](int result) { return result; }, outcome);
}

}  // namespace farwick::remote
