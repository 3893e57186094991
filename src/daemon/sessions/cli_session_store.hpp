// The CLI's own session store: <config>/projects/<folder>/<session id>.jsonl, where <config> is
// $CLAUDE_CONFIG_DIR or ~/.claude and <folder> the working folder with every character but
// A-Z a-z 0-9 made '-'. That mapping is not one to one, so each file's lines confirm the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/sessions/transcript_summary.hpp"

namespace farwick::sessions {

inline constexpr std::size_t kListedSessions = 50;

// $CLAUDE_CONFIG_DIR when set, else $HOME/.claude (the CLI's fallback home without HOME).
std::filesystem::path cli_config_folder();

// "/srv/work/my.proj_x y" → "-srv-work-my-proj-x-y".
std::string store_folder_name(std::string_view working_dir);

struct SessionEntry {
  std::string id;
  std::string title;
  std::size_t prompts = 0;
  std::int64_t last_activity_ms = 0;  // the transcript's last change, ms since the epoch
  std::filesystem::path file;
};

// Lists sessions and keeps what it read of each transcript (a few hundred bytes each, at most
// kCachedSummaries of them), so a second listing reads only what the sessions gained since.
// Safe to use from several threads.
class SessionLister {
 public:
  static constexpr std::size_t kCachedSummaries = 4096;

  // The most recent sessions made in `working_dir`, newest first, at most `limit`. Transcripts whose
  // lines name another folder, and unreadable ones, are left out. None when there is no store.
  std::vector<SessionEntry> list(const std::filesystem::path& config, const std::string& working_dir,
                                 std::size_t limit = kListedSessions);

  // The id of the folder's most recently changed transcript, without reading any.
  std::optional<std::string> newest(const std::filesystem::path& config, const std::string& working_dir);

  // The session `id` of `working_dir`, when its transcript is there and names that folder.
  std::optional<SessionEntry> find(const std::filesystem::path& config, const std::string& working_dir,
                                   const std::string& id);

 private:
  struct Cached {
    std::uint64_t inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    TranscriptSummary summary;
  };
  std::optional<SessionEntry> entry_of(const std::filesystem::path& file, const std::string& working_dir);

  std::mutex mutex_;
  std::map<std::filesystem::path, Cached> cache_;
};

}  // namespace farwick::sessions
