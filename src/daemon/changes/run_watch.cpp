#include "daemon/changes/run_watch.hpp"

#include <atomic>
#include <chrono>
#include <unistd.h>

#include "daemon/changes/run_changes.hpp"
#include "daemon/changes/run_memory.hpp"
#include "daemon/changes/written_files.hpp"
#include "daemon/changes/git_run.hpp"
#include "platform/log.hpp"
#include "state/runtime_folder.hpp"

namespace farwick {
namespace {

// Sealed, a text grows by a third and some: this keeps it inside database.rules.json's bound.
constexpr std::size_t kChangesTextBytes = 600 * 1024;

// A scratch index of its own for every snapshot: two runs of two relays may overlap.
Result<std::string> scratch_index_path() {
  static std::atomic<unsigned> made{0};
  auto folder = runtime_folder();
  if (!folder) return folder.failure();
  std::string name("snapshot-");
  name.append(std::to_string(::getpid())).append("-").append(std::to_string(++made)).append(".index");
  return (*folder / name).string();
}

std::map<std::string, std::string> git_environment() { return changes_git::relay_git_environment(); }

Task<Result<std::optional<WorkTreeSnapshot>>> snapshot_of(const std::string& folder) {
  auto index = scratch_index_path();
  if (!index) co_return index.failure();
  auto taken = co_await snapshot_work_tree(folder, std::move(*index), git_environment());
  co_return taken;
}

const char* kind_word(FileChangeKind k) {
  switch (k) {
    case FileChangeKind::Added: return schema::kChangeCreated;
    case FileChangeKind::Deleted: return schema::kChangeDeleted;
    case FileChangeKind::Renamed: return schema::kChangeRenamed;
    case FileChangeKind::Modified: break;
  }
  return schema::kChangeModified;
}

schema::RunChangesRecord record_of(const RunChanges& changes) {
  schema::RunChangesRecord r;
  r.git = true;
  for (const auto& f : changes.files) {
    r.files.push_back(schema::ChangedFile{f.path, f.from, kind_word(f.kind), f.binary, f.added, f.removed, std::nullopt});
  }
  r.more = changes.more;
  r.added = changes.added;
  r.removed = changes.removed;
  return r;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void log_not_told(const std::string& why) { log_line("[changes] Could not tell what the run changed: " + why); }

}  // namespace

Task<RunChangesWatch> RunChangesWatch::begin(std::string folder, std::optional<std::filesystem::path> memory_folder) {
  RunChangesWatch watch;
  watch.folder_ = std::move(folder);
  watch.memory_ = std::move(memory_folder);
  auto taken = co_await snapshot_of(watch.folder_);
  if (!taken) {
    if (taken.kind() != ErrorKind::Cancelled) log_not_told(taken.error());
    watch.failed_ = true;
    co_return watch;
  }
  watch.in_git_ = taken->has_value();
  watch.before_ = std::move(*taken);
  co_return watch;
}

Task<std::string> RunChangesWatch::end(std::vector<std::string> written, std::string conversation, std::string prompt) {
  if (failed_) co_return std::string();
  RememberedRun run{conversation, prompt, in_git_, {}, {}, {}, {}, folder_, now_ms()};
  schema::RunChangesRecord record;
  if (in_git_) {
    auto after = co_await snapshot_of(folder_);
    if (!after || !after->has_value() || (*after)->top != before_->top) {
      if (!after && after.kind() == ErrorKind::Cancelled) co_return std::string();
      log_not_told(!after ? after.error() : std::string("the folder is no longer in the same git work tree"));
      co_return std::string();
    }
    auto compared = co_await compare_snapshots(*before_, **after, git_environment());
    if (!compared) {
      if (compared.kind() != ErrorKind::Cancelled) log_not_told(compared.error());
      co_return std::string();
    }
    record = record_of(*compared);
    run.top = before_->top;
    run.prefix = before_->prefix;
    run.before = before_->tree;
    run.after = (*after)->tree;
  } else {
    record = written_files_record(written, folder_, kListedChangesLimit);
  }
  if (record.files.empty() && record.more == 0) co_return std::string();
  if (memory_) {
    if (auto kept = RunMemory(*memory_).remember(run); !kept) log_line("[changes] Could not keep the run for a diff: " + kept.error());
  }
  std::string text = schema::changes_text(record);
  // The database takes a changes text of at most a million characters, sealed: very long paths
  // cost some of the list rather than the whole answer.
  while (text.size() > kChangesTextBytes && !record.files.empty()) {
    record.files.pop_back();
    ++record.more;
    text = schema::changes_text(record);
  }
  co_return text;
}

}  // namespace farwick
