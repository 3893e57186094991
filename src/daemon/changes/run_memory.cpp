#include "daemon/changes/run_memory.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "state/file_io.hpp"
#include "state/folder_lock.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;

std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json entry_of(const RememberedRun& r) {
  return json{{"conversation", r.conversation}, {"prompt", r.prompt}, {"git", r.git},       {"top", r.top},
              {"prefix", r.prefix},             {"before", r.before}, {"after", r.after}, {"project", r.project},
              {"at", r.at}};
}

std::optional<RememberedRun> run_of(const json& j) {
  if (!j.is_object()) return std::nullopt;
  RememberedRun r{text_of(j, "conversation"), text_of(j, "prompt"), false, text_of(j, "top"), text_of(j, "prefix"),
                  text_of(j, "before"),       text_of(j, "after"),  text_of(j, "project"), 0};
  if (auto g = j.find("git"); g != j.end() && g->is_boolean()) r.git = g->get<bool>();
  if (auto at = j.find("at"); at != j.end() && at->is_number_integer()) r.at = at->get<std::int64_t>();
  if (r.conversation.empty() || r.prompt.empty()) return std::nullopt;
  return r;
}

// The runs kept, oldest first. A missing file is none; one that does not read is none too (it
// only ever held what diffs need, and the next run writes it anew).
std::vector<RememberedRun> load(const std::filesystem::path& file) {
  std::vector<RememberedRun> runs;
  auto bytes = read_small_file(file);
  if (!bytes) return runs;
  const json doc = json::parse(*bytes, nullptr, false);
  if (!doc.is_array()) return runs;
  for (const auto& j : doc) {
    if (auto r = run_of(j)) runs.push_back(std::move(*r));
  }
  return runs;
}

}  // namespace

RunMemory::RunMemory(std::filesystem::path folder) : folder_(std::move(folder)), file_(folder_ / kFileName) {}

Result<void> RunMemory::remember(const RememberedRun& run, std::size_t limit) const {
  auto lock = FolderLock::take(folder_);
  if (!lock) return lock.failure();
  auto runs = load(file_);
  std::erase_if(runs, [&](const RememberedRun& r) { return r.conversation == run.conversation && r.prompt == run.prompt; });
  runs.push_back(run);
  if (runs.size() > limit) runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(runs.size() - limit));
  std::string text;
  for (;;) {
    json doc = json::array();
    for (const auto& r : runs) doc.push_back(entry_of(r));
    text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    // Long folder names could take the file past what is read back: the oldest go first.
    if (text.size() <= kMaxSmallFileSize / 2 || runs.size() <= 1) break;
    runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>((runs.size() + 9) / 10));
  }
  return replace_file_atomically(file_, text, 0600);
}

Result<std::optional<RememberedRun>> RunMemory::find(const std::string& conversation, const std::string& prompt) const {
  // Replacements are atomic: a read without the lock sees one whole version.
  for (auto& r : load(file_)) {
    if (r.conversation == conversation && r.prompt == prompt) return std::optional<RememberedRun>(std::move(r));
  }
  return std::optional<RememberedRun>();
}

}  // namespace farwick
