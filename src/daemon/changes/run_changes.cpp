#include "daemon/changes/run_changes.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "daemon/changes/git_run.hpp"

namespace farwick {
namespace {

// "a\0b\0…" as its pieces; a missing last NUL is tolerated.
std::vector<std::string_view> nul_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const auto end = text.find('\0');
    fields.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return fields;
}

// Written by the shell after git's own standard error, with git's exit status.
constexpr const char* kGitStatusMark = "farwick-git-status";

std::int64_t count_of(std::string_view digits) {
  std::int64_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

// The arguments that compare the two trees inside the project's folder, with paths relative to it.
std::vector<std::string> compared(std::vector<std::string> what, const WorkTreeSnapshot& before,
                                  const WorkTreeSnapshot& after) {
  what.insert(what.begin(), {"diff-tree", "-r", "-M", "--no-color"});
  if (!after.prefix.empty()) what.push_back(std::string("--relative=").append(after.prefix));
  what.push_back(before.tree);
  what.push_back(after.tree);
  return what;
}

// --name-status -z: "M\0path\0", "A\0path\0", "D\0path\0", "R<score>\0from\0to\0" (and C, T).
std::vector<FileChange> read_statuses(std::string_view out) {
  std::vector<FileChange> files;
  const auto fields = nul_fields(out);
  for (std::size_t i = 0; i < fields.size();) {
    const auto status = fields[i];
    if (status.empty()) break;
    FileChange change;
    if ((status[0] == 'R' || status[0] == 'C') && i + 2 < fields.size()) {
      change.kind = status[0] == 'R' ? FileChangeKind::Renamed : FileChangeKind::Added;
      if (status[0] == 'R') change.from = std::string(fields[i + 1]);
      change.path = std::string(fields[i + 2]);
      i += 3;
    } else if (i + 1 < fields.size()) {
      change.kind = status[0] == 'A' ? FileChangeKind::Added
                    : status[0] == 'D' ? FileChangeKind::Deleted
                                       : FileChangeKind::Modified;
      change.path = std::string(fields[i + 1]);
      i += 2;
    } else {
      break;
    }
    files.push_back(std::move(change));
  }
  return files;
}

struct LineCounts {
  bool binary = false;
  std::int64_t added = 0;
  std::int64_t removed = 0;
};

// --numstat -z: "added\tremoved\tpath\0", or for a rename "added\tremoved\t\0from\0to\0"; a binary
// file counts "-\t-".
std::unordered_map<std::string, LineCounts> read_counts(std::string_view out) {
  std::unordered_map<std::string, LineCounts> counts;
  const auto fields = nul_fields(out);
  for (std::size_t i = 0; i < fields.size();) {
    const auto head = fields[i];
    const auto tab1 = head.find('\t');
    const auto tab2 = tab1 == std::string_view::npos ? tab1 : head.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) break;
    LineCounts c;
    const auto a = head.substr(0, tab1);
    const auto r = head.substr(tab1 + 1, tab2 - tab1 - 1);
    c.binary = a == "-" || r == "-";
    if (!c.binary) {
      c.added = count_of(a);
      c.removed = count_of(r);
    }
    std::string path(head.substr(tab2 + 1));
    if (path.empty()) {  // a rename: the old and new paths follow as fields of their own
      if (i + 2 >= fields.size()) break;
      path = std::string(fields[i + 2]);
      i += 3;
    } else {
      i += 1;
    }
    counts[std::move(path)] = c;
  }
  return counts;
}

// Where the comparing commands run: the project's folder, so that a path is taken relative to it.
std::string project_folder(const WorkTreeSnapshot& s) {
  std::string folder = s.top;
  if (!s.prefix.empty()) folder.append("/").append(s.prefix);
  return folder;
}

}  // namespace

