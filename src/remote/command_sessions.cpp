// `farwick-remote sessions` and `farwick-remote open ID`: the computer's CLI sessions, asked for
// through a session request (branch_schema.hpp) that is removed again once its answer is read.
#include <ctime>
#include <iostream>

#include "crypto/prompt_settings.hpp"
#include "crypto/push_id.hpp"
#include "platform/branch_schema.hpp"
#include "remote/branch_records.hpp"
#include "remote/exit_codes.hpp"
#include "remote/remote_commands.hpp"

namespace farwick::remote {
namespace {

namespace s = schema;
using ojson = nlohmann::ordered_json;

// The limit is tested only after a read that brought no answer, so a wait can run somewhat past 60
// seconds, by the length of one pause and one read.
constexpr auto kAnswerWait = std::chrono::seconds(60);

// `code` is kOk only when `answer` is an object without the error field. `key` outlives the
// request itself: shown() needs it for each text taken out of the answer, even after the request
// is deleted.
struct Asked {
  nlohmann::json answer;
  std::string key;
  int code = kOk;
};

// The computer that `host` names (its host name or id), or the only one there is.
Task<std::pair<std::string, int>> choose_computer(RemoteBranch& db, const std::optional<std::string>& host) {
  auto reply = co_await db.call("GET", s::computers());
  if (!reply || !reply->ok()) co_return std::pair<std::string, int>{"", report_db_failure("reading the computers", reply, db)};
  std::vector<std::pair<std::string, std::string>> found;  // id, host name
  if (reply->body.is_object()) {
    for (const auto& [id, record] : reply->body.items()) {
      auto presence = s::read_presence(record);
      if (!presence) continue;
      // Without `host` each readable record is a candidate. With it, the match is exact, on the id
      // or on the host name. Two computers that share a host name both match and lead to the
      // "several computers" message, and then only the id picks one.
      if (!host || *host == id || *host == presence->hostname) found.emplace_back(id, presence->hostname);
    }
  }
  // Exactly one match yields an id. None or several yield an empty id with kUsage, so callers must
  // test the code before they use the id.
  if (found.size() == 1) co_return std::pair<std::string, int>{found[0].first, kOk};
  std::cerr << "farwick-remote: " << (found.empty() ? "no computer " + (host ? "named \"" + *host + "\"" : std::string("is known"))
                                                    : std::string("several computers; name one with --computer HOST:"));
  for (const auto& [id, name] : found) std::cerr << " " << (name.empty() ? id : name);
  std::cerr << "\n";
  co_return std::pair<std::string, int>{"", kUsage};
}

// Writes `request`, waits for the computer's answer and removes the request again.
Task<Asked> ask(RemoteBranch& db, const ojson& request) {
  auto posted = co_await db.call("POST", s::session_requests(), request.dump());
  if (!posted || !posted->ok() || !posted->body.contains("name")) {
    co_return Asked{{}, "", report_db_failure("asking the computer", posted, db)};
  }
  Asked out;
  // The database picks the key and returns it as "name". The polling, the removal and the later
  // calls of shown() all depend on it.
  out.key = posted->body["name"].get<std::string>();
  // A steady clock keeps the limit right when the computer's wall clock is set while waiting.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto reply = co_await db.call("GET", s::session_request_answer(out.key));
    // A failed read counts the same as an answer that is not there yet, so a short loss of
    // connection does not end the wait. Only an object is taken as the answer.
    if (reply && reply->ok() && reply->body.is_object()) {
      out.answer = std::move(reply->body);
      break;
    }
    // Tested after the read, so at least one read takes place and an answer found by a late read
    // is still accepted.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "farwick-remote: the computer did not answer within " << kAnswerWait.count() << " s\n";
      out.code = kNoAnswer;
      break;
    }
    // The pause suspends this coroutine and leaves its thread free. It comes on top of the read:
    // with reads of 300 ms, the answer is looked for about every 500 ms.
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
  }
  (void)co_await db.call("DELETE", s::session_request(out.key));  // nobody looks at it any more
  // The request has been removed by now, after a timeout too, and a failed removal does not change
  // the result. An answer with an error field is an object like the others, so it ends the loop
  // with kOk and is turned into a failure only here.
  if (out.code == kOk && out.answer.contains(s::kAnswerError)) {
    std::cerr << "farwick-remote: " << shown(db, out.key, s::kAnswerError, out.answer[s::kAnswerError]) << "\n";
    out.code = kAnswerIsError;
  }
  co_return out;
}

