// What a run changed in its project's git work tree. A snapshot is the whole work tree as a git
// tree object (tracked files as they are on disk and the untracked files git does not ignore),
// taken before the run and again after it; comparing the two gives the run's changes alone, since
// what was changed at the desk before the run is in both.
//
// The room uses the child process of cli/ only; nothing here knows the branch or the CLI.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/async.hpp"
#include "platform/result.hpp"

namespace farwick {

struct WorkTreeSnapshot {
  std::string top;     // the work tree's top folder
  std::string prefix;  // the project's folder below the top: "" or "sub/dir/"
  std::string tree;    // the id of the tree object that holds the work tree as it was
};

// The snapshot of the work tree that holds `folder`, or nothing when `folder` is in none (or git
// is not installed). The tree is built in a scratch index at `scratch_index` (a file of ours,
// removed again), seeded from the work tree's own index so that only changed files are hashed;
// the work tree's index, refs and files are never written. Its objects go into the repository's
// object store, unreferenced, as `git stash create` leaves them. `env` is git's whole environment.
Task<Result<std::optional<WorkTreeSnapshot>>> snapshot_work_tree(std::string folder, std::string scratch_index,
                                                                 std::map<std::string, std::string> env);

}  // namespace farwick