Task<Result<RunChanges>> compare_snapshots(const WorkTreeSnapshot& before, const WorkTreeSnapshot& after,
                                           std::map<std::string, std::string> env, std::size_t limit) {
  if (before.top != after.top) co_return Error{"the snapshots are of two work trees", ErrorKind::Invalid};
  RunChanges changes;
  if (before.tree == after.tree) co_return changes;
  const std::string folder = project_folder(after);
  auto ask_statuses = compared({"--name-status", "-z"}, before, after);
  auto statuses = co_await changes_git::output_of(folder, std::move(ask_statuses), env);
  if (!statuses) co_return statuses.failure();
  auto ask_numbers = compared({"--numstat", "-z"}, before, after);
  auto numbers = co_await changes_git::output_of(folder, std::move(ask_numbers), env);
  if (!numbers) co_return numbers.failure();
  auto files = read_statuses(*statuses);
  const auto counts = read_counts(*numbers);
  for (auto& file : files) {
    if (auto it = counts.find(file.path); it != counts.end()) {
      file.binary = it->second.binary;
      file.added = it->second.added;
      file.removed = it->second.removed;
    }
    changes.added += file.added;
    changes.removed += file.removed;
  }
  if (files.size() > limit) {
    changes.more = static_cast<std::int64_t>(files.size() - limit);
    files.resize(limit);
  }
  changes.files = std::move(files);
  co_return changes;
}

Task<Result<RunDiff>> diff_snapshots(const WorkTreeSnapshot& before, const WorkTreeSnapshot& after, std::string path,
                                     std::map<std::string, std::string> env, std::size_t limit) {
  if (before.top != after.top) co_return Error{"the snapshots are of two work trees", ErrorKind::Invalid};
  if (path.find('\0') != std::string::npos) co_return Error{"a path holding a NUL character", ErrorKind::Invalid};
  // A renamed file is named by its new path; git tells a rename only when both paths are asked
  // for, else it shows the whole file as new.
  std::string renamed_from;
  if (!path.empty()) {
    auto ask_statuses = compared({"--name-status", "-z"}, before, after);
    auto statuses = co_await changes_git::output_of(project_folder(after), std::move(ask_statuses), env);
    if (!statuses) co_return statuses.failure();
    for (const auto& change : read_statuses(*statuses)) {
      if (change.kind == FileChangeKind::Renamed && change.path == path) renamed_from = change.from;
    }
  }
  auto args = compared({"-p", "--no-ext-diff", "--no-textconv"}, before, after);
  args.push_back("--");
  // A literal path, never a pattern: the phone names a file, it does not write git's pathspecs.
  if (!path.empty()) args.push_back(std::string(":(literal)").append(path));
  if (!renamed_from.empty()) args.push_back(std::string(":(literal)").append(renamed_from));
  // git's output goes through head, so a diff of hundreds of megabytes is never held here. The
  // pipe's status is head's: git's own comes on standard error, after whatever git said there.
  std::string pipe("(git \"$@\"; echo \"");
  pipe.append(kGitStatusMark).append(" $?\" >&2) | head -c ");
  pipe.append(std::to_string(limit + 1));
  std::vector<std::string> shell = {"-c", std::move(pipe), "sh"};
  shell.insert(shell.end(), args.begin(), args.end());
  const std::string folder = project_folder(after);
  std::string program("sh");
  auto ran = co_await changes_git::run_program(folder, std::move(program), std::move(shell), std::move(env));
  if (!ran) co_return ran.failure();
  RunDiff diff{std::move(ran->out), false};
  if (diff.text.size() > limit) {
    // Cut short, git ended on the closed pipe: its status says nothing then.
    diff.cut = true;
    const auto last = diff.text.rfind('\n', limit - 1);
    diff.text.resize(last == std::string::npos ? limit : last + 1);
    co_return diff;
  }
  const std::string& err = ran->err;
  const auto mark = err.rfind(kGitStatusMark);
  const std::string status = mark == std::string::npos ? std::string() : err.substr(mark + std::strlen(kGitStatusMark) + 1);
  if (status.empty() || std::atoi(status.c_str()) != 0) {
    std::string text("git diff-tree failed");
    const auto said = err.substr(0, std::min(err.find('\n'), mark == std::string::npos ? err.size() : mark));
    if (!said.empty()) text.append(": ").append(said);
    co_return Error{std::move(text), ErrorKind::Failed};
  }
  co_return diff;
}

}  // namespace farwick
