/*
 * Answers a request for the diff of what an earlier run changed. The request names a conversation
 * and an answer message; the message leads to its prompt's key, the key to the remembered run, and
 * that run's before and after snapshots to the diff, which is sealed into the answer. The
 * request's keys and file are checked before the database or git is used. Failures are returned as
 * ordinary answers too, built by error_answer.
 */
#include "daemon/prompts/run_diff_answer.hpp"

#include "daemon/changes/git_run.hpp"
#include "daemon/changes/run_changes.hpp"
#include "daemon/changes/run_memory.hpp"
#include "daemon/prompts/answer_texts.hpp"
#include "platform/branch_schema.hpp"
#include "platform/json_mend.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

namespace s = schema;
using ordered = nlohmann::ordered_json;

// The text is sealed for its place under the request, the answer and error names joined by "/". If
// sealing fails, the error field is still present but empty, and the time is still set.
ordered error_answer(const BranchTexts& texts, const std::string& id, const std::string& text) {
  ordered a;
  std::string place(s::kRequestAnswer);
  place.append("/").append(s::kAnswerError);
  auto sealed = texts.seal(s::kSessionRequests, id, place, text);
  a[s::kAnswerError] = sealed ? *sealed : std::string();
  a[s::kAnswered] = s::server_time();
  return a;
}

// A key of the branch as the database allows one.
bool is_key(const std::string& key) {
  // size() counts bytes, so a key with multi-byte characters reaches 768 with fewer characters.
  if (key.empty() || key.size() > 768) return false;
  // Read as unsigned, the bytes of non-ASCII UTF-8 are 0x80 or more and pass; as signed values
  // they would fall below 0x20 and be refused.
  for (const unsigned char ch : key) {
    if (ch < 0x20 || ch == 0x7F || ch == '.' || ch == '$' || ch == '#' || ch == '[' || ch == ']' || ch == '/') return false;
  }
  return true;
}

// A relative path with no "." or ".." step and no empty one.
bool inside_project(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find('/', start);
    // Takes one step between slashes at a time: "src/a.cpp" gives "src" and "a.cpp" and passes,
    // while "src/" ends in an empty step and fails. Whole steps are compared, so a name like "..a"
    // is allowed.
    const std::string_view step = std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (step.empty() || step == "." || step == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The key of the prompt that the answer `message` answers; "" when there is no such answer.
Task<Result<std::string>> prompt_of_answer(BranchClient& db, const std::string& conversation, const std::string& message) {
  auto reply = co_await db.get(s::message_field(conversation, message, s::kAnswerPrompt));
  if (!reply) co_return reply.failure();
  // A failed read stays an error, apart from the "" of a missing answer, because the caller
  // reports the two differently.
  if (reply->status != 200) {
    std::string text("HTTP ");
    co_return Error{text.append(std::to_string(reply->status)), ErrorKind::Transport};
  }
  auto value = parse_mended(reply->body);
  if (!value || !value->is_string()) co_return std::string();
  co_return value->get<std::string>();
}

}  // namespace

// The arguments other than `db` are taken by value, so they live in the coroutine across its
// awaits; `db` is a reference and must outlive the task.
Task<ordered> run_diff_answer(BranchClient& db, BranchTexts texts, std::optional<std::filesystem::path> memory_folder,
                              std::string id, nlohmann::json request) {
  const auto asked = s::read_run_diff_request(request);
  // Both keys become steps of a database path below, so they are checked before the first read.
  if (!is_key(asked.conversation) || !is_key(asked.message)) {
    co_return error_answer(texts, id, kDiffNoAnswer);
  }
  std::string file;
  // An empty `file` asks for the whole run's diff, and the path check is then skipped.
  if (!asked.file.empty()) {
    auto opened = texts.open(s::kSessionRequests, id, text_field::kRequestFile, asked.file);
    if (!opened) co_return error_answer(texts, id, kDiffUnreadableFile);
    file = std::move(*opened);
  }
  // A file of the run's list is a path inside the project; anything else is none it changed.
  if (!file.empty() && !inside_project(file)) co_return error_answer(texts, id, kDiffFileUnchanged);
  auto prompt = co_await prompt_of_answer(db, asked.conversation, asked.message);
  if (!prompt) {
    // A cancelled read is not logged, though an answer is still returned.
    if (prompt.kind() != ErrorKind::Cancelled) log_line("[changes] Could not read which prompt an answer is of: " + prompt.error());
    co_return error_answer(texts, id, kDiffFailed);
  }
  if (prompt->empty()) co_return error_answer(texts, id, kDiffNotRemembered);
  std::optional<RememberedRun> run;
  // Having no memory folder ends in the same answer as a run that isn't found.
  if (memory_folder) {
    auto found = RunMemory(*memory_folder).find(asked.conversation, *prompt);
    if (found) run = std::move(*found);
  }
  if (!run) co_return error_answer(texts, id, kDiffNotRemembered);
  if (!run->git) co_return error_answer(texts, id, kDiffOutsideGit);
  // Both snapshots share the run's top and prefix and differ only in the recorded state, so the
  // diff covers what changed between those two states.
  const WorkTreeSnapshot before{run->top, run->prefix, run->before};
  const WorkTreeSnapshot after{run->top, run->prefix, run->after};
  auto diff = co_await diff_snapshots(before, after, file, changes_git::relay_git_environment());
  if (!diff) {
    if (diff.kind() != ErrorKind::Cancelled) log_line("[changes] Could not make a diff: " + diff.error());
    co_return error_answer(texts, id, kDiffFailed);
  }
  // An empty diff is an error only when one file was asked for; for the whole run it is sent as an
  // empty text.
  if (diff->text.empty() && !file.empty()) co_return error_answer(texts, id, kDiffFileUnchanged);
  // A diff can carry file bytes that are not valid UTF-8, which a JSON string can't hold when
  // written out, so they are converted first.
  auto sealed = texts.seal(s::kSessionRequests, id, text_field::kRequestDiff, utf8_lossy(diff->text));
  if (!sealed) co_return error_answer(texts, id, kDiffFailed);
  ordered a;
  a[s::kAnswerDiff] = std::move(*sealed);
  a[s::kAnswerCut] = diff->cut;
  a[s::kAnswered] = s::server_time();
  co_return a;
}

}  // namespace farwick
