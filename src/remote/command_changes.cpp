// `farwick-remote changes KEY [FILE]`, and the summary line `send` prints under an answer: what the
// last run of a conversation changed, its diff asked of the computer that ran it through a session
// request of kind "diff" (branch_schema.hpp) that is removed again once its answer is read.
#include <iostream>

#include "crypto/push_id.hpp"
#include "daemon/cli/progress_step.hpp"
#include "platform/branch_schema.hpp"
#include "remote/exit_codes.hpp"
#include "remote/remote_commands.hpp"

namespace farwick::remote {
namespace {

namespace s = schema;
using ojson = nlohmann::ordered_json;

// Generous: the computer makes the diff with git, and may first finish a write of its own.
constexpr auto kDiffWait = std::chrono::seconds(120);

struct LastRun {
  std::string answer;    // the answer's key
  std::string computer;  // the computer that claimed its prompt
  std::string changes;   // its changes text as stored
};

// The last answer of the conversation (in key order) that carries changes, and who ran it.
LastRun last_changed_run(const nlohmann::json& conversation) {
  LastRun found;
  const auto messages = conversation.is_object() ? conversation.value(s::kMessages, nlohmann::json()) : nlohmann::json();
  if (!messages.is_object()) return found;
  for (const auto& [key, message] : messages.items()) {  // nlohmann::json keeps keys sorted
    if (s::answer_changes(message).empty()) continue;
    found.answer = key;
    found.changes = s::answer_changes(message);
    found.computer.clear();
    const std::string prompt = s::string_field(message, s::kAnswerPrompt);
    if (auto it = messages.find(prompt); !prompt.empty() && it != messages.end()) {
      if (auto m = s::read_message(*it); m && m->claimed_by) found.computer = m->claimed_by->computer;
    }
  }
  if (found.computer.empty()) found.computer = s::string_field(conversation, s::kComputer);
  return found;
}

}  // namespace

std::string changes_line(RemoteBranch& db, const std::string& conversation, const std::string& answer_key,
                         const nlohmann::json& answer) {
  const std::string stored = s::answer_changes(answer);
  if (stored.empty()) return {};
  auto opened = db.texts().open(conversation, answer_key, text_field::kChanges, stored);
  if (!opened) return {};
  auto changes = s::read_changes(*opened);
  return changes ? s::changes_summary(*changes) : std::string();
}

Task<int> run_changes(RemoteBranch& db, std::string conversation, std::string file) {
  if (int code = co_await check_paired(db); code != kOk) co_return code;
  if (int code = co_await check_conversation(db, conversation); code != kOk) co_return code;
  auto read = co_await db.call("GET", s::conversation(conversation));
  if (!read || !read->ok()) co_return report_db_failure("reading the conversation", read, db);
  const LastRun run = last_changed_run(read->body);
  if (run.answer.empty()) {
    std::cerr << "farwick-remote: no run of conversation " << conversation << " changed any file\n";
    co_return kAnswerIsError;
  }
  // Outside git the list of files is all the computer knows: it is printed from the answer itself.
  auto opened = db.texts().open(conversation, run.answer, text_field::kChanges, run.changes);
  const auto changes = opened ? s::read_changes(*opened) : std::nullopt;
  if (changes && !changes->git) {
    std::cerr << "farwick-remote: that run was not in a git work tree, so there is no diff; the files it wrote:\n";
    for (const auto& f : changes->files) {
      if (!file.empty() && f.path != file) continue;
      std::cout << without_control_characters(f.path) << "  "
                << (f.size && *f.size >= 0 ? std::to_string(*f.size) + " bytes" : std::string("(gone)")) << "\n";
    }
    if (changes->more > 0 && file.empty()) std::cout << "… and " << changes->more << " more\n";
    co_return kOk;
  }
  if (run.computer.empty()) {
    std::cerr << "farwick-remote: cannot tell which computer ran conversation " << conversation << "\n";
    co_return kAnswerIsError;
  }
  // The request's key is made here, so that the file it names is sealed at its place before it exists.
  auto id = make_push_id();
  if (!id) {
    std::cerr << "farwick-remote: asking for the diff: " << id.error() << "\n";
    co_return kUnreachable;
  }
  std::string stored_file;
  if (!file.empty()) {
    auto sealed = db.texts().seal(s::kSessionRequests, *id, text_field::kRequestFile, file);
    if (!sealed) {
      std::cerr << "farwick-remote: asking for the diff: " << sealed.error() << "\n";
      co_return kUsage;
    }
    stored_file = std::move(*sealed);
  }
  const ojson request = s::run_diff_request(run.computer, conversation, run.answer, stored_file);
  auto put = co_await db.call("PUT", s::session_request(*id), request.dump());
  if (!put || !put->ok()) co_return report_db_failure("asking for the diff", put, db);

  nlohmann::json answer;
  int code = kOk;
  const auto deadline = std::chrono::steady_clock::now() + kDiffWait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto reply = co_await db.call("GET", s::session_request_answer(*id));
    if (reply && reply->ok() && reply->body.is_object()) {
      answer = std::move(reply->body);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "farwick-remote: the computer did not send the diff within " << kDiffWait.count()
                << " s; is farwick running there? (farwick-remote heartbeat tells)\n";
      code = kNoAnswer;
      break;
    }
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
  }
  (void)co_await db.call("DELETE", s::session_request(*id));  // nobody looks at it any more
  if (code != kOk) co_return code;
  if (answer.contains(s::kAnswerError)) {
    std::cerr << "farwick-remote: " << shown(db, *id, s::kAnswerError, answer[s::kAnswerError]) << "\n";
    co_return kAnswerIsError;
  }
  std::cout << shown(db, *id, s::kAnswerDiff, answer[s::kAnswerDiff]) << std::flush;
  if (answer.value(s::kAnswerCut, false)) {
    std::cerr << "farwick-remote: the diff was cut at 512 KiB; ask for one file to see it whole\n";
  }
  co_return kOk;
}

}  // namespace farwick::remote
