#include "daemon/changes/written_files.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

namespace farwick {

namespace fs = std::filesystem;

schema::RunChangesRecord written_files_record(const std::vector<std::string>& named, const std::string& folder,
                                              std::size_t limit) {
  const fs::path base = fs::path(folder).lexically_normal();
  std::set<std::string> shown;
  std::vector<schema::ChangedFile> files;
  for (const auto& name : named) {
    fs::path full = fs::path(name);
    if (full.is_relative()) full = base / full;
    full = full.lexically_normal();
    const fs::path inside = full.lexically_relative(base);
    const bool in_project = !inside.empty() && *inside.begin() != ".." && inside != ".";
    std::string path = in_project ? inside.string() : full.string();
    if (!shown.insert(path).second) continue;
    std::error_code ec;
    const auto status = fs::status(full, ec);
    schema::ChangedFile file;
    file.path = std::move(path);
    if (ec || status.type() == fs::file_type::not_found) {
      file.kind = schema::kChangeDeleted;
      file.size = -1;
    } else if (status.type() == fs::file_type::regular) {
      file.kind = schema::kChangeModified;
      const auto size = fs::file_size(full, ec);
      file.size = ec ? -1 : static_cast<std::int64_t>(size);
    } else {
      continue;  // a folder or a device: not what a file tool writes
    }
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  schema::RunChangesRecord record;
  if (files.size() > limit) {
    record.more = static_cast<std::int64_t>(files.size() - limit);
    files.resize(limit);
  }
  record.files = std::move(files);
  return record;
}

}  // namespace farwick