// The title of `session` when the computer's list says it is in use in a terminal.
Task<std::optional<std::string>> in_use_title(RemoteBranch& db, const std::string& computer, const std::string& project,
                                               const std::string& session) {
  const std::optional<std::string> in_project = project.empty() ? std::nullopt : std::optional<std::string>(project);
  // This is a second request with a key of its own. Its titles have to be shown with this key, not
  // with the key of the history request that run_open made before.
  Asked asked = co_await ask(db, s::session_list_request(computer, in_project));
  const auto& list = asked.answer[s::kAnswerSessions];
  // The test of `code` keeps a failed request from being searched. The caller then gets nullopt,
  // the same as for a session that is not in use.
  for (std::size_t n = 0; asked.code == kOk && list.is_array() && n < list.size(); ++n) {
    if (s::string_field(list[n], s::kSessionId) != session || !list[n].value(s::kSessionInUse, false)) continue;
    // The index is the entry's position in the answer as received: for n = 2 the path is the
    // list's name, then "/2/", then the title's field.
    const std::string at = std::string(s::kAnswerSessions) + "/" + std::to_string(n) + "/" + s::kSessionTitle;
    std::string title = shown(db, asked.key, at, list[n][s::kSessionTitle]);
    // The result must be set whenever the session is in use, so an empty title is replaced by a
    // general word.
    co_return title.empty() ? std::string("Session") : title;
  }
  co_return std::nullopt;
}

}  // namespace

// `field` is the path of `value` below the answer, and the two must belong together, because the
// text is looked at under its full place: the requests, the key, the answer, then `field`. A value
// that is not a string, such as null for an absent field, gives an empty text.
std::string shown(RemoteBranch& db, const std::string& key, const std::string& field, const nlohmann::json& value) {
  if (!value.is_string()) return "";
  return db.texts().shown(s::kSessionRequests, key, std::string(s::kRequestAnswer) + "/" + field, value.get<std::string>());
}

