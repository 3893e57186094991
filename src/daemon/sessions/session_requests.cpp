#include "daemon/sessions/session_requests.hpp"

#include "daemon/sessions/computer_sessions.hpp"
#include "daemon/sessions/desk_session.hpp"
#include "daemon/sessions/session_history.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick::sessions {
namespace {

namespace s = schema;
using ordered = nlohmann::ordered_json;

const char* kind_name(HistoryTurn::Kind k) {
  switch (k) {
    case HistoryTurn::Kind::Prompt: return s::kTurnPrompt;
    case HistoryTurn::Kind::Answer: return s::kTurnAnswer;
    case HistoryTurn::Kind::Tool: return s::kTurnTool;
  }
  return s::kTurnAnswer;
}

class Sealer {
 public:
  Sealer(const BranchTexts& texts, const std::string& id) : texts_(texts), id_(id) {}
  // The value to write at answer/<field>; nothing when it cannot be sealed (then nothing is said).
  std::optional<std::string> operator()(const std::string& field, const std::string& plain) const {
    auto sealed = texts_.seal(s::kSessionRequests, id_, std::string(s::kRequestAnswer) + "/" + field, utf8_lossy(plain));
    if (!sealed) return std::nullopt;
    return sealed.value();
  }

 private:
  const BranchTexts& texts_;
  const std::string& id_;
};

ordered error_answer(const Sealer& seal, const std::string& text) {
  ordered a;
  a[s::kAnswerError] = seal(s::kAnswerError, text).value_or("");
  a[s::kAnswered] = s::server_time();
  return a;
}

std::vector<ConversationSessions::Stored> stored_conversations(const SessionAnswerContext& c) {
  if (!c.settings_folder) return {};
  auto all = ConversationSessions(*c.settings_folder).all();
  return all ? std::move(all.value()) : std::vector<ConversationSessions::Stored>{};
}

// A coroutine of its own, parameters by value: no lambda frame to outlive (docs/coding-rules.md).
Task<ordered> answer_on_store_thread(SessionLister* lister, const SessionAnswerContext* context, std::string id,
                                     s::SessionRequest request);

}  // namespace

ordered session_answer(SessionLister& lister, const SessionAnswerContext& context, const std::string& id,
                       const s::SessionRequest& request) {
  const Sealer seal(context.texts, id);
  const auto places = session_places(context.projects, context.working_dir);
  auto picked = pick_places(places, request.project);
  if (!picked) return error_answer(seal, picked.error());
  ordered a;
  if (request.kind == s::kListSessions) {
    const auto listed = computer_sessions(lister, *picked, stored_conversations(context));
    ordered list = ordered::array();
    for (const auto& e : listed) {
      const std::string n = std::to_string(list.size());
      ordered entry;
      entry[s::kSessionId] = e.entry.id;
      entry[s::kSessionTitle] = seal(std::string(s::kAnswerSessions) + "/" + n + "/" + s::kSessionTitle, e.entry.title).value_or("");
      entry[s::kSessionLastActivity] = e.entry.last_activity_ms;
      entry[s::kSessionPrompts] = e.entry.prompts;
      entry[s::kSessionProject] = e.place.project_id;
      entry[s::kSessionProjectName] =
          seal(std::string(s::kAnswerSessions) + "/" + n + "/" + s::kSessionProjectName, e.place.project_name).value_or("");
      if (!e.conversation.empty()) entry[s::kSessionConversation] = e.conversation;
      entry[s::kSessionInUse] = e.in_use;
      list.push_back(std::move(entry));
    }
    a[s::kAnswerSessions] = std::move(list);
  } else if (request.kind == s::kSessionHistory) {
    // The project asked for, else whichever place has it.
    std::optional<SessionEntry> found;
    for (const auto& place : *picked) {
      if ((found = lister.find(cli_config_folder(), place.folder, request.session))) {
        a[s::kSessionProject] = place.project_id;  // where a conversation bound to it runs
        break;
      }
    }
    if (!found) return error_answer(seal, no_such_session(request.session, picked->front().project_name));
    std::optional<std::uint64_t> before;
    if (request.before && *request.before > 0) before = static_cast<std::uint64_t>(*request.before);
    auto page = read_history(found->file, kHistoryPrompts, before);
    if (!page) return error_answer(seal, "Could not read the session's history: " + page.error());
    ordered turns = ordered::array();
    for (const auto& t : page->turns) {
      const std::string n = std::to_string(turns.size());
      ordered turn;
      turn[s::kTurnKind] = kind_name(t.kind);
      turn[s::kTurnText] = seal(std::string(s::kAnswerTurns) + "/" + n + "/" + s::kTurnText, t.text).value_or("");
      if (!t.at.empty()) turn[s::kTurnAt] = t.at;
      turns.push_back(std::move(turn));
    }
    a[s::kAnswerTurns] = std::move(turns);
    if (page->earlier) a[s::kAnswerEarlier] = static_cast<std::int64_t>(*page->earlier);
  } else {
    return error_answer(seal, "This computer does not know the question '" + request.kind + "'; update Farwick here.");
  }
  a[s::kAnswered] = s::server_time();
  return a;
}

