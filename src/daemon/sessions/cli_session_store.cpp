#include "daemon/sessions/cli_session_store.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "build_settings.hpp"
#include "state/conversation_sessions.hpp"

namespace farwick::sessions {
namespace {

std::int64_t mtime_ns(const struct stat& st) {
#ifdef __APPLE__
  return static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
}

struct Found {
  std::filesystem::path file;
  std::string id;
  struct stat st;
};

}  // namespace

std::filesystem::path cli_config_folder() {
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : build::fallback_home) / ".claude";
}

std::string store_folder_name(std::string_view working_dir) {
  std::string out(working_dir);
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) c = '-';
  }
  return out;
}

std::optional<SessionEntry> SessionLister::entry_of(const std::filesystem::path& file, const std::string& working_dir) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::optional<TranscriptSummary> summary;
  TranscriptSummary start;
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(file); it != cache_.end() && it->second.inode == st.st_ino) {
      const Cached& c = it->second;
      if (c.size == size && c.mtime_ns == mtime_ns(st)) {
        summary = c.summary;
      } else if (c.size < size) {
        start = c.summary;  // it grew: only what was appended is read
      }
    }
  }
  if (!summary) {
    auto read = summarize_transcript(file, start);
    if (!read) return std::nullopt;
    summary = std::move(read.value());
    std::lock_guard lock(mutex_);
    if (cache_.size() >= kCachedSummaries && !cache_.contains(file)) cache_.erase(cache_.begin());
    cache_[file] = Cached{static_cast<std::uint64_t>(st.st_ino), size, mtime_ns(st), *summary};
  }
  // A session whose lines name no folder yet (nothing typed) or another folder is not this one's.
  if (summary->cwd != working_dir) return std::nullopt;
  SessionEntry e;
  e.id = file.stem().string();
  e.title = summary->title();
  e.prompts = summary->prompts;
  e.last_activity_ms = mtime_ns(st) / 1000000;
  e.file = file;
  return e;
}

namespace {

// The folder's transcripts, newest first, without reading them.
std::vector<Found> transcripts_of(const std::filesystem::path& config, const std::string& working_dir) {
  const std::filesystem::path folder = config / "projects" / store_folder_name(working_dir);
  std::vector<Found> found;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      if (name.size() != 36 + 6 || !name.ends_with(".jsonl")) continue;
      const std::string id = name.substr(0, 36);
      if (!is_session_uuid(id)) continue;
      Found f{folder / name, id, {}};
      if (::stat(f.file.c_str(), &f.st) != 0 || !S_ISREG(f.st.st_mode)) continue;
      found.push_back(std::move(f));
    }
    ::closedir(dir);
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return mtime_ns(a.st) != mtime_ns(b.st) ? mtime_ns(a.st) > mtime_ns(b.st) : a.id < b.id;
  });
  return found;
}

}  // namespace

std::vector<SessionEntry> SessionLister::list(const std::filesystem::path& config, const std::string& working_dir,
                                              std::size_t limit) {
  std::vector<SessionEntry> out;
  for (const Found& f : transcripts_of(config, working_dir)) {
    if (out.size() >= limit) break;
    if (auto e = entry_of(f.file, working_dir)) out.push_back(std::move(*e));
  }
  return out;
}

std::optional<std::string> SessionLister::newest(const std::filesystem::path& config, const std::string& working_dir) {
  auto found = transcripts_of(config, working_dir);
  if (found.empty()) return std::nullopt;
  return found.front().id;
}

std::optional<SessionEntry> SessionLister::find(const std::filesystem::path& config, const std::string& working_dir,
                                                const std::string& id) {
  if (!is_session_uuid(id)) return std::nullopt;
  return entry_of(config / "projects" / store_folder_name(working_dir) / (id + ".jsonl"), working_dir);
}

}  // namespace farwick::sessions