Task<int> run_sessions(RemoteBranch& db, std::optional<std::string> host, std::optional<std::string> project) {
  auto [computer, code] = co_await choose_computer(db, host);
  if (code != kOk) co_return code;
  Asked asked = co_await ask(db, s::session_list_request(computer, project));
  if (asked.code != kOk) co_return asked.code;
  const auto& list = asked.answer[s::kAnswerSessions];
  // An absent list reads as null and is treated like an empty one: a message and success, not an
  // error.
  if (!list.is_array() || list.empty()) {
    std::cout << "No sessions on this computer yet.\n";
    co_return kOk;
  }
  std::vector<std::vector<std::string>> rows{{"ID", "PROJECT", "LAST ACTIVITY", "PROMPTS", "TITLE", ""}};
  for (std::size_t n = 0; n < list.size(); ++n) {
    const auto& e = list[n];
    const std::string at = std::string(s::kAnswerSessions) + "/" + std::to_string(n) + "/";
    // The activity time is in milliseconds and time_t takes seconds, so 1700000000000 becomes
    // 1700000000. An absent time counts as 0, the start of 1970.
    const std::time_t t = static_cast<std::time_t>(e.value(s::kSessionLastActivity, std::int64_t{0}) / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    rows.push_back({s::string_field(e, s::kSessionId), shown(db, asked.key, at + s::kSessionProjectName, e[s::kSessionProjectName]),
                    when, std::to_string(e.value(s::kSessionPrompts, 0)), shown(db, asked.key, at + s::kSessionTitle, e[s::kSessionTitle]),
                    e.value(s::kSessionInUse, false) ? "in use" : ""});
  }
  // The heading row is measured along with the others, so no column is narrower than its heading
  // and the subtraction in the padding below cannot wrap around.
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  for (const auto& r : rows) {
    std::string line;
    // Each cell but the last is filled up to its column's width plus two: in a column 8 wide, a
    // cell of 5 gets 5 spaces. Where the last cell is empty, this leaves spaces at the end of the
    // line, which are then cut off.
    for (std::size_t i = 0; i < r.size(); ++i) line += r[i] + (i + 1 < r.size() ? std::string(width[i] - r[i].size() + 2, ' ') : "");
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::cout << line << "\n";
  }
  co_return kOk;
}

// The history is fetched before anything is written, so an unknown session or a silent computer
// leaves no conversation behind. The turns are printed only once the conversation exists.
Task<int> run_open(RemoteBranch& db, std::string session, std::optional<std::string> host, std::optional<std::string> project) {
  if (int code = co_await check_paired(db); code != kOk) co_return code;
  auto [computer, code] = co_await choose_computer(db, host);
  if (code != kOk) co_return code;
  Asked asked = co_await ask(db, s::session_history_request(computer, project, session, std::nullopt));
  if (asked.code != kOk) co_return asked.code;
  // The conversation continues the desk's session in its project, on that computer.
  const std::string found_in = s::string_field(asked.answer, s::kSessionProject);
  ojson record = s::conversation_record(computer, found_in.empty() ? std::nullopt : std::optional<std::string>(found_in));
  record[s::kSession] = session;
  // The session is one of the conversation's settings, sealed at its place like the rest, so that
  // every prompt sent into it carries it and the computer reads it from nowhere else.
  PromptSettings settings;
  settings.role = std::string(kSettingsRoleConversation);
  settings.computer = computer;
  settings.mode = s::kSkip;
  settings.project = found_in;
  settings.session = session;
  std::string key;
  // Sealing needs the conversation's key beforehand, so the key is made here and the record is PUT
  // under it. Without sealing, a POST lets the database choose the key.
  if (db.texts().sealing()) {
    auto made_key = make_push_id();
    // A failure to make the key is passed on as the result of sealing, so the one check below
    // covers both steps and `*made_key` is read only when it is set.
    auto sealed = made_key ? seal_conversation_settings(db.texts(), *made_key, settings) : Result<std::string>(made_key.failure());
    if (!sealed) {
      std::cerr << "farwick-remote: starting a conversation: " << sealed.error() << "\n";
      co_return kUnreachable;
    }
    record[s::kSettings] = std::move(*sealed);
    auto put = co_await db.call("PUT", s::conversation(*made_key), record.dump());
    if (!put || !put->ok()) co_return report_db_failure("starting a conversation", put, db);
    key = std::move(*made_key);
  } else {
    record[s::kSettings] = settings_text(settings);
    auto made = co_await db.call("POST", s::branch(), record.dump());
    if (!made || !made->ok() || !made->body.contains("name")) co_return report_db_failure("starting a conversation", made, db);
    key = made->body["name"].get<std::string>();
  }
  // Open in a terminal at the desk: said before the first prompt, which continues a copy of it.
  const std::optional<std::string> in_use = co_await in_use_title(db, computer, found_in, session);
  // The notice goes to stderr, which keeps stdout to the conversation. If the list could not be
  // had, the command goes on without the notice, since the conversation has already been created.
  if (in_use) {
    std::cerr << "This session is open in a terminal on the computer. Your first prompt continues a copy of it, named \""
              << *in_use << " (phone)\".\n";
  }
  const auto& turns = asked.answer[s::kAnswerTurns];
  if (asked.answer.contains(s::kAnswerEarlier)) std::cout << "(earlier turns are on the computer)\n";
  // Absent turns read as null, so the loop is skipped and the closing line with the key is still
  // printed.
  for (std::size_t n = 0; turns.is_array() && n < turns.size(); ++n) {
    const std::string text = shown(db, asked.key, std::string(s::kAnswerTurns) + "/" + std::to_string(n) + "/" + s::kTurnText,
                                   turns[n][s::kTurnText]);
    const std::string kind = s::string_field(turns[n], s::kTurnKind);
    // Prompts and tool steps get a mark of their own. Any other kind, an unknown one included, is
    // printed as plain text.
    if (kind == s::kTurnPrompt) {
      std::cout << "\n> " << text << "\n";
    } else if (kind == s::kTurnTool) {
      std::cout << "  · " << text << "\n";
    } else {
      std::cout << text << "\n";
    }
  }
  std::cout << "\nConversation " << key << " (continue it with farwick-remote send --conversation " << key << ")\n";
  co_return kOk;
}

}  // namespace farwick::remote