namespace {
Task<ordered> answer_on_store_thread(SessionLister* lister, const SessionAnswerContext* context, std::string id,
                                     s::SessionRequest request) {
  co_return session_answer(*lister, *context, id, request);
}
}  // namespace

SessionRequestWorker::SessionRequestWorker() = default;

SessionRequestWorker::~SessionRequestWorker() {
  files_.stop();
  files_.join();
}

Task<> SessionRequestWorker::answer_open_requests(BranchClient& db, SessionAnswerContext context, std::int64_t now_ms) {
  auto reply = co_await db.get(s::session_requests());
  if (!reply || reply->status != 200) {
    if (!reply && reply.kind() == ErrorKind::Cancelled) co_return;
    log_line("[sessions] Could not read the session requests: " +
             (reply ? "HTTP " + std::to_string(reply->status) : reply.error()));
    co_return;
  }
  const auto all = nlohmann::json::parse(utf8_lossy(reply->body), nullptr, false);
  if (!all.is_object()) co_return;
  for (const auto& [id, value] : all.items()) {
    auto request = s::read_session_request(value);
    if (!request) continue;
    if (request->computer.empty() && request->answered) {
      // An answer written just after its client removed the request: nobody will read it.
      const auto& answer = value[s::kRequestAnswer];
      const auto at = answer.is_object() ? answer.find(s::kAnswered) : answer.end();
      const bool old = at == answer.end() || !at->is_number_integer() ||
                       now_ms - at->get<std::int64_t>() > s::kSessionRequestLifetimeMs;
      if (old) (void)co_await db.remove(s::session_request(id));
      continue;
    }
    if (request->computer != context.computer) continue;
    if (request->requested && now_ms - *request->requested > s::kSessionRequestLifetimeMs) {
      (void)co_await db.remove(s::session_request(id));  // its client has gone
      continue;
    }
    if (request->answered) continue;
    // Built on the store's own thread; the write goes out from here.
    const std::string key = id;
    ordered answer;
    if (auto other = context.other_questions.find(request->kind); other != context.other_questions.end()) {
      nlohmann::json asked = value;
      answer = co_await other->second(db, key, std::move(asked));
    } else {
      answer = co_await asio::co_spawn(files_, answer_on_store_thread(&lister_, &context, key, *request),
                                       asio::use_awaitable);
    }
    auto put = co_await db.put(s::session_request_answer(key), answer.dump(-1, ' ', false, ordered::error_handler_t::replace));
    if (!put || put->status != 200) {
      log_line("[sessions] Could not write a session answer: " + (put ? "HTTP " + std::to_string(put->status) : put.error()));
    }
  }
}

}  // namespace farwick::sessions
