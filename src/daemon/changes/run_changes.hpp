// The changes between two snapshots of one work tree, as a list of files and as a unified diff.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "daemon/changes/work_tree_snapshot.hpp"
#include "platform/async.hpp"
#include "platform/result.hpp"

namespace farwick {

enum class FileChangeKind { Modified, Added, Deleted, Renamed };

struct FileChange {
  std::string path;  // relative to the project's folder
  std::string from;  // a renamed file's old path, else empty
  FileChangeKind kind = FileChangeKind::Modified;
  bool binary = false;
  std::int64_t added = 0;  // lines; 0 for a binary file
  std::int64_t removed = 0;
};

struct RunChanges {
  std::vector<FileChange> files;  // in path order, at most the limit asked for
  std::int64_t more = 0;          // files changed past the limit
  std::int64_t added = 0;         // lines over every changed file, those past the limit too
  std::int64_t removed = 0;
};

inline constexpr std::size_t kListedChangesLimit = 200;
inline constexpr std::size_t kRunDiffLimit = 512 * 1024;

// What changed from `before` to `after` inside the project's folder (both of one work tree).
Task<Result<RunChanges>> compare_snapshots(const WorkTreeSnapshot& before, const WorkTreeSnapshot& after,
                                           std::map<std::string, std::string> env,
                                           std::size_t limit = kListedChangesLimit);

struct RunDiff {
  std::string text;  // unified, paths relative to the project's folder
  bool cut = false;  // longer than the limit: cut at a line's end before it
};

// The unified diff of one file (its path relative to the project) or, with `path` empty, of every
// file the run changed. Binary files show as git shows them ("Binary files … differ").
Task<Result<RunDiff>> diff_snapshots(const WorkTreeSnapshot& before, const WorkTreeSnapshot& after,
                                     std::string path, std::map<std::string, std::string> env,
                                     std::size_t limit = kRunDiffLimit);

}  // namespace farwick
