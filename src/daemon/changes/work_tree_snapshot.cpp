#include "daemon/changes/work_tree_snapshot.hpp"

#include <filesystem>
#include <system_error>

#include "daemon/changes/git_run.hpp"

namespace farwick {
namespace {

namespace fs = std::filesystem;

std::string trimmed_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// Removes the scratch index and the lock git may have left beside it, whatever happens.
struct ScratchIndex {
  std::string path;
  ~ScratchIndex() {
    std::error_code ignored;  // nothing left to do if they are already gone
    fs::remove(path, ignored);
    fs::remove(std::string(path).append(".lock"), ignored);
  }
};

}  // namespace

Task<Result<std::optional<WorkTreeSnapshot>>> snapshot_work_tree(std::string folder, std::string scratch_index,
                                                                 std::map<std::string, std::string> env) {
  env.erase("GIT_INDEX_FILE");
  std::vector<std::string> ask_where = {"rev-parse", "--show-toplevel", "--show-prefix", "--git-path", "index"};
  auto where = co_await changes_git::run(folder, std::move(ask_where), env);
  if (!where) {
    if (where.kind() == ErrorKind::Cancelled) co_return where.failure();
    co_return std::optional<WorkTreeSnapshot>{};  // no git here to ask
  }
  if (where->exit_code != 0) co_return std::optional<WorkTreeSnapshot>{};  // not in a work tree
  std::vector<std::string> lines;
  std::string_view rest = where->out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.push_back(trimmed_line(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  if (lines.size() < 3 || lines[0].empty()) co_return Error{"git rev-parse gave no work tree", ErrorKind::Failed};
  WorkTreeSnapshot snapshot{.top = lines[0], .prefix = lines[1], .tree = {}};

  ScratchIndex scratch{std::move(scratch_index)};
  fs::path own_index = lines[2];
  if (own_index.is_relative()) own_index = fs::path(folder) / own_index;
  std::error_code copied;
  fs::copy_file(own_index, scratch.path, fs::copy_options::overwrite_existing, copied);
  if (!copied) {
    // The copy keeps the index's own time, which is what git weighs a file's stat against: two
    // snapshots then decide alike whichever second each is taken in.
    const auto written = fs::last_write_time(own_index, copied);
    if (!copied) fs::last_write_time(scratch.path, written, copied);
  }
  if (copied && copied != std::errc::no_such_file_or_directory) {
    // Without the index's file times every tracked file is hashed again: slower, still right.
    fs::remove(scratch.path, copied);
  }
  env["GIT_INDEX_FILE"] = scratch.path;
  // Only the project's folder is brought up to date: its changes are all that is compared.
  std::vector<std::string> add_all = {"add", "--all", "--ignore-errors", "--", "."};
  auto added = co_await changes_git::output_of(folder, std::move(add_all), env);
  if (!added && added.kind() == ErrorKind::Cancelled) co_return added.failure();
  // --ignore-errors: an unreadable file is left as the index had it, and add still exits 1.
  std::vector<std::string> write_tree = {"write-tree"};
  auto tree = co_await changes_git::output_of(folder, std::move(write_tree), env);
  if (!tree) co_return tree.failure();
  snapshot.tree = trimmed_line(*tree);
  if (snapshot.tree.empty()) co_return Error{"git write-tree gave no tree", ErrorKind::Failed};
  co_return std::optional<WorkTreeSnapshot>{std::move(snapshot)};
}

}  // namespace farwick
